// A small FastCGI client for tests that talk to a running agent over its Unix
// socket. It speaks the responder role on one connection, one request (id 1),
// and lets a test misbehave on purpose: leave variables out, declare a
// CONTENT_LENGTH that differs from what it sends, send the body in chunks, or
// hang up half-way.
//
// Connecting and reading throw std::runtime_error; the send functions return
// false once the agent has closed the connection (an agent may answer and hang
// up before it has read a body it does not need), so a test can still read
// whatever reply arrived, or when the agent has read nothing for two minutes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/fd.h"

namespace kvatest {

// Request variables in the order they are sent; a variable that is not in the
// list is missing for the agent.
using FcgiParams = std::vector<std::pair<std::string, std::string>>;

// REQUEST_METHOD, QUERY_STRING and CONTENT_LENGTH (the decimal size of body).
FcgiParams requestParams(const std::string& method, const std::string& query, const std::string& body = "");
// Replaces the variable's value, or appends it when absent.
void setParam(FcgiParams& params, const std::string& name, const std::string& value);
void removeParam(FcgiParams& params, const std::string& name);

struct FcgiReply {
    std::string out;              // the FCGI_STDOUT stream
    std::string err;              // the FCGI_STDERR stream
    bool ended = false;           // FCGI_END_REQUEST arrived
    std::uint32_t appStatus = 0;  // from FCGI_END_REQUEST
    int protocolStatus = -1;      // from FCGI_END_REQUEST
};

class FcgiConnection {
public:
    explicit FcgiConnection(const std::string& socketPath);

    // keepConnection sets FCGI_KEEP_CONN: the agent leaves the connection
    // open after its answer, for the next request on it.
    bool beginRequest(bool keepConnection = false);
    // Bytes as they are: a record cut short, a stall after one byte.
    bool sendRaw(const std::string& bytes);
    // A whole request (begin, variables, body, each stream with its end) in
    // one send, as a web server sends it.
    bool sendWholeRequest(const FcgiParams& params, const std::string& body);
    // The variables followed by the empty record that ends them.
    bool sendParams(const FcgiParams& params);
    // Body bytes as they are, in records of at most 65535 bytes. Empty data
    // sends nothing (an empty record would end the body).
    bool sendStdin(const std::string& data);
    // The empty FCGI_STDIN record: the body is complete.
    bool endStdin();
    // Records until FCGI_END_REQUEST or until the agent closes the connection;
    // throws when nothing happens for timeoutMs.
    FcgiReply readReply(int timeoutMs = 30000);
    // Waits until the agent has written something (or closed the connection)
    // without reading it; false when nothing happened within timeoutMs. Lets
    // a test hang up while the agent is still writing its answer.
    bool waitForReply(int timeoutMs);
    // Reads and drops whatever comes until the agent closes the connection;
    // false when it is still open after timeoutMs.
    bool waitForClose(int timeoutMs);
    // Closes the connection now, whatever was sent so far.
    void hangUp();
    // Shuts the sending side down (shutdown SHUT_WR): the agent reads the
    // end of the stream, while answers can still arrive.
    void shutDownSending();

private:
    bool sendRecord(int type, const std::string& content);
    bool sendStream(int type, const std::string& data);
    bool readExactly(char* buffer, std::size_t size, int timeoutMs);

    FileDescriptor socket_;
};

// One complete request: begin, variables, the body (in pieces of chunkSize
// bytes when chunkSize is not 0), end of body, and the reply.
FcgiReply fcgiRequest(const std::string& socketPath, const FcgiParams& params, const std::string& body = "",
                      std::size_t chunkSize = 0);

}  // namespace kvatest
