// Request over one FastCGI request of a connection. The connection belongs to
// the request loop and outlives this object; the body buffer belongs to this
// object.
//
// Body reads wait at most the connection's client timeout for each piece, and
// end at the stop timeout once the agent is stopping: ClientGone or a
// RequestError (status 503) then, never a short body that looks complete.
#pragma once

#include <cstddef>
#include <string>

#include "request/fastcgi_connection.h"
#include "request/request.h"

// Gives the pages of the last large body's mapping, kept for the next one,
// back lazily (runtime/kept_memory.h), for a process that has had no request
// for a while.
void giveBackSpareBodyMapping();

// The bytes of that mapping, 0 when none is kept; whether its pages were
// given back. For tests.
std::size_t spareBodyMappingBytes();
bool spareBodyMappingGivenBack();

class RequestFCGI : public Request {
public:
    explicit RequestFCGI(FastCgiConnection& connection);
    ~RequestFCGI() override;

    int print(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    // A variable sent twice has its first value (see FastCgiConnection).
    std::string getHeader(const std::string& name) override;
    char* getContent() override;
    std::size_t contentSize() const override;
    std::size_t readContent(char* buffer, std::size_t size) override;
    void write(const char* data, std::size_t size) override;
    int connectionFd() const override;
    bool answerReached() override;

private:
    // The body's memory: malloc'd while small, then a mapping of its own that
    // grows by mremap, which moves pages instead of copying them and leaves no
    // freed copy resident behind. The last large body's mapping outlives its
    // request, for the next large body. Mappings are kept memory
    // (runtime/kept_memory.h): huge-page units, given back lazily.
    class BodyBuffer {
    public:
        BodyBuffer() = default;
        BodyBuffer(const BodyBuffer&) = delete;
        BodyBuffer& operator=(const BodyBuffer&) = delete;
        ~BodyBuffer();

        char* data() const { return data_; }
        std::size_t capacity() const { return capacity_; }
        // At least capacity bytes, the first used of them kept;
        // std::bad_alloc when the memory cannot be had.
        void reserve(std::size_t capacity, std::size_t used);

    private:
        char* takeSpareMapping(std::size_t capacity);

        char* data_ = nullptr;
        std::size_t spareCapacity_ = 0;
        std::size_t capacity_ = 0;
        bool mapped_ = false;
    };

    // Reads CONTENT_LENGTH on the first call of getContent or readContent.
    void startBody();
    // Room for at least one more byte of body and its final NUL.
    void growBody();
    // Reads and drops the rest of the input stream.
    void drainInput();

    FastCgiConnection& connection_;
    BodyBuffer body_;
    std::size_t bodySize_ = 0;
    bool bodyRead_ = false;
    bool lengthKnown_ = false;
    unsigned long declared_ = 0;
    unsigned long remaining_ = 0;
};
