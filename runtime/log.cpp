#include "runtime/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "runtime/current_transaction.h"
#include "runtime/errors.h"
#include "runtime/files.h"
#include "runtime/layout.h"

namespace {

constexpr std::size_t kLoggingLimit = 4096;

// Set while the log is being set up or a line is being written. A failure in
// there is reported through reportSystemError, which logs again and would meet
// the same failure: such nested lines go to standard error instead.
bool insideLog = false;

class InsideLog {
public:
    InsideLog() { insideLog = true; }
    InsideLog(const InsideLog&) = delete;
    InsideLog& operator=(const InsideLog&) = delete;
    ~InsideLog() { insideLog = false; }
};

void writeNestedLine(const std::string& level, const std::string& message) noexcept {
    std::fprintf(stderr, "[AGENT][%s]: %s\n", level.c_str(), message.c_str());
    std::fflush(stderr);
}

void logLine(const std::string& level, const std::string& message) {
    // Logger::instance must not be re-entered while its first construction
    // is still reporting a failure.
    if (insideLog) {
        writeNestedLine(level, message);
        return;
    }
    Logger::instance().write(level, message);
}

struct FreeDeleter {
    void operator()(char* text) const { std::free(text); }
};

}  // namespace

Logger& Logger::instance() {
    static Logger logger;
    return logger;
}

Logger::Logger() {
    InsideLog guard;
    const std::string directory = logsDir();
    makeDir(directory);
    path_ = combinePaths(directory, "agent.log");
}

void Logger::write(const std::string& level, const std::string& message) {
    if (insideLog) {
        writeNestedLine(level, message);
        return;
    }
    InsideLog guard;
    const std::string line =
        formatString("%s [AGENT][%s][%s]: %s\n", currentTimestamp().c_str(),
                     escapeControlBytes(currentTransactionId()).c_str(), level.c_str(),
                     escapeControlBytes(message).c_str());
    writeToFile(path_, line);
}

void logInfo(const std::string& message) {
    logLine("INFO", message);
}

void logDebug(const std::string& message) {
    logLine("DEBUG", message);
}

void logError(const std::string& message) {
    logLine("ERROR", message);
}

std::string formatString(const char* format, ...) {
    char* buffer = nullptr;
    va_list args;
    va_start(args, format);
    const int length = vasprintf(&buffer, format, args);
    va_end(args);
    if (length < 0 || buffer == nullptr) reportSystemError("Unable to allocate memory");
    std::unique_ptr<char, FreeDeleter> owner(buffer);
    return std::string(buffer, length);
}

std::string currentTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return "0000-00-00 00:00:00";
    char text[64];
    std::snprintf(text, sizeof text, "%4d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

std::string escapeControlBytes(const std::string& text, bool alsoBackslash) {
    static const char kDigits[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (const unsigned char byte : text) {
        if (byte < 0x20 || byte == 0x7f || (alsoBackslash && byte == '\\')) {
            escaped += "\\x";
            escaped += kDigits[byte >> 4];
            escaped += kDigits[byte & 0x0f];
        } else {
            escaped += static_cast<char>(byte);
        }
    }
    return escaped;
}

std::string truncateForLogging(const std::string& text) {
    if (text.size() <= kLoggingLimit) return text;
    return formatString("[truncated %zu bytes => %zu bytes for logging] ", text.size(), kLoggingLimit) +
           text.substr(0, kLoggingLimit);
}
