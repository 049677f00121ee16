#include "request/request_fcgi.h"

#include <algorithm>
#include <climits>
#include <cstdarg>

#include "runtime/errors.h"

namespace {

// The body grows by this much at a time, so memory follows what the client
// actually sends rather than what CONTENT_LENGTH claims.
constexpr std::size_t kChunkSize = 64 * 1024;

}  // namespace

RequestFCGI::RequestFCGI(FCGX_Request* record) : record_(record) {}

RequestFCGI::~RequestFCGI() = default;

int RequestFCGI::print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int written = FCGX_VFPrintF(record_->out, format, args);
    va_end(args);
    return written;
}

std::string RequestFCGI::getHeader(const std::string& name) {
    const char* value = FCGX_GetParam(name.c_str(), record_->envp);
    if (value == nullptr) throw RequestError("Cannot get header: " + name);
    return value;
}

const char* RequestFCGI::getContent() {
    if (!bodyRead_) {
        startBody();
        while (remaining_ > 0) {
            std::size_t wanted = std::min<unsigned long>(remaining_, kChunkSize);
            std::size_t start = body_.size();
            body_.resize(start + wanted);
            std::size_t received = readInput(&body_[start], wanted);
            body_.resize(start + received);
            if (received < wanted) break;
            remaining_ -= received;
        }
        remaining_ = 0;
        drainInput();
        bodyRead_ = true;
    }
    return body_.c_str();
}

std::size_t RequestFCGI::contentSize() const { return body_.size(); }

// Once the declared length has been delivered, or the client has stopped
// sending, the rest of the input is drained here just as getContent does. A
// caller that stops reading early leaves the leftover to FCGX_Finish_r.
std::size_t RequestFCGI::readContent(char* buffer, std::size_t size) {
    startBody();
    std::size_t wanted = std::min<unsigned long>(remaining_, size);
    wanted = std::min<std::size_t>(wanted, INT_MAX);
    if (wanted == 0) {
        if (remaining_ == 0) drainInput();
        return 0;
    }
    std::size_t received = readInput(buffer, wanted);
    remaining_ = received < wanted ? 0 : remaining_ - received;
    if (remaining_ == 0) drainInput();
    return received;
}

void RequestFCGI::write(const char* data, std::size_t size) {
    // A failed stream means the client is gone; like print, there is nobody
    // left to tell, so the rest is dropped.
    while (size > 0) {
        int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
        if (FCGX_PutStr(data, chunk, record_->out) != chunk) return;
        data += chunk;
        size -= static_cast<std::size_t>(chunk);
    }
}

void RequestFCGI::startBody() {
    if (lengthKnown_) return;
    remaining_ = parseContentLength(getHeader("CONTENT_LENGTH"));
    lengthKnown_ = true;
}

std::size_t RequestFCGI::readInput(char* buffer, std::size_t size) {
    // FCGX_GetStr returns less than asked only at the end of the stream.
    int received = FCGX_GetStr(buffer, static_cast<int>(size), record_->in);
    return received > 0 ? static_cast<std::size_t>(received) : 0;
}

void RequestFCGI::drainInput() {
    char scratch[kChunkSize];
    while (readInput(scratch, sizeof scratch) == sizeof scratch) {
    }
}
