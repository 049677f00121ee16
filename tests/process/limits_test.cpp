// Runs ended by their limits: the code, what is kept of their streams, and
// that nothing of their process group outlives the call. Limits are generous
// next to the work a fixture does before them (a few shell commands), and
// every check waits for events, never for a length of time.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "process/runner.h"
#include "process_test_support.h"
#include "runtime/fd.h"

namespace {

struct Result {
    int code;
    std::string output;
    std::string error;
};

// The script gets its extra arguments as $1, $2...: the files where it
// records pids, or a FIFO.
Result runShell(const std::string& script, const RunLimits& limits,
                const std::vector<std::string>& extra = {}, const std::string& input = "") {
    std::vector<std::string> args{"sh", "-c", script, "sh"};
    args.insert(args.end(), extra.begin(), extra.end());
    Result result{0, "", ""};
    result.code = runProgram("/bin/sh", args, input, result.output, result.error, {}, limits);
    return result;
}

RunLimits timeoutOf(unsigned seconds) {
    RunLimits limits;
    limits.commandTimeout = seconds;
    return limits;
}

RunLimits outputLimitOf(size_t bytes) {
    RunLimits limits;
    limits.maxOutput = bytes;
    return limits;
}

// 0 when the fixture never got to write it.
pid_t readPid(const std::string& path) {
    std::ifstream in(path);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

// The runner reaps its own child before it returns.
bool reaped(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// Absent, or a zombie left for its new parent to reap: either way it runs no
// more.
bool hasEnded(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const size_t commandEnd = stat.rfind(')');
    return commandEnd != std::string::npos && stat.compare(commandEnd, 3, ") Z") == 0;
}

// A grandchild is sent its signals before runProgram returns, but its dying
// is scheduled like anything else; the bound only turns a survivor into a
// failure instead of a hang.
bool endsWithin(pid_t pid, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!hasEnded(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string fatalStart(int code) {
    return fatalText(code, "");
}

// What `yes` writes first.
std::string yesText(size_t size) {
    std::string text(size, 'y');
    for (size_t i = 1; i < size; i += 2) text[i] = '\n';
    return text;
}

class RunLimitsTest : public ProcessTest {};

TEST_F(RunLimitsTest, TimeoutEndsTheGroupKeepsTheOutputAndLogsOneLine) {
    const TempDir dir;
    const std::string logPath = testAgentRoot() + "/logs/agent.log";
    const std::string logBefore = readWholeFile(logPath);
    const Result result = runShell(
        "echo $$ > \"$1\"; sleep 1000 & echo $! > \"$2\"; echo started; echo complaint >&2; "
        "exec sleep 1000",
        timeoutOf(1), {dir / "leader", dir / "background"});

    EXPECT_EQ(result.code, ETIME);
    EXPECT_EQ(result.output, "started\n");
    EXPECT_EQ(result.error, fatalText(ETIME, "complaint\n"));
    const pid_t leader = readPid(dir / "leader");
    const pid_t background = readPid(dir / "background");
    ASSERT_GT(leader, 0);
    ASSERT_GT(background, 0);
    EXPECT_TRUE(reaped(leader));
    EXPECT_TRUE(endsWithin(background)) << "the background child holding the output survived";

    const std::string logged = readWholeFile(logPath).substr(logBefore.size());
    EXPECT_NE(logged.find("[ERROR]: A fatal error with code 62 has occured. The error message is: " +
                          std::string(strerror(ETIME)) + "\n"),
              std::string::npos)
        << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
}

// Every way a run can outlast its timeout. Each script records its own pid in
// $1 and, when it starts one, its background child's in $2. Signals hit the
// runner throughout: every step of the ending must survive EINTR.
TEST_F(RunLimitsTest, EveryWayOfOutlastingTheTimeoutIsEnded) {
    const struct {
        const char* name;
        const char* script;
        std::string output;
    } cases[] = {
        {"exited at once, its background child holds the output",
         "echo $$ > \"$1\"; sleep 1000 & echo $! > \"$2\"; echo early; exit 0", "early\n"},
        {"closed its pipes and sleeps on",
         "echo $$ > \"$1\"; echo bye; exec sleep 1000 <&- >&- 2>&-", "bye\n"},
        {"ignores SIGTERM, with a background child that ignores it too: killed after the grace",
         "trap '' TERM; echo $$ > \"$1\"; sleep 1000 & echo $! > \"$2\"; echo started; "
         "exec sleep 1000",
         "started\n"},
        {"cleans up on SIGTERM: its last words are kept, and it is no success",
         "trap 'echo cleaned up; exit 0' TERM; echo $$ > \"$1\"; sleep 1000 & echo $! > \"$2\"; "
         "echo started; wait",
         "started\ncleaned up\n"},
    };
    const SignalStorm storm;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const Result result = runShell(c.script, timeoutOf(1), {dir / "leader", dir / "background"});
        EXPECT_EQ(result.code, ETIME);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.error, fatalStart(ETIME));
        const pid_t leader = readPid(dir / "leader");
        ASSERT_GT(leader, 0);
        EXPECT_TRUE(reaped(leader));
        if (access((dir / "background").c_str(), F_OK) == 0) {
            const pid_t background = readPid(dir / "background");
            ASSERT_GT(background, 0);
            EXPECT_TRUE(endsWithin(background)) << "the background child survived";
        }
    }
}

// Only the group is the run's: a holder of the pipes that left it is not
// killed, but no longer waited for once the group is dead.
TEST_F(RunLimitsTest, AHolderOutsideTheGroupIsGivenUpAfterTheGroupIsKilled) {
    const TempDir dir;
    const Result result = runShell(
        "echo $$ > \"$1\"; setsid sh -c 'echo $$ > \"$0\"; exec sleep 1000' \"$2\" & "
        "echo started; exec sleep 1000",
        timeoutOf(1), {dir / "leader", dir / "outsider"});
    const pid_t outsider = readPid(dir / "outsider");
    if (outsider > 0) kill(outsider, SIGKILL);

    EXPECT_EQ(result.code, ETIME);
    EXPECT_EQ(result.output, "started\n");
    EXPECT_EQ(result.error, fatalStart(ETIME));
    const pid_t leader = readPid(dir / "leader");
    ASSERT_GT(leader, 0);
    EXPECT_TRUE(reaped(leader));
    EXPECT_GT(outsider, 0);
}

// The program stopped reading its input: the broken pipe is the result, but
// the program, still running, must not hold the runner past its timeout.
TEST_F(RunLimitsTest, ARunnerFailureStillEndsTheRunAtItsTimeout) {
    const TempDir dir;
    const Result result = runShell("exec <&-; echo $$ > \"$1\"; exec sleep 1000", timeoutOf(1),
                                   {dir / "leader"}, std::string(4 << 20, 'x'));
    EXPECT_EQ(result.code, EPIPE);
    EXPECT_EQ(result.error, fatalStart(EPIPE));
    const pid_t leader = readPid(dir / "leader");
    ASSERT_GT(leader, 0);
    EXPECT_TRUE(reaped(leader));
}

// Exactly at the limit is within it; one byte more, however the program
// ends, is the end of the run.
TEST_F(RunLimitsTest, OutputLimitCountsBothStreamsToTheByte) {
    const size_t limit = 1 << 20;
    const std::string flood = yesText(limit);
    const struct {
        const char* name;
        std::string script;
        int code;
        std::string output;
        std::string error;
    } cases[] = {
        {"exactly the limit on stdout", "head -c 1048576 /dev/zero", 0, std::string(limit, '\0'), ""},
        {"one byte more, then exit 0", "head -c 1048577 /dev/zero", EMSGSIZE,
         std::string(limit, '\0'), fatalStart(EMSGSIZE)},
        {"the limit split between the streams",
         "head -c 1000000 /dev/zero; head -c 48576 /dev/zero >&2", 0, std::string(1000000, '\0'),
         std::string(48576, '\0')},
        {"split, one byte more", "head -c 1000000 /dev/zero; head -c 48577 /dev/zero >&2", EMSGSIZE,
         std::string(1000000, '\0'), fatalText(EMSGSIZE, std::string(48576, '\0'))},
        {"a flood on stdout", "exec yes", EMSGSIZE, flood, fatalStart(EMSGSIZE)},
        {"a flood on stderr: the fatal text is cut to the limit", "exec yes >&2", EMSGSIZE, "",
         fatalText(EMSGSIZE, flood).substr(0, limit)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = runShell(c.script, outputLimitOf(limit));
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.output.size(), c.output.size());
        EXPECT_TRUE(result.output == c.output);
        EXPECT_EQ(result.error.size(), c.error.size());
        EXPECT_TRUE(result.error == c.error) << result.error.substr(0, 200);
    }
}

TEST_F(RunLimitsTest, FloodsOnBothStreamsAreEndedWithinTheLimit) {
    const size_t limit = 1 << 20;
    const Result result = runShell("yes & exec yes >&2", outputLimitOf(limit));
    EXPECT_EQ(result.code, EMSGSIZE);
    EXPECT_LE(result.output.size(), limit);
    EXPECT_TRUE(result.output == yesText(result.output.size()));
    EXPECT_LE(result.error.size(), limit);
    EXPECT_EQ(result.error.rfind(fatalStart(EMSGSIZE), 0), 0u) << result.error.substr(0, 200);
}

// The fixed start of the text is kept even when the limit is below it.
TEST_F(RunLimitsTest, FatalTextIsCutToTheOutputLimit) {
    const std::string start = fatalStart(ETIME);
    const struct {
        const char* name;
        size_t maxOutput;
        const char* stderrText;
        std::string error;
    } cases[] = {
        {"room for ten bytes of stderr", start.size() + 10, "abcdefghijklmnopqrstuvwxyz",
         start + "abcdefghij"},
        {"no room at all", 5, "abcde", start},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunLimits limits = timeoutOf(1);
        limits.maxOutput = c.maxOutput;
        const Result result =
            runShell(std::string("printf ") + c.stderrText + " >&2; exec sleep 1000", limits);
        EXPECT_EQ(result.code, ETIME);
        EXPECT_EQ(result.error, c.error);
    }
}

struct StopPipe {
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
};

StopPipe makeStopPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    return StopPipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

void requestStop(const StopPipe& stop) {
    if (write(stop.writeEnd.get(), "s", 1) != 1) throw std::runtime_error("write failed");
}

TEST_F(RunLimitsTest, RunsWithinTheirLimitsAreUntouched) {
    const StopPipe quiet = makeStopPipe();
    const StopPipe stopping = makeStopPipe();
    requestStop(stopping);
    RunLimits generous;
    generous.commandTimeout = 600;
    generous.maxOutput = 1 << 20;
    RunLimits neverStopping;
    neverStopping.stopFd = quiet.readEnd.get();
    neverStopping.stopTimeout = 0;
    RunLimits stoppingLater;
    stoppingLater.stopFd = stopping.readEnd.get();
    stoppingLater.stopTimeout = 600;
    const struct {
        const char* name;
        RunLimits limits;
    } cases[] = {
        {"the defaults", RunLimits()},
        {"a generous timeout and output limit", generous},
        {"a stop descriptor that never turns readable", neverStopping},
        {"a stop with a generous stop timeout", stoppingLater},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = runShell("sleep 1; echo done; echo note >&2; exit 7", c.limits);
        EXPECT_EQ(result.code, 7);
        EXPECT_EQ(result.output, "done\n");
        EXPECT_EQ(result.error, "note\n");
    }
}

TEST_F(RunLimitsTest, AStopEndsTheRunOnceTheStopTimeoutHasPassed) {
    const TempDir dir;
    const std::string fifo = dir / "stop";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened without a writer; the program becomes the writer when it wants
    // the stop to happen, so the stop comes after its first output.
    FileDescriptor stopFd(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(stopFd.valid());
    const StopPipe stopped = makeStopPipe();
    requestStop(stopped);

    RunLimits atOnce;
    atOnce.stopFd = stopped.readEnd.get();
    atOnce.stopTimeout = 0;
    RunLimits oneSecondLater;
    oneSecondLater.stopFd = stopFd.get();
    oneSecondLater.stopTimeout = 1;
    const struct {
        const char* name;
        RunLimits limits;
        std::string script;
        std::string output;
    } cases[] = {
        {"stopping before the run, no time left", atOnce, "echo $$ > \"$1\"; exec sleep 1000", ""},
        {"stopping during the run, one second left", oneSecondLater,
         "echo $$ > \"$1\"; echo started; echo > \"$2\"; exec sleep 1000", "started\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string leaderFile = dir / "leader";
        unlink(leaderFile.c_str());
        const Result result = runShell(c.script, c.limits, {leaderFile, fifo});
        EXPECT_EQ(result.code, ETIME);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.error, fatalStart(ETIME));
        const pid_t leader = readPid(leaderFile);
        if (leader > 0) {
            EXPECT_TRUE(reaped(leader));
        }
    }
}

// So that a limit or a stop reaches whatever the program starts, both ways
// of starting it make it the leader of a new group.
TEST_F(RunLimitsTest, TheProgramLeadsAProcessGroupOfItsOwn) {
    const struct {
        const char* name;
        EnvAdditions env;
    } cases[] = {{"spawned", {}}, {"forked", {{"PATH", "/usr/bin:/bin"}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string output, error;
        const std::string script = "read -r pid name state parent group rest < /proc/$$/stat; echo $$ $group";
        ASSERT_EQ(runProgram("sh", {"sh", "-c", script}, "", output, error, c.env), 0) << error;
        std::istringstream fields(output);
        pid_t pid = 0, group = 0;
        fields >> pid >> group;
        EXPECT_GT(pid, 0) << output;
        EXPECT_EQ(group, pid);
        EXPECT_NE(group, getpgrp());
    }
}

}  // namespace
