// The log used before the agent root is known, in a fresh process each time:
// the log path is fixed by its first use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/errors.h"
#include "runtime/layout.h"
#include "runtime/log.h"
#include "runtime_test_support.h"

namespace {

// Runs inside a death-test child: every failed check is described on standard
// error and turns the exit status into 1.
class ChildChecks {
public:
    void check(bool condition, const std::string& description) {
        if (condition) return;
        std::fprintf(stderr, "check failed: %s\n", description.c_str());
        failed_ = true;
    }
    [[noreturn]] void finish() { std::_Exit(failed_ ? 1 : 0); }

private:
    bool failed_ = false;
};

void logBeforeTheLayoutIsKnown(const std::string& started, const std::string& base) {
    ChildChecks checks;
    checks.check(::chdir(started.c_str()) == 0, "chdir to the start directory");
    logInfo("before layout");
    checks.check(Logger::instance().path() == "logs/agent.log", "relative path: " + Logger::instance().path());
    checks.check(contentOf(started + "/logs/agent.log").find("[AGENT][][INFO]: before layout\n") != std::string::npos,
                 "line in the start directory's log");
    checks.check(permissionsOf(started + "/logs") == 0700, "logs directory mode");

    checks.check(::chdir(base.c_str()) == 0, "chdir to the base directory");
    initAgentLayout();
    logInfo("after layout");
    checks.check(Logger::instance().path() == "logs/agent.log", "path kept: " + Logger::instance().path());
    checks.finish();
}

TEST(LogStartupTest, LinesBeforeTheLayoutGoToLogsUnderTheWorkingDirectory) {
    TempDir started;
    const std::string base = started / "www";
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    EXPECT_EXIT(logBeforeTheLayoutIsKnown(started.path(), base), ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(entryExists(base + "/logs"));
}

void logWithoutALogsDirectory(const std::string& vanished, const std::string& usable) {
    ChildChecks checks;
    checks.check(::chdir(vanished.c_str()) == 0, "chdir");
    checks.check(::rmdir(vanished.c_str()) == 0, "rmdir of the working directory");
    std::string text;
    try {
        logInfo("first line");
    } catch (const RequestError& error) {
        text = error.what();
    }
    const std::string start = std::string(RequestError::kPrefix) + "Unable to makeDir logs. Error occured: ";
    checks.check(text.compare(0, start.size(), start) == 0, "report: " + text);

    // Nothing was fixed by the failed attempt: the next line tries again.
    checks.check(::chdir(usable.c_str()) == 0, "chdir to a usable directory");
    logInfo("second line");
    checks.check(contentOf(usable + "/logs/agent.log").find("[INFO]: second line\n") != std::string::npos,
                 "second line written");
    checks.finish();
}

TEST(LogStartupTest, FailureToCreateTheLogsDirectoryIsReportedOnceWithoutRecursion) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "vanished").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "usable").c_str(), 0700), 0);
    // The nested report of the failure cannot reach the log: it lands on
    // standard error.
    EXPECT_EXIT(logWithoutALogsDirectory(dir / "vanished", dir / "usable"), ::testing::ExitedWithCode(0),
                "\\[AGENT\\]\\[ERROR\\]: Unable to makeDir logs");
}

}  // namespace
