// Stopping the agent (SIGTERM, SIGINT) with a request in flight, with one
// serving process and with several, and the run limits seen through the live
// agent: a utility that outlives its time is ended with everything it
// started, and with the defaults nothing is ever ended.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/integration/live_agent.h"
#include "tests/soak/live_fixtures.h"
#include "tests/support/agent_process.h"

namespace {

using kvaint::execInBackground;
using kvaint::execNow;
using kvaint::exitCode;
using kvaint::onlyResult;
using kvaint::replyOf;
using kvatest::AgentMode;
using kvatest::AgentProcess;
using kvatest::AgentRoot;
using kvatest::eventually;

// The full reply the agent gives to action=test: a header block, a blank line, then the body OK.
const std::string kTestOk = "Content-type: text/html\n\nOK";
// Only a prefix of the error is compared (rfind at position 0), so any detail the agent appends
// after it does not matter.
const std::string kTimerExpired = "A fatal error has occured: Timer expired";
const std::string kMessageTooLong = "A fatal error has occured: Message too long";


// stubborn MARKS: notes its pid, then sleeps with a background child that
// holds its output, both far longer than any test.
const std::string kStubbornBody =
    "echo $$ > \"$1/pid\"\n"
    "( sleep 3600; echo late ) &\n"
    "sleep 3600\n"
    "echo never\n";

// lstat does not follow links, so a dangling symlink counts as present, and so does the socket.
bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// VmHWM in /proc/PID/status is the peak resident set in kB. For example, "VmHWM:\t  5120 kB" gives
// 5120, because stol skips the leading blanks and stops at " kB". The result is -1 when the line
// is absent.
long peakResidentKiB(pid_t pid) {
    std::istringstream status(kvalive::readFileText("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// One row of the setups each stop test loops over: the worker count and the signal sent to the
// agent.
struct StopCase {
    const char* name;
    unsigned workers;
    int signal;
};

// SIGINT is covered with one serving process only. Several processes are tried with SIGTERM.
const StopCase kSetups[] = {
    {"one process, SIGTERM", 1, SIGTERM},
    {"one process, SIGINT", 1, SIGINT},
    {"three processes, SIGTERM", 3, SIGTERM},
};

class Stop : public ::testing::Test {
protected:
    // The arguments are "--workers N" followed by the extras, and the agent is started as a daemon
    // in the fixture's root.
    std::unique_ptr<AgentProcess> start(unsigned workers, const std::vector<std::string>& extra) {
        std::vector<std::string> args{"--workers", std::to_string(workers)};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<AgentProcess>(root, AgentMode::Daemon, args);
    }

    // The pid the utility noted, once it runs.
    pid_t utilityGroup() {
        // The file can exist before echo has finished writing into it. Waiting for the trailing
        // newline avoids parsing a partly written pid. -1 means the utility never started.
        if (!marks.waitFor("pid")) return -1;
        std::string text;
        eventually([&] {
            text = marks.read("pid");
            return !text.empty() && text.back() == '\n';
        });
        return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
    }

    // The agent took the stop: the supervisor has passed it on to the
    // process that runs the utility. (Idle serving processes stay until the
    // stop is over: a request that began before it may still come.)
    void waitUntilStopIsTaken(const AgentProcess& agent, pid_t utility, int signal) {
        // Even when SIGINT reached the supervisor, the serving process is expected to receive
        // SIGTERM. It is found as the utility's parent, and it must not be the supervisor itself.
        ASSERT_TRUE(eventually([&] { return kvatest::signalTaken(agent.pid(), signal); }));
        const pid_t server = kvatest::parentOf(utility);
        ASSERT_NE(server, agent.pid());
        ASSERT_TRUE(eventually([&] { return kvatest::signalTaken(server, SIGTERM); }));
    }

    // The utility's noted pid is passed as a process group, so the background sleep it started
    // must be gone too, not just the shell.
    void expectAllGone(AgentProcess& agent, pid_t group, const char* name) {
        EXPECT_EQ(exitCode(agent.waitForExit(60000)), 0) << name;
        EXPECT_FALSE(exists(root.socketPath())) << name;
        EXPECT_FALSE(exists(root.pidFilePath())) << name;
        EXPECT_TRUE(eventually([&] { return kvatest::processesInGroup(group).empty(); })) << name;
    }

    // Releases a waiter left blocked when an assertion ended the test early.
    void TearDown() override {
        if (!marks.has("go")) marks.create("go");
    }

    AgentRoot root;
    kvaint::MarksDir marks{root};
    kvalive::ScopedUtility waiter{"waiter", kvaint::kWaiterBody};
    kvalive::ScopedUtility stubborn{"stubborn", kStubbornBody};
};

TEST_F(Stop, RequestInFlightFinishesAndIsAnsweredThenTheAgentExits) {
    for (const StopCase& setup : kSetups) {
        // Each setup reuses the marks directory. A go left from the previous round would release
        // the waiter at once, and a stale pid would name a dead process.
        std::remove(marks.mark("go").c_str());
        std::remove(marks.mark("pid").c_str());
        // The long stop timeout means the stop waits for the request rather than cutting it off.
        auto agent = start(setup.workers, {"--stop-timeout", "600"});
        auto pending = execInBackground(root.socketPath(), "drain", waiter.name(), {marks.path()});
        const pid_t group = utilityGroup();
        ASSERT_GT(group, 0) << setup.name;

        ASSERT_EQ(kill(agent->pid(), setup.signal), 0);
        waitUntilStopIsTaken(*agent, group, setup.signal);
        // The stop was taken, yet the agent stays up while the request is still running.
        EXPECT_TRUE(agent->running()) << setup.name;
        marks.create("go");

        kvaint::ExecResult result = onlyResult(replyOf(pending));
        EXPECT_EQ(result.code, 0) << setup.name << ": " << result.error;
        EXPECT_EQ(result.output, "finished\n") << setup.name;
        expectAllGone(*agent, group, setup.name);
    }
}

// stubborn never finishes on its own. With a one second stop timeout it is ended with code 62, and
// nothing it printed reaches the answer. Its background child keeps the output open, so the whole
// group has to end.
TEST_F(Stop, UtilityThatOutlivesTheStopTimeoutIsEndedAndStillAnswered) {
    for (const StopCase& setup : kSetups) {
        std::remove(marks.mark("pid").c_str());
        auto agent = start(setup.workers, {"--stop-timeout", "1"});
        auto pending = execInBackground(root.socketPath(), "outlive", stubborn.name(), {marks.path()});
        const pid_t group = utilityGroup();
        ASSERT_GT(group, 0) << setup.name;

        ASSERT_EQ(kill(agent->pid(), setup.signal), 0);
        kvaint::ExecResult result = onlyResult(replyOf(pending));
        EXPECT_EQ(result.code, 62) << setup.name;
        EXPECT_EQ(result.error.rfind(kTimerExpired, 0), 0u) << setup.name << ": " << result.error;
        EXPECT_EQ(result.output, "") << setup.name;
        expectAllGone(*agent, group, setup.name);
    }
}

TEST_F(Stop, StopWhileIdleEndsEveryProcessAndRemovesTheFiles) {
    for (const StopCase& setup : kSetups) {
        auto agent = start(setup.workers, {});
        // The serving processes are listed before the signal, since they cannot be found from the
        // agent once it has exited.
        const std::vector<pid_t> servers = kvatest::childrenOf(agent->pid());
        ASSERT_EQ(agent->post("transactionId=idle&action=test").out, kTestOk);
        ASSERT_EQ(kill(agent->pid(), setup.signal), 0);
        EXPECT_EQ(exitCode(agent->waitForExit(60000)), 0) << setup.name;
        EXPECT_FALSE(exists(root.socketPath())) << setup.name;
        EXPECT_FALSE(exists(root.pidFilePath())) << setup.name;
        // Each serving process noted at the start must have ended, including idle ones.
        for (pid_t server : servers) EXPECT_TRUE(eventually([&] { return kvatest::processGone(server); }));
    }
}

TEST_F(Stop, SocketAndPidFileStayWhereTheServiceAccountMayNotRemoveThem) {
    // run/ made root's: after the switch the agent cannot unlink in it.
    const std::string run = root.scratchDir() + "/run";
    // Handing run/ to root (uid 0, gid 0) needs the test to run as root. After the agent switches
    // to its service account, it cannot unlink the socket or the pid file in that directory.
    ASSERT_EQ(chown(run.c_str(), 0, 0), 0);
    auto agent = start(1, {});
    ASSERT_EQ(kill(agent->pid(), SIGTERM), 0);
    EXPECT_EQ(exitCode(agent->waitForExit(60000)), 0);
    EXPECT_TRUE(exists(root.socketPath()));
    // The pid file holds the pid as bare digits, with no newline.
    EXPECT_EQ(kvalive::readFileText(root.pidFilePath()), std::to_string(agent->pid()));
    // The next start replaces the socket left behind.
    agent = start(1, {});
    EXPECT_EQ(agent->post("transactionId=next&action=test").out, kTestOk);
}

TEST_F(Stop, CommandTimeoutEndsAUtilityAndTheChildHoldingItsOutput) {
    // One and two serving processes. After each timeout the agent must still answer a test
    // request.
    for (unsigned workers : {1u, 2u}) {
        std::remove(marks.mark("pid").c_str());
        auto agent = start(workers, {"--command-timeout", "1"});
        auto pending = execInBackground(root.socketPath(), "slow", stubborn.name(), {marks.path()});
        const pid_t group = utilityGroup();
        ASSERT_GT(group, 0);
        kvaint::ExecResult result = onlyResult(replyOf(pending));
        EXPECT_EQ(result.code, 62) << workers;
        EXPECT_EQ(result.error.rfind(kTimerExpired, 0), 0u) << result.error;
        EXPECT_TRUE(eventually([&] { return kvatest::processesInGroup(group).empty(); })) << workers;
        EXPECT_EQ(agent->post("transactionId=after&action=test").out, kTestOk);
    }
}

TEST_F(Stop, MaxOutputEndsAFloodWithinBoundedMemory) {
    kvalive::ScopedUtility flood{"flood", "echo $$ > \"$1/pid\"\ntr '\\0' x < /dev/zero"};
    // A limit of 1048576 bytes is 1 MiB. The flood writes 'x' without end until it is stopped.
    auto agent = start(1, {"--max-output", "1048576"});
    // Warming up first keeps the memory of a first request out of the baseline.
    ASSERT_EQ(agent->post("transactionId=warm&action=test").out, kTestOk);
    const long before = peakResidentKiB(agent->pid());
    auto pending = execInBackground(root.socketPath(), "flood", flood.name(), {marks.path()});
    const pid_t group = utilityGroup();
    kvaint::ExecResult result = onlyResult(replyOf(pending));
    // Exceeding the output limit gives code 90 and Message too long. Whatever output is kept stays
    // within the limit.
    EXPECT_EQ(result.code, 90);
    EXPECT_EQ(result.error.rfind(kMessageTooLong, 0), 0u) << result.error.substr(0, 200);
    EXPECT_LE(result.output.size(), 1048576u);
    EXPECT_TRUE(eventually([&] { return kvatest::processesInGroup(group).empty(); }));
    // An unbounded flood would reach gigabytes; the answer itself needs a few
    // copies of the limit.
    EXPECT_LT(peakResidentKiB(agent->pid()) - before, 64 * 1024);
}

// pause prints "rested\n", which is 7 bytes, after 2 seconds. large prints 8000000 bytes. Neither
// may be ended, either with the defaults or with a 600 second timeout and a 100000000 byte output
// limit.
TEST_F(Stop, WithinTheLimitsOrWithoutAnyNothingIsEnded) {
    kvalive::ScopedUtility pause{"pause", "sleep 2; echo rested"};
    kvalive::ScopedUtility large{"large", "head -c 8000000 /dev/zero | tr '\\0' x"};
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string utility;
        std::size_t outputSize;
    };
    const std::vector<Case> cases = {
        {"a pause, defaults", {}, pause.name(), 7},
        {"8 MB, defaults", {}, large.name(), 8000000},
        {"a pause, limits far off", {"--command-timeout", "600", "--max-output", "100000000"}, pause.name(), 7},
        {"8 MB, limits far off", {"--command-timeout", "600", "--max-output", "100000000"}, large.name(), 8000000},
    };
    for (const Case& c : cases) {
        auto agent = start(1, c.options);
        // The utilities read no arguments, so none are passed.
        kvaint::ExecResult result = onlyResult(execNow(root.socketPath(), "calm", c.utility, {}));
        EXPECT_EQ(result.code, 0) << c.name << ": " << result.error.substr(0, 200);
        EXPECT_EQ(result.output.size(), c.outputSize) << c.name;
    }
}

}  // namespace
