#include "runtime/errors.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/log.h"

RequestError::RequestError(const std::string& message, int httpStatus)
    : std::runtime_error(kPrefix + message), httpStatus_(httpStatus), logged_(what()) {}

RequestError::RequestError(const std::string& message, int httpStatus, const std::string& logged)
    : std::runtime_error(kPrefix + message), httpStatus_(httpStatus), logged_(kPrefix + logged) {}

namespace tarvo {

SystemError::SystemError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}

const char* SystemError::what() const noexcept {
    try {
        if (composed_.empty()) {
            std::string text = std::runtime_error::what();
            if (!text.empty()) text += ": ";
            text += std::strerror(code_);
            composed_ = std::move(text);
        }
        return composed_.c_str();
    } catch (...) {
        return std::runtime_error::what();
    }
}

}  // namespace tarvo

// Messages carry client texts (names, actions, commands): the answer keeps
// every byte, both log lines of the failure get the shortened text.
void reportSystemError(const std::string& message, int httpStatus) {
    const std::string logged = truncateForLogging(message);
    logError(logged);
    throw RequestError(message, httpStatus, logged);
}

void reportSystemError(const LogContext& context, const std::string& message, int httpStatus) {
    const std::string logged = truncateForLogging(message);
    logError(context, logged);
    throw RequestError(message, httpStatus, logged);
}

void throwSystemError(const std::string& message, int code) {
    switch (code) {
        case 1:
            throw tarvo::ExSystemError<1>(message);
        case 2:
            throw tarvo::ExSystemError<2>(message);
        case 4:
            throw tarvo::ExSystemError<4>(message);
        case 11:
            throw tarvo::ExSystemError<11>(message);
        case 10:
            throw tarvo::ExSystemError<10>(message);
        // The type follows the code as passed; errno only fills in the value.
        case 0:
            throw tarvo::SystemError(message, errno);
        default:
            throw tarvo::SystemError(message, code);
    }
}

namespace {

constexpr std::size_t kInitialMessageSize = 4096;

// Growable malloc'ed text: this runs between fork and exec, where only malloc,
// formatting and stdio are used and nothing may throw.
class MessageBuffer {
public:
    MessageBuffer() : data_(static_cast<char*>(std::malloc(kInitialMessageSize))) {
        if (data_ != nullptr) {
            capacity_ = kInitialMessageSize;
            data_[0] = '\0';
        }
    }
    MessageBuffer(const MessageBuffer&) = delete;
    MessageBuffer& operator=(const MessageBuffer&) = delete;
    ~MessageBuffer() { std::free(data_); }

    bool allocated() const { return data_ != nullptr; }
    const char* text() const { return data_; }

    // Formats into the buffer, growing it when the text does not fit; when
    // growing fails the text stays cut at the old capacity.
    void format(const char* format, va_list args) {
        va_list retry;
        va_copy(retry, args);
        const int length = std::vsnprintf(data_, capacity_, format, args);
        if (length < 0) data_[0] = '\0';
        if (length >= 0 && static_cast<std::size_t>(length) >= capacity_ && grow(length + 1)) {
            std::vsnprintf(data_, capacity_, format, retry);
        }
        va_end(retry);
    }

    // Appends the suffix in full: the system error must never be cut off.
    void appendSystemError(int errorNumber) {
        const char* description = std::strerror(errorNumber);
        const std::size_t used = std::strlen(data_);
        const int length = std::snprintf(nullptr, 0, "\nSystem error %d: %s", errorNumber, description);
        if (length < 0) return;
        if (used + length + 1 > capacity_ && !grow(used + length + 1)) return;
        std::snprintf(data_ + used, capacity_ - used, "\nSystem error %d: %s", errorNumber, description);
    }

private:
    bool grow(std::size_t size) {
        char* larger = static_cast<char*>(std::realloc(data_, size));
        if (larger == nullptr) return false;
        data_ = larger;
        capacity_ = size;
        return true;
    }

    char* data_;
    std::size_t capacity_ = 0;
};

void writeReport(FILE* stream, const char* text) {
    std::fputs(text, stream);
    const std::size_t length = std::strlen(text);
    if (length == 0 || text[length - 1] != '\n') std::fputc('\n', stream);
    std::fflush(stream);
}

void writeReportToBothStreams(const char* text) {
    writeReport(stderr, text);
    writeReport(stdout, text);
}

}  // namespace

void printSystemError(int status, const char* format, ...) {
    const int savedErrno = errno;
    {
        MessageBuffer message;
        if (!message.allocated()) {
            writeReportToBothStreams("Can't allocate memory for error message");
        } else {
            va_list args;
            va_start(args, format);
            message.format(format, args);
            va_end(args);
            errno = savedErrno;
            if (savedErrno != 0) message.appendSystemError(savedErrno);
            writeReportToBothStreams(message.text());
        }
    }
    if (status != 0) std::exit(status);
}
