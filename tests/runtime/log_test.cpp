/*
 * Checks the agent log: the line shape "<timestamp> [AGENT][<id>][<LEVEL>]: <message>", escaping
 * of control bytes and of brackets in the id, truncation, file placement and mode, reopening after
 * removal or rotation, close-on-exec, and formatString. Each test reads what LogTail reports as
 * appended and splits it with parseLine or parseLines. Every test shares the one Logger and its
 * file under testAgentRoot()/logs, so tests that remove, rename or move it leave the path for the
 * next line to recreate.
 */
#include "runtime/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <sstream>
#include <vector>

#include "runtime_test_support.h"

namespace {

// Sets TZ for one test; the timestamp must follow local time, not UTC.
class TimeZoneGuard {
public:
    // Keeps any prior TZ so the destructor can put it back; tzset makes the local-time functions
    // see the change.
    explicit TimeZoneGuard(const char* zone) {
        const char* previous = std::getenv("TZ");
        hadPrevious_ = previous != nullptr;
        if (hadPrevious_) previous_ = previous;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    TimeZoneGuard(const TimeZoneGuard&) = delete;
    TimeZoneGuard& operator=(const TimeZoneGuard&) = delete;
    // Restores the prior TZ, or removes the variable when there was none, then calls tzset again.
    ~TimeZoneGuard() {
        if (hadPrevious_) {
            ::setenv("TZ", previous_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    bool hadPrevious_ = false;
    std::string previous_;
};

// Formats in UTC with the same 19-character shape; the caller adds the zone offset to the epoch
// first, so the result equals local time in the guarded zone.
std::string utcTimestamp(std::time_t when) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    return text;
}

struct LogLine {
    std::string timestamp;
    std::string transactionId;
    std::string level;
    std::string message;
};

// A 'd' in the shape accepts any digit and every other character must match exactly, so
// "2024-05-06 07:08:09" fits.
bool isTimestamp(const std::string& text) {
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool fits = shape[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == shape[i];
        if (!fits) return false;
    }
    return true;
}

// Splits one whole line "<timestamp> [AGENT][<id>][<LEVEL>]: <message>\n".
bool parseLine(const std::string& line, LogLine& fields) {
    const std::string agent = " [AGENT][";
    // The id starts at 28: the 19-character timestamp followed by the 9 characters of " [AGENT][".
    const std::size_t idStart = 19 + agent.size();
    if (line.size() < idStart || line.back() != '\n') return false;
    fields.timestamp = line.substr(0, 19);
    if (!isTimestamp(fields.timestamp) || line.compare(19, agent.size(), agent) != 0) return false;
    // The id ends at the first "][" after it starts, so an unescaped "][" inside an id would cut
    // the field short.
    const std::size_t idEnd = line.find("][", idStart);
    if (idEnd == std::string::npos) return false;
    const std::size_t levelEnd = line.find("]: ", idEnd + 2);
    if (levelEnd == std::string::npos) return false;
    fields.transactionId = line.substr(idStart, idEnd - idStart);
    fields.level = line.substr(idEnd + 2, levelEnd - idEnd - 2);
    // The message length subtracts 3 for "]: " and 1 for the trailing line feed.
    fields.message = line.substr(levelEnd + 3, line.size() - levelEnd - 4);
    return true;
}

// Lines of text whose messages hold no line feed.
std::vector<LogLine> parseLines(const std::string& text) {
    std::vector<LogLine> lines;
    std::istringstream in(text);
    std::string line;
    // getline strips the line feed that parseLine requires, so it is appended again. EXPECT
    // instead of ASSERT keeps a malformed line in the result.
    while (std::getline(in, line)) {
        LogLine fields;
        EXPECT_TRUE(parseLine(line + "\n", fields)) << line;
        lines.push_back(fields);
    }
    return lines;
}

TEST(LogTest, LineHoldsLocalTimeTransactionIdLevelAndMessage) {
    // Five and a half hours east of UTC (POSIX counts offsets westwards).
    TimeZoneGuard zone("KVA-05:30");
    const LogContext transaction{"abc", "test"};
    // The stamp must match the second before or after the call, which allows the clock to tick in
    // between.
    const std::time_t before = std::time(nullptr);
    LogTail tail;
    logInfo(transaction, "Trusted client connection");
    const std::time_t after = std::time(nullptr);

    const std::string line = tail.appended();
    LogLine fields;
    ASSERT_TRUE(parseLine(line, fields)) << line;
    EXPECT_EQ(fields.transactionId, "abc");
    EXPECT_EQ(fields.level, "INFO");
    EXPECT_EQ(fields.message, "Trusted client connection");
    // 5 * 3600 + 30 * 60 is 19800 seconds.
    const std::time_t offset = 5 * 3600 + 30 * 60;
    const std::string& stamp = fields.timestamp;
    EXPECT_TRUE(stamp == utcTimestamp(before + offset) || stamp == utcTimestamp(after + offset)) << stamp;
    EXPECT_EQ(currentTimestamp().size(), 19u);
}

TEST(LogTest, EveryLevelIsWrittenAndTheBracketIsEmptyOutsideATransaction) {
    LogTail tail;
    logInfo("one");
    logDebug("two");
    logError("three");
    const LogContext request{"t9", "exec"};
    logInfo(request, "four");
    logDebug(request, "five");
    logError(request, "six");
    // A context of no transaction is an empty bracket too.
    logInfo(LogContext(), "seven");
    const std::string text = tail.appended();
    const std::vector<LogLine> lines = parseLines(text);
    // The timestamp fields are empty because only the id, level and message are compared.
    const LogLine expected[] = {{"", "", "INFO", "one"},    {"", "", "DEBUG", "two"},  {"", "", "ERROR", "three"},
                                {"", "t9", "INFO", "four"}, {"", "t9", "DEBUG", "five"}, {"", "t9", "ERROR", "six"},
                                {"", "", "INFO", "seven"}};
    ASSERT_EQ(lines.size(), std::size(expected)) << text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].transactionId, expected[i].transactionId);
        EXPECT_EQ(lines[i].level, expected[i].level);
        EXPECT_EQ(lines[i].message, expected[i].message);
    }
}

// Request texts and outputs that echo them reach messages and the bracket: a
// line feed in them must not start a line that looks like the agent's own.
TEST(LogTest, EveryCallWritesExactlyOneLineWithControlBytesEscaped) {
    struct Case {
        std::string message;
        std::string written;
    };
    // Without escaping, this text would begin a second line that passes for an agent success line.
    const std::string forged = "\n2026-01-01 00:00:00 [AGENT][t1][INFO]: STATUS: SUCCESS";
    // Messages are std::string values with explicit lengths, so text after a NUL still arrives and
    // is written. "%s %d" must come out literally, not be read as a format.
    const std::vector<Case> cases = {
        {"Unable to makeDir x. Error occured: y\n", "Unable to makeDir x. Error occured: y\\x0a"},
        {"first\nsecond %s %d", "first\\x0asecond %s %d"},
        {"Unknown action: x" + forged, "Unknown action: x\\x0a2026-01-01 00:00:00 [AGENT][t1][INFO]: STATUS: SUCCESS"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {std::string("Output:\n\0after the NUL", 22), "Output:\\x0a\\x00after the NUL"},
        {"cr\r tab\t esc\x1b[31m del\x7f", "cr\\x0d tab\\x09 esc\\x1b[31m del\\x7f"},
        // Printable bytes, backslashes and bytes above 0x7f stay as they are.
        {"C:\\dir \xc3\xa9t\xc3\xa9 \xff", "C:\\dir \xc3\xa9t\xc3\xa9 \xff"},
    };
    for (const Case& c : cases) {
        // A fresh LogTail for each case makes appended() hold only that case's output.
        LogTail tail;
        logDebug(c.message);
        const std::string text = tail.appended();
        const std::vector<LogLine> lines = parseLines(text);
        ASSERT_EQ(lines.size(), 1u) << text;
        EXPECT_EQ(lines[0].message, c.written);
    }
}

// The id stands between the brackets that readers split a line on: nothing in
// it may close the field early, start a line, or pass for an escape.
TEST(LogTest, TransactionFieldCannotForgeAFieldOrALine) {
    struct Case {
        const char* name;
        std::string id;
        std::string field;
    };
    // 5000 bytes is over the 4096-byte limit, and the truncation note is escaped too because it
    // lands inside the bracket.
    const std::string longId(5000, 'i');
    // In the id, '[' and ']' become \x5b and \x5d and a backslash becomes \x5c, so a literal
    // "\x5d" cannot pass for an escaped bracket.
    const std::vector<Case> cases = {
        {"line feed", "t1\n2026-01-01 00:00:00 [AGENT][t2", "t1\\x0a2026-01-01 00:00:00 \\x5bAGENT\\x5d\\x5bt2"},
        {"forged level", "t1][ERROR]: Untrusted client connection", "t1\\x5d\\x5bERROR\\x5d: Untrusted client connection"},
        {"backslash that looks like an escape", "t\\x5d", "t\\x5cx5d"},
        {"NUL byte", std::string("a\0b", 3), "a\\x00b"},
        {"long id", longId, "\\x5btruncated 5000 bytes => 4096 bytes for logging\\x5d " + longId.substr(0, 4096)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogTail tail;
        logInfo(LogContext{c.id, "exec"}, "message");
        const std::string text = tail.appended();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        const std::string end = " [AGENT][" + c.field + "][INFO]: message\n";
        ASSERT_GT(text.size(), end.size());
        EXPECT_EQ(text.substr(text.size() - end.size()), end);
        LogLine fields;
        // Once the brackets are escaped, the first "][" found by parseLine is the real one, so the
        // level and message come out intact.
        ASSERT_TRUE(parseLine(text, fields)) << text;
        EXPECT_EQ(fields.level, "INFO");
        EXPECT_EQ(fields.message, "message");
    }
}

// Covers all of 0x00 to 0x1f plus 0x7f, each as two lowercase hex digits; space and tilde, the
// printable bounds, stay unchanged.
TEST(EscapeControlBytesTest, EscapesEachControlByteAsTwoHexDigits) {
    std::string all;
    for (int byte = 0; byte < 0x20; ++byte) all += static_cast<char>(byte);
    all += '\x7f';
    std::string expected;
    for (int byte = 0; byte < 0x20; ++byte) expected += formatString("\\x%02x", byte);
    expected += "\\x7f";
    EXPECT_EQ(escapeControlBytes(all), expected);
    EXPECT_EQ(escapeControlBytes(""), "");
    EXPECT_EQ(escapeControlBytes(" ~"), " ~");
}

TEST(LogTest, FileIsUnderTheLogsDirectoryWhichGetsModeSevenHundred) {
    // Logs first so the Logger has opened its file and created the directory before the path and
    // mode are checked.
    logDebug("make sure the log is in use");
    EXPECT_EQ(Logger::instance().path(), testAgentRoot() + "/logs/agent.log");
    EXPECT_EQ(permissionsOf(testAgentRoot() + "/logs"), 0700u);
}

TEST(LogTest, RemovedFileIsCreatedAgainByTheNextLine) {
    logInfo("before removal");
    // After removal, the next line must create a new file that holds only that line.
    ASSERT_EQ(std::remove(Logger::instance().path().c_str()), 0);
    logInfo("after removal");
    const std::vector<LogLine> lines = parseLines(contentOf(Logger::instance().path()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "after removal");
}

// Rotation by rename, with or without a new file created in its place: the
// rotated file keeps every line written before, and the next line goes to
// the file now at the path.
TEST(LogTest, ARotatedLogKeepsItsLinesAndTheNextLineGoesToThePath) {
    const std::string path = Logger::instance().path();
    const std::string rotated = path + ".1";
    // The first pass leaves nothing at the path after the rename; the second creates an empty file
    // there. In both, the next line must reach the path, not the renamed file.
    for (const bool created : {false, true}) {
        SCOPED_TRACE(created ? "created again" : "renamed away");
        // Starts each pass from no file, so the rotated copy holds exactly one line.
        std::remove(path.c_str());
        logInfo("before rotation");
        ASSERT_EQ(std::rename(path.c_str(), rotated.c_str()), 0);
        if (created) {
            std::FILE* fresh = std::fopen(path.c_str(), "w");
            ASSERT_NE(fresh, nullptr);
            std::fclose(fresh);
        }
        logInfo("after rotation");
        const std::vector<LogLine> before = parseLines(contentOf(rotated));
        ASSERT_EQ(before.size(), 1u);
        EXPECT_EQ(before[0].message, "before rotation");
        const std::vector<LogLine> after = parseLines(contentOf(path));
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].message, "after rotation");
        std::remove(rotated.c_str());
    }
}

// The utilities the agent runs must not inherit the log.
TEST(LogTest, TheOpenLogIsClosedOnExec) {
    logInfo("open the log");
    const std::string path = Logger::instance().path();
    std::size_t found = 0;
    // Every descriptor pointing at the log file must carry FD_CLOEXEC. The error_code overload
    // keeps a descriptor that vanishes during the scan, such as the iterator's own, from throwing.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) != path) continue;
        ++found;
        // The entry's file name is the descriptor number.
        const int flags = fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
        EXPECT_NE(flags & FD_CLOEXEC, 0);
    }
    // At least one match proves the log really was open during the check.
    EXPECT_GT(found, 0u);
}

TEST(LogTest, LinesAreLostWhileTheLogsDirectoryIsMissing) {
    logInfo("in use");
    const std::string logs = testAgentRoot() + "/logs";
    const std::string moved = testAgentRoot() + "/logs.moved";
    ASSERT_EQ(std::rename(logs.c_str(), moved.c_str()), 0);
    // The directory is moved back even when a later ASSERT returns early.
    struct MoveBack {
        std::string from, to;
        ~MoveBack() { std::rename(from.c_str(), to.c_str()); }
    } moveBack{moved, logs};

    // With the directory gone, both calls must return without throwing and without creating the
    // directory again.
    logInfo("lost line");
    logError("lost error");
    EXPECT_FALSE(entryExists(logs));
    EXPECT_EQ(contentOf(moved + "/agent.log").find("lost"), std::string::npos);
}

// A 100000-character argument shows the result is not bounded by a fixed buffer.
TEST(FormatStringTest, FormatsWithoutALengthLimit) {
    EXPECT_EQ(formatString("%s=%d", "code", -5), "code=-5");
    EXPECT_EQ(formatString("100%%"), "100%");
    EXPECT_EQ(formatString("%s", ""), "");
    const std::string big(100000, 'q');
    EXPECT_EQ(formatString("<%s>", big.c_str()), "<" + big + ">");
}

// The note gives the original size and keeps the first 4096 bytes: 4096 plus 1 reports 4097, and
// 4096 plus 10000 reports 14096.
TEST(TruncateForLoggingTest, CutsTextsOverFourKilobytesBehindANote) {
    EXPECT_EQ(truncateForLogging(""), "");
    const std::string limit(4096, 'a');
    EXPECT_EQ(truncateForLogging(limit), limit);
    EXPECT_EQ(truncateForLogging(limit + "b"), "[truncated 4097 bytes => 4096 bytes for logging] " + limit);
    const std::string large = limit + std::string(10000, 'z');
    EXPECT_EQ(truncateForLogging(large), "[truncated 14096 bytes => 4096 bytes for logging] " + limit);
}

// A text written piece by piece is shortened exactly as the whole text would be.
TEST(TruncateForLoggingTest, CollectorShortensAsTheWholeTextWould) {
    // 9002 bytes with two NULs at offset 3000. The totals cover empty input, exactly the limit,
    // one byte over, and the whole text.
    const std::string text = std::string(3000, 'a') + std::string(2, '\0') + std::string(6000, 'b');
    for (const std::size_t total : {std::size_t{0}, std::size_t{4096}, std::size_t{4097}, text.size()}) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{1000}, std::size_t{5000}}) {
            LogTextCollector collector;
            // The min() call sizes the last piece: 4097 bytes in pieces of 1000 are four of 1000
            // and one of 97.
            for (std::size_t at = 0; at < total; at += piece) collector.append(text.data() + at, std::min(piece, total - at));
            EXPECT_EQ(collector.text(), truncateForLogging(text.substr(0, total))) << total << " in pieces of " << piece;
        }
    }
}

}  // namespace
