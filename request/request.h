// One accepted request as the protocol code sees it. The FastCGI protocol stays
// behind RequestFCGI; the handler and the actions only use this interface.
//
// Throws RequestError for a missing variable ("Cannot get header: " + name),
// a wrong method, an unparsable query string, and getParam before parse.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

class Request {
public:
    using ParamMap = std::map<std::string, std::string>;

    virtual ~Request();

    // printf-style output to the client; the number of bytes, or -1.
    virtual int print(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    // The value of a request variable; RequestError when it is not set.
    virtual std::string getHeader(const std::string& name) = 0;
    // The body read whole, NUL-terminated, read once per request. Holds what
    // arrived, at most CONTENT_LENGTH bytes; contentSize() tells how many. The
    // caller may rewrite it: the exec action decodes its input in place.
    // A CONTENT_LENGTH that is not an unsigned decimal number (a minus sign
    // included) is refused before anything is read.
    virtual char* getContent() = 0;
    virtual std::size_t contentSize() const = 0;
    // Streams the body instead of getContent: up to size bytes of what is left
    // of CONTENT_LENGTH; 0 at its end or when the client ends its body early.
    // A client that stalls or hangs up makes both throw, never look like a
    // short body.
    virtual std::size_t readContent(char* buffer, std::size_t size) = 0;
    // Raw bytes to the client (no formatting, NUL bytes allowed).
    virtual void write(const char* data, std::size_t size) = 0;
    // The client's connection, for a request that waits to watch it for a
    // hang-up; -1 when there is none to watch.
    virtual int connectionFd() const { return -1; }
    // Sends what has been written so far; false when it can no longer reach
    // the client (gone, or given up for not reading).
    virtual bool answerReached() { return true; }

    // Starts the answer with its header block (ending in the empty line);
    // what is printed afterwards is the body.
    void sendHeader(const char* block);
    // False while a refusal can still choose the answer's HTTP status.
    bool headerSent() const { return headerSent_; }
    // The HTTP status of the header sent: 200 unless it named another.
    int answerStatus() const { return answerStatus_; }

    // Checks REQUEST_METHOD (POST or PUT; RequestError with status 405
    // otherwise) and parses QUERY_STRING (status 400 when it cannot be parsed).
    void parse();
    // The decoded value, "" when absent; method is accepted and unused.
    std::string getParam(const char* name, const char* method);

protected:
    std::unique_ptr<ParamMap> params_;

private:
    bool headerSent_ = false;
    int answerStatus_ = 200;
};

// Converts a CONTENT_LENGTH value; throws boost::bad_lexical_cast for anything
// but decimal digits with an optional plus sign, and RequestError for a minus.
unsigned long parseContentLength(const std::string& value);
