// Error types of the agent and the three functions that report failures.
//
// RequestError: the current request cannot be served; its text always starts
//   with "[AGENT][SYSTEM ERROR]: ". The request loop sends it to the client,
//   under the HTTP status it carries when no header has been sent yet, and
//   logs its logged text.
// CriticalError: start-up cannot go on; caught once by start-up.
// tarvo::SystemError / tarvo::ExSystemError<N>: a failed system call inside the
//   process runner, carrying its errno value; caught only by runProgram.
#pragma once

#include <stdexcept>
#include <string>

struct LogContext;

class RequestError : public std::runtime_error {
public:
    static constexpr const char* kPrefix = "[AGENT][SYSTEM ERROR]: ";
    explicit RequestError(const std::string& message, int httpStatus = 500);
    // For an answer that holds what the log must not (a body with secrets):
    // the log gets logged, with the prefix, instead of the answer's text.
    RequestError(const std::string& message, int httpStatus, const std::string& logged);

    // The status of a refusal answered before any header went out.
    int httpStatus() const noexcept { return httpStatus_; }
    const std::string& loggedText() const noexcept { return logged_; }

private:
    int httpStatus_;
    std::string logged_;
};

class CriticalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace tarvo {

class SystemError : public std::runtime_error {
public:
    SystemError(const std::string& message, int code);
    int code() const noexcept { return code_; }
    // The message, ": " and strerror(code), composed once; never throws.
    const char* what() const noexcept override;

private:
    int code_;
    mutable std::string composed_;
};

template <int N>
class ExSystemError : public SystemError {
public:
    explicit ExSystemError(const std::string& message) : SystemError(message, N) {}
};

}  // namespace tarvo

// Logs the message at ERROR, then throws RequestError(message, httpStatus);
// the log lines get the message through truncateForLogging.
[[noreturn]] void reportSystemError(const std::string& message, int httpStatus = 500);
// The same, with the ERROR line in the request's context.
[[noreturn]] void reportSystemError(const LogContext& context, const std::string& message, int httpStatus = 500);

// Throws ExSystemError<code> for 1, 2, 4, 11 and 10, a plain SystemError
// otherwise; code 0 carries the errno of the moment.
[[noreturn]] void throwSystemError(const std::string& message, int code);

// For code that cannot throw (a child between fork and exec, the user switch):
// writes the message, plus "\nSystem error %d: %s" when errno is set, to
// standard error and then standard output; ends the process when status != 0.
void printSystemError(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
