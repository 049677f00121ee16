#include "request/request_fcgi.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "runtime/errors.h"

namespace {

// The body grows by at least this much at a time, so memory follows what the
// client actually sends rather than what CONTENT_LENGTH claims.
constexpr std::size_t kChunkSize = 64 * 1024;

}  // namespace

RequestFCGI::RequestFCGI(FastCgiConnection& connection) : connection_(connection) {}

RequestFCGI::~RequestFCGI() = default;

int RequestFCGI::print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char small[512];
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof small) {
        write(small, static_cast<std::size_t>(length));
    } else if (length >= 0) {
        std::string large(static_cast<std::size_t>(length), '\0');
        std::vsnprintf(large.data(), large.size() + 1, format, again);
        write(large.data(), large.size());
    }
    va_end(again);
    return length < 0 || connection_.broken() ? -1 : length;
}

std::string RequestFCGI::getHeader(const std::string& name) {
    const auto found = connection_.variables().find(name);
    if (found == connection_.variables().end()) throw RequestError("Cannot get header: " + name);
    return found->second;
}

const char* RequestFCGI::getContent() {
    if (!bodyRead_) {
        startBody();
        growBody();
        while (remaining_ > 0) {
            growBody();
            const std::size_t room = std::min<unsigned long>(remaining_, bodyCapacity_ - 1 - bodySize_);
            const std::size_t received = connection_.readStdin(body_.get() + bodySize_, room);
            if (received == 0) break;
            bodySize_ += received;
            remaining_ -= received;
        }
        body_.get()[bodySize_] = '\0';
        remaining_ = 0;
        drainInput();
        bodyRead_ = true;
    }
    return body_.get();
}

std::size_t RequestFCGI::contentSize() const { return bodySize_; }

// Once the declared length has been delivered, or the client has ended its
// body early, the rest of the input is drained here just as getContent does.
// What a caller that stops early leaves is skipped after the request ends.
std::size_t RequestFCGI::readContent(char* buffer, std::size_t size) {
    startBody();
    const std::size_t wanted = std::min<unsigned long>(remaining_, size);
    if (wanted == 0) {
        if (remaining_ == 0) drainInput();
        return 0;
    }
    const std::size_t received = connection_.readStdin(buffer, wanted);
    remaining_ = received == 0 ? 0 : remaining_ - received;
    if (remaining_ == 0) drainInput();
    return received;
}

void RequestFCGI::write(const char* data, std::size_t size) { connection_.writeStdout(data, size); }

int RequestFCGI::connectionFd() const { return connection_.fd(); }

void RequestFCGI::startBody() {
    if (lengthKnown_) return;
    declared_ = parseContentLength(getHeader("CONTENT_LENGTH"));
    remaining_ = declared_;
    lengthKnown_ = true;
}

// Doubles the buffer (up to the declared length and its NUL) so that a body
// costs a few reallocations, each of which remaps instead of copying once the
// block is large.
void RequestFCGI::growBody() {
    if (bodyCapacity_ > bodySize_ + 1) return;
    std::size_t capacity = std::max(bodyCapacity_ * 2, bodySize_ + 1 + std::min<unsigned long>(remaining_, kChunkSize));
    if (declared_ < capacity - 1) capacity = std::max<std::size_t>(declared_ + 1, bodySize_ + 1);
    char* grown = static_cast<char*>(std::realloc(body_.get(), capacity));
    if (grown == nullptr) throw std::bad_alloc();
    body_.release();
    body_.reset(grown);
    bodyCapacity_ = capacity;
}

void RequestFCGI::drainInput() {
    char scratch[kChunkSize];
    while (connection_.readStdin(scratch, sizeof scratch) > 0) {
    }
}
