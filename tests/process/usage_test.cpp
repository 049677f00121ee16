// What a utility is run with beyond its pipes (its OOM score) and what the
// runner reports of its cost.
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "process/runner.h"
#include "process_test_support.h"

namespace {

std::string ownScoreText() { return readWholeFile("/proc/self/oom_score_adj"); }

bool setOwnScore(int score) {
    const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = std::to_string(score);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// Raises this process's score for one test: an unprivileged process may
// always go back down to 0.
class RaisedOomScore : public ProcessTest {
protected:
    void SetUp() override {
        ProcessTest::SetUp();
        ASSERT_EQ(ownScoreText(), "0\n") << "the test expects to start at the default score";
        ASSERT_TRUE(setOwnScore(kAgentScore));
    }
    void TearDown() override {
        EXPECT_TRUE(setOwnScore(0));
        ProcessTest::TearDown();
    }
    static constexpr int kAgentScore = 300;
};

// A path without a slash and a PATH of the command's own take the forked
// child; an absolute path takes posix_spawn.
TEST_F(RaisedOomScore, EveryUtilityStartsAtScoreZeroAndTheAgentKeepsItsOwn) {
    struct Case {
        const char* name;
        std::string path;
        EnvAdditions env;
    } cases[] = {
        {"spawned", "/bin/cat", {}},
        {"forked", "cat", {{"PATH", "/bin:/usr/bin"}}},
    };
    for (const Case& run : cases) {
        std::string output, error;
        EXPECT_EQ(runProgram(run.path, {"cat", "/proc/self/oom_score_adj"}, "", output, error, run.env), 0)
            << run.name << ": " << error;
        EXPECT_EQ(output, "0\n") << run.name;
        EXPECT_EQ(ownScoreText(), std::to_string(kAgentScore) + "\n") << run.name;
    }
}

TEST_F(ProcessTest, UsageCountsTheProgramAndTheChildrenItWaitedFor) {
    std::string output, error;
    RunUsage usage;
    // The busy loop runs in a child that the shell waits for: its CPU time
    // is only seen through the shell's wait.
    const std::string script = "sh -c 'i=0; while [ $i -lt 30000 ]; do i=$((i+1)); done'";
    EXPECT_EQ(runProgram("/bin/sh", {"sh", "-c", script}, "", output, error, {}, RunLimits(), &usage), 0) << error;
    EXPECT_GT(usage.cpuUsec, 0);
    EXPECT_GT(usage.maxRssKib, 0);
    EXPECT_GE(usage.durationUsec, usage.cpuUsec / 2);
}

TEST_F(ProcessTest, UsageIsReportedForARunThatTheLimitsEnded) {
    std::string output, error;
    RunUsage usage;
    RunLimits limits;
    limits.maxOutput = 1000;
    EXPECT_EQ(runProgram("/bin/sh", {"sh", "-c", "while :; do echo 0123456789; done"}, "", output, error, {},
                         limits, &usage),
              EMSGSIZE);
    EXPECT_GT(usage.durationUsec, 0);
    EXPECT_GT(usage.maxRssKib, 0);
}

}  // namespace
