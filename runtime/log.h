// The agent log: <root>/logs/agent.log, one line per call, each appended with
// one write(2) to the file kept open with O_APPEND. Before each line the path
// is checked: when it no longer leads to the open file (rotated, removed,
// replaced), the file at the path is opened in its place, so a rotation by
// rename loses no line and needs no signal. The check asks the file watch
// (runtime/file_watch.h) whether anything concerning the path changed since
// the path was last found to lead to the open file; only then, or when the
// watch cannot say (the path is a symbolic link, say), is the path looked up. Line format: "%s [AGENT][%s][%s]: %s\n" with the local
// time, the transaction id of the context the caller passes, the level and the
// message. A line that cannot be written is lost without a report.
//
// Messages carry request texts (ids, names, methods, users) and outputs of
// utilities that may echo them: the id and the message are written with their
// control bytes escaped, so that every call is exactly one line and no text
// can forge another. The id stands between brackets that readers split on, so
// its brackets and backslashes are escaped as well. Both are written by their
// length: a NUL byte is logged as \x00, never ends the line early.
//
// The log functions never shorten a message: callers pass every text that a
// client or a utility controls through truncateForLogging (or a
// LogTextCollector) first.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/fd.h"
#include "runtime/file_watch.h"

// Whose line it is: the request's transaction and action, empty when there
// is none or it is not known yet. A request passes its own to every line it
// logs; the log keeps nothing of it.
struct LogContext {
    std::string transactionId;
    std::string action;
};

class Logger {
public:
    // Created on first use: creates logsDir() (mode 0700) and fixes the path.
    static Logger& instance();
    void write(const std::string& level, const LogContext& context, const std::string& message);
    const std::string& path() const { return path_; }

private:
    Logger();
    // The open file, opened again first when the path leads elsewhere.
    int currentFile();
    void reopen();

    std::string path_;
    FileDescriptor file_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    // The watch's stamp of the path when it was last found to lead to file_.
    WatchStamp watchedStamp_ = kUnknownStamp;
};

void logInfo(const LogContext& context, const std::string& message);
void logDebug(const LogContext& context, const std::string& message);
void logError(const LogContext& context, const std::string& message);

// Lines of no request (start-up, connections, the supervisor): an empty
// transaction id.
void logInfo(const std::string& message);
void logDebug(const std::string& message);
void logError(const std::string& message);

// The same where a failure of the log must not end what runs (a catch
// handler, a loop that serves on): a line that cannot be written is lost.
void logErrorQuietly(const LogContext& context, const std::string& message) noexcept;
void logErrorQuietly(const std::string& message) noexcept;
void logInfoQuietly(const std::string& message) noexcept;

// printf-style formatting into a string; "Unable to allocate memory" through
// reportSystemError when formatting fails.
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Local time as "YYYY-MM-DD hh:mm:ss".
std::string currentTimestamp();

// The text with every control byte (0x00-0x1F, 0x7F) written as \xNN, and
// with backslashes too when alsoBackslash (so that the escapes read back).
std::string escapeControlBytes(std::string_view text, bool alsoBackslash = false);

// The transaction id as the log's bracket shows it: control bytes, '[', ']'
// and backslashes as \xNN, shortened like truncateForLogging first.
std::string escapeTransactionField(std::string_view id);

// The most of a text that a log line keeps.
inline constexpr std::size_t kLogTextLimit = 4096;

// Texts over 4096 bytes become "[truncated N bytes => 4096 bytes for logging] "
// followed by their first 4096 bytes. Only what is kept is copied.
std::string truncateForLogging(std::string_view text);

// The same shortening for a text produced piece by piece (a JSON text being
// written): keeps only the first 4096 bytes and counts the rest.
class LogTextCollector {
public:
    void append(const char* data, std::size_t size);
    // What truncateForLogging makes of the whole text.
    std::string text() const;

private:
    std::string head_;
    std::size_t size_ = 0;
};
