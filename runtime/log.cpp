#include "runtime/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "runtime/errors.h"
#include "runtime/files.h"
#include "runtime/journal.h"
#include "runtime/layout.h"

namespace {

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
    std::fprintf(stderr, "[AGENT][%s]: ", level.c_str());
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

bool isControlByte(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// Appends text with every byte that `escaped` picks written as \xNN.
template <typename Picks>
void appendEscaped(std::string& out, std::string_view text, Picks escaped) {
    static const char kDigits[] = "0123456789abcdef";
    out.reserve(out.size() + text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (escaped(byte)) {
            out += "\\x";
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0x0f];
        } else {
            out += c;
        }
    }
}

void logLine(const std::string& level, const LogContext& context, const std::string& message) {
    // Logger::instance must not be re-entered while its first construction
    // is still reporting a failure.
    if (insideLog) {
        writeNestedLine(level, message);
        return;
    }
    Logger::instance().write(level, context, message);
}

const LogContext& noRequest() {
    static const LogContext none;
    return none;
}

// A line that cannot be written whole is lost: nothing is left to report it to.
void appendLine(int fd, const std::string& line) {
    const char* data = line.data();
    std::size_t size = line.size();
    while (size > 0) {
        const ssize_t written = retryOnEintr([&] { return ::write(fd, data, size); });
        if (written < 0) return;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Above the standard streams: a daemon that points them at /dev/null must
// not take the log's descriptor with them.
int aboveStandardStreams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

// What the path leads to, as stat says, and whether it is a symbolic link:
// the file watch sees the link, not what it leads to.
bool lookUpLogPath(const std::string& path, struct stat& status, bool& link) {
    if (::lstat(path.c_str(), &status) != 0) return false;
    link = S_ISLNK(status.st_mode);
    return !link || ::stat(path.c_str(), &status) == 0;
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
    reopen();
    // The watch's descriptors are taken now, with the log's, rather than by
    // the first request: a process holds as many before it as after it, so
    // a descriptor limit measured on an idle process holds for a fresh one.
    static_cast<void>(watchStamp(path_, WatchFor::Name));
}

void Logger::write(const std::string& level, const LogContext& context, const std::string& message) {
    if (insideLog) {
        writeNestedLine(level, message);
        return;
    }
    InsideLog guard;
    // Joined rather than printf'd: a NUL byte must not end the message early.
    std::string line = currentTimestamp();
    line += " [AGENT][";
    line += escapeTransactionField(context.transactionId);
    line += "][";
    line += level;
    line += "]: ";
    appendEscaped(line, message, isControlByte);
    line += '\n';
    const int fd = currentFile();
    if (fd >= 0) appendLine(fd, line);
}

int Logger::currentFile() {
    // Taken before the path is looked up: a change after it shows in the next one.
    const WatchStamp stamp = watchStamp(path_, WatchFor::Name);
    if (file_.valid() && stamp != kUnknownStamp && stamp == watchedStamp_) return file_.get();
    watchedStamp_ = kUnknownStamp;
    struct stat status;
    bool link = false;
    const auto leadsToFile = [&] {
        return file_.valid() && lookUpLogPath(path_, status, link) && status.st_dev == device_ &&
               status.st_ino == inode_;
    };
    if (!leadsToFile()) {
        reopen();
        // The new file is watched only once the path is known to lead to it.
        if (!leadsToFile()) return file_.get();
    }
    if (!link) watchedStamp_ = stamp;
    return file_.get();
}

void Logger::reopen() {
    file_.reset(aboveStandardStreams(
        retryOnEintr([&] { return ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666); })));
    struct stat status;
    if (file_.valid() && ::fstat(file_.get(), &status) != 0) file_.reset();
    if (!file_.valid()) return;
    device_ = status.st_dev;
    inode_ = status.st_ino;
}

void logInfo(const LogContext& context, const std::string& message) { logLine("INFO", context, message); }

void logDebug(const LogContext& context, const std::string& message) { logLine("DEBUG", context, message); }

// ERROR lines also reach the journal, with the context as its fields.
void logError(const LogContext& context, const std::string& message) {
    logLine("ERROR", context, message);
    if (journalEnabled()) sendJournalEntry(errorJournalFields({context.transactionId, context.action}, message));
}

void logInfo(const std::string& message) { logLine("INFO", noRequest(), message); }

void logDebug(const std::string& message) { logLine("DEBUG", noRequest(), message); }

void logError(const std::string& message) { logError(noRequest(), message); }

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
    // A request writes several lines within the same second: its text is
    // made once a second.
    static std::time_t madeFor = -1;
    static char text[64] = "0000-00-00 00:00:00";
    const std::time_t now = std::time(nullptr);
    if (now == madeFor) return text;
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return "0000-00-00 00:00:00";
    std::snprintf(text, sizeof text, "%4d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    madeFor = now;
    return text;
}

std::string escapeControlBytes(std::string_view text, bool alsoBackslash) {
    std::string escaped;
    appendEscaped(escaped, text, [&](unsigned char byte) { return isControlByte(byte) || (alsoBackslash && byte == '\\'); });
    return escaped;
}

std::string escapeTransactionField(std::string_view id) {
    std::string escaped;
    appendEscaped(escaped, truncateForLogging(id), [](unsigned char byte) {
        return isControlByte(byte) || byte == '[' || byte == ']' || byte == '\\';
    });
    return escaped;
}

std::string truncateForLogging(std::string_view text) {
    if (text.size() <= kLogTextLimit) return std::string(text);
    std::string shortened =
        formatString("[truncated %zu bytes => %zu bytes for logging] ", text.size(), kLogTextLimit);
    shortened.append(text.data(), kLogTextLimit);
    return shortened;
}

void LogTextCollector::append(const char* data, std::size_t size) {
    if (head_.size() <= kLogTextLimit) head_.append(data, std::min(size, kLogTextLimit + 1 - head_.size()));
    size_ += size;
}

std::string LogTextCollector::text() const {
    if (size_ <= kLogTextLimit) return head_;
    std::string shortened =
        formatString("[truncated %zu bytes => %zu bytes for logging] ", size_, kLogTextLimit);
    shortened.append(head_.data(), kLogTextLimit);
    return shortened;
}

void logErrorQuietly(const LogContext& context, const std::string& message) noexcept {
    try {
        logError(context, message);
    } catch (...) {
    }
}

void logErrorQuietly(const std::string& message) noexcept {
    try {
        logError(message);
    } catch (...) {
    }
}

void logInfoQuietly(const std::string& message) noexcept {
    try {
        logInfo(message);
    } catch (...) {
    }
}
