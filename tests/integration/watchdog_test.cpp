// The agent under a service manager's watchdog and with a metrics file: the
// test plays the manager (a notification socket, WATCHDOG_USEC and
// WATCHDOG_PID in the agent's environment) and reads what the agent sends.
// Utilities wait for marks the test makes, so a utility's run lasts exactly
// as long as the test needs it to.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "runtime/fd.h"
#include "tests/integration/live_agent.h"
#include "tests/soak/live_fixtures.h"
#include "tests/support/agent_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using kvatest::AgentRoot;

const std::string kTestOk = "Content-type: text/html\n\nOK";

// The agent started as a Type=notify service with a watchdog is started.
class ManagedAgent {
public:
    ManagedAgent(const AgentRoot& root, unsigned workers, long long watchdogUsec,
                 const std::vector<std::string>& extraArgs = {})
        : root_(root) {
        const std::string notifyPath = root.scratchDir() + "/notify";
        notify_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, notifyPath.c_str(), sizeof address.sun_path - 1);
        if (!notify_.valid() || ::bind(notify_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind the notification socket");
        }
        std::vector<std::string> args = {kvatest::agentBinary(), "--socket", root.socketPath(), "--basedir",
                                         root.baseDir(), "--no-daemon", "--workers", std::to_string(workers)};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (std::string& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1);
            setenv("WATCHDOG_USEC", std::to_string(watchdogUsec).c_str(), 1);
            setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
            if (chdir(root.path().c_str()) != 0) _exit(120);
            execv(argv[0], argv.data());
            _exit(121);
        }
        if (!waitForMessage("READY=1", 20000)) throw std::runtime_error("the agent never said READY=1");
    }

    ~ManagedAgent() {
        for (pid_t child : kvatest::childrenOf(pid_)) kill(child, SIGCONT);
        kill(pid_, SIGCONT);
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    pid_t pid() const { return pid_; }

    // The next message within timeoutMs; "" when none came.
    std::string nextMessage(int timeoutMs) {
        pollfd watched = {notify_.get(), POLLIN, 0};
        if (retryOnEintr([&] { return ::poll(&watched, 1, timeoutMs); }) <= 0) return std::string();
        char buffer[4096];
        const ssize_t got = ::recv(notify_.get(), buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
    }

    // Whether a message holding the line came within timeoutMs.
    bool waitForMessage(const std::string& line, int timeoutMs) {
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < until) {
            const std::string message = nextMessage(remainingMs(until));
            if (("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos) return true;
        }
        return false;
    }

    // Whether the watchdog went unfed for silenceMs on end, within timeoutMs.
    bool watchdogFallsSilent(int silenceMs, int timeoutMs) {
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        Clock::time_point lastPing = Clock::now();
        while (Clock::now() < until) {
            const std::string message = nextMessage(std::min(silenceMs, remainingMs(until)));
            if (message.find("WATCHDOG=1") != std::string::npos) lastPing = Clock::now();
            if (Clock::now() - lastPing >= std::chrono::milliseconds(silenceMs)) return true;
        }
        return false;
    }

private:
    static int remainingMs(Clock::time_point until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(left);
    }

    const AgentRoot& root_;
    FileDescriptor notify_;
    pid_t pid_ = -1;
};

kvatest::FcgiReply post(const AgentRoot& root, const std::string& query) {
    return kvatest::fcgiRequest(root.socketPath(), kvatest::requestParams("POST", query));
}

class Watchdog : public ::testing::Test {
protected:
    AgentRoot root;
};

// The watchdog tells of the loop that owns the connections: a serving
// process that stops while it holds a request never starves it. That
// process is ended once it has shown no sign of life for the stall bound
// (with a second of watchdog, its floor of 10 s), its client's connection
// closes, another process takes its place and the service goes on.
TEST_F(Watchdog, AServingProcessStuckWithARequestIsEndedAndReplacedWhileTheWatchdogIsFed) {
    const kvaint::MarksDir marks(root);
    const kvalive::ScopedUtility hold("hold", std::string(kvaint::kWaitForFunction) +
                                                  "echo $$ > \"$1/pid\"\n"
                                                  "wait_for \"$1/go\" || exit 9\n");
    ManagedAgent agent(root, 2, 1000000);
    auto stuck = kvaint::execInBackground(root.socketPath(), "stuck", hold.name(), {marks.path()});
    ASSERT_TRUE(marks.waitFor("pid"));
    std::string text;
    ASSERT_TRUE(kvatest::eventually([&] {
        text = marks.read("pid");
        return !text.empty() && text.back() == '\n';
    }));
    const pid_t server = kvatest::parentOf(static_cast<pid_t>(std::stol(text)));
    ASSERT_NE(server, agent.pid());

    ASSERT_EQ(kill(server, SIGSTOP), 0);
    // Fed while the process is stuck, and after.
    EXPECT_TRUE(agent.waitForMessage("WATCHDOG=1", 20000));
    EXPECT_TRUE(kvatest::eventually([&] { return kvatest::processGone(server); }, 60000)) << "never ended";
    EXPECT_FALSE(kvaint::replyOf(stuck).ended);
    EXPECT_TRUE(kvatest::eventually([&] { return kvatest::childrenOf(agent.pid()).size() == 2; }, 60000));
    EXPECT_TRUE(agent.waitForMessage("WATCHDOG=1", 20000));
    EXPECT_EQ(post(root, "transactionId=w1&action=test").out, kTestOk);
    const std::string log = root.readLog();
    EXPECT_NE(log.find("Serving process " + std::to_string(server) + " showed no progress"), std::string::npos) << log;
    marks.create("go");
}

// A long utility keeps the watchdog fed (the intake's loop feeds it, and
// the utility's run is a sign of life of its serving process); the utility
// sees none of the watchdog's variables.
TEST_F(Watchdog, ALongUtilityKeepsItFedAndNeverSeesItsVariables) {
    kvaint::MarksDir marks(root);
    kvalive::ScopedUtility waiter{"watchdog-waiter", std::string(kvaint::kWaitForFunction) +
                                                         ": > \"$1/begun\"\n"
                                                         "wait_for \"$1/go\" || exit 9\n"
                                                         "env | grep '^WATCHDOG_' ; echo done\n"};
    ManagedAgent agent(root, 1, 1000000);
    auto pending = kvaint::execInBackground(root.socketPath(), "w2", waiter.name(), {marks.path()});
    ASSERT_TRUE(marks.waitFor("begun"));
    // Pings after the utility began, while it still waits for the test.
    int pings = 0;
    for (int wanted = 0; wanted < 3; ++wanted) pings += agent.waitForMessage("WATCHDOG=1", 20000) ? 1 : 0;
    marks.create("go");
    const kvaint::ExecResult result = kvaint::onlyResult(kvaint::replyOf(pending));
    EXPECT_EQ(pings, 3);
    EXPECT_EQ(result.code, 0) << result.error;
    EXPECT_EQ(result.output, "done\n");
}

class MetricsFile : public ::testing::Test {
protected:
    AgentRoot root;
};

// The last writing comes at the stop, so the file counts every request.
TEST_F(MetricsFile, CountsEveryRequestOnceTheAgentHasStopped) {
    // The agent writes as its service account, into a directory of that account.
    const kvaint::MarksDir directory(root);
    for (unsigned workers : {1u, 3u}) {
        const std::string path = directory.mark("metrics-" + std::to_string(workers) + ".prom");
        kvatest::AgentProcess agent(root, kvatest::AgentMode::Foreground,
                                    {"--workers", std::to_string(workers), "--metrics-file", path});
        for (int request = 0; request < 3; ++request) {
            EXPECT_EQ(agent.post("transactionId=m" + std::to_string(request) + "&action=test").out, kTestOk);
        }
        kvatest::FcgiParams wrongMethod = kvatest::requestParams("GET", "transactionId=m9&action=test");
        agent.request(wrongMethod);
        agent.stop();
        const std::string text = kvalive::readFileText(path);
        EXPECT_NE(text.find("\nkva_agent_requests_total{action=\"test\",outcome=\"answered\"} 3\n"),
                  std::string::npos)
            << workers << " processes:\n" << text;
        EXPECT_NE(text.find("\nkva_agent_refusals_total{reason=\"method\"} 1\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nkva_agent_requests_in_flight 0\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nkva_agent_request_duration_seconds_count 4\n"), std::string::npos) << text;
    }
}

}  // namespace
