// Reloading the live agent: `agent.cgi ... --reload PID`, run as a service
// manager runs it, starts a new agent (a copy of the binary at another path)
// on the same socket, which serves at once, while the agent it replaces
// finishes the requests it holds, its utility running past its own stop
// timeout, and then exits. Every way a reload fails or is cut short ends in
// a defined state: a failed one leaves the running agent as it was; a stop
// ends every agent; a killed process loses only what it held.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/fd.h"
#include "service/reload_link.h"
#include "tests/integration/live_agent.h"
#include "tests/integration/restart_support.h"
#include "tests/soak/live_fixtures.h"
#include "tests/support/agent_process.h"

namespace {

using kvaint::execInBackground;
using kvaint::exitCode;
using kvaint::onlyResult;
using kvaint::replyOf;
using kvatest::AgentMode;
using kvatest::AgentProcess;
using kvatest::AgentRoot;
using kvatest::eventually;

const std::string kTestOk = "Content-type: text/html\n\nOK";


struct CommandRun {
    int status = -1;
    std::string err;
};

// Runs binary with args in dir until it ends, its standard output and error
// in a file: the new agent it starts inherits them and outlives it.
CommandRun runCommand(const std::string& binary, const std::vector<std::string>& args, const std::string& dir,
                      const std::string& errPath, const std::string& notifySocket = "") {
    const pid_t child = fork();
    if (child == 0) {
        if (!notifySocket.empty()) setenv("NOTIFY_SOCKET", notifySocket.c_str(), 1);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (err < 0 || dup2(err, STDERR_FILENO) < 0 || dup2(err, STDOUT_FILENO) < 0 || chdir(dir.c_str()) != 0) {
            _exit(127);
        }
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    CommandRun run;
    if (child < 0) return run;
    const bool ended = eventually(
        [&] { return waitpid(child, &run.status, WNOHANG) == child; }, 120000);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &run.status, 0);
    }
    run.err = kvalive::readFileText(errPath);
    return run;
}

// The pid a line that begins with prefix names right after it; -1 for none.
pid_t pidAfter(const std::string& text, const std::string& prefix) {
    const std::size_t at = text.find(prefix);
    if (at == std::string::npos) return -1;
    return static_cast<pid_t>(std::atol(text.c_str() + at + prefix.size()));
}

int linesBeginningWith(const std::string& text, const std::string& prefix) {
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
}

std::string executableOf(pid_t pid) {
    char path[PATH_MAX] = {};
    const ssize_t size = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path - 1);
    return size > 0 ? std::string(path, static_cast<std::size_t>(size)) : std::string();
}

bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// A new agent that a reload started: this test is its subreaper, so it is
// ended and reaped when the object goes.
class StartedAgent {
public:
    explicit StartedAgent(pid_t pid) : pid_(pid) {}
    StartedAgent(const StartedAgent&) = delete;
    StartedAgent& operator=(const StartedAgent&) = delete;
    ~StartedAgent() {
        if (pid_ <= 0 || reaped_) return;
        kill(pid_, SIGTERM);
        if (waitForExit(60000) < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Its wait status once it ended within timeoutMs; -1 otherwise.
    int waitForExit(int timeoutMs) {
        if (reaped_) return status_;
        if (!eventually([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, timeoutMs)) return -1;
        reaped_ = true;
        return status_;
    }

private:
    pid_t pid_;
    int status_ = -1;
    bool reaped_ = false;
};

class Reload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // The new binary: a copy at another path, so that what runs which
        // binary can be told apart.
        newBinary = root.scratchDir() + "/agent-next.cgi";
        std::ifstream from(kvatest::agentBinary(), std::ios::binary);
        std::ofstream to(newBinary, std::ios::binary);
        to << from.rdbuf();
        to.close();
        ASSERT_EQ(chmod(newBinary.c_str(), 0755), 0);
    }
    void TearDown() override {
        if (!marks.has("go")) marks.create("go");
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    // The agent's options, with --socket and --basedir as extra gives them
    // when it does.
    std::vector<std::string> agentArgs(const std::vector<std::string>& extra) const {
        std::vector<std::string> args{"--no-daemon", "--workers", "2", "--stop-timeout", "2"};
        for (const char* name : {"--socket", "--basedir"}) {
            if (std::find(extra.begin(), extra.end(), name) != extra.end()) continue;
            args.push_back(name);
            args.push_back(name == std::string("--socket") ? root.socketPath() : root.baseDir());
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    CommandRun reload(pid_t running, const std::vector<std::string>& extra = {},
                      const std::string& notifySocket = "") {
        std::vector<std::string> args = agentArgs(extra);
        args.push_back("--reload");
        args.push_back(std::to_string(running));
        return runCommand(newBinary, args, root.path(), root.scratchDir() + "/reload-" + std::to_string(++runs) + ".err",
                          notifySocket);
    }

    // Reloads running and returns the new agent; a failed reload fails the
    // test.
    std::unique_ptr<StartedAgent> reloadTo(pid_t running, const std::string& notifySocket = "") {
        const CommandRun run = reload(running, {}, notifySocket);
        EXPECT_EQ(exitCode(run.status), 0) << run.err;
        const pid_t next = pidAfter(run.err, "Reloaded: agent ");
        EXPECT_GT(next, 0) << run.err;
        EXPECT_NE(run.err.find("serves in place of agent " + std::to_string(running)), std::string::npos) << run.err;
        // The reload returns once the new agent serves; the old one hands
        // over as soon as it has heard so.
        const std::string handedOver = "Reload: agent " + std::to_string(next) + " serves; agent " +
                                       std::to_string(running) + " finishes";
        EXPECT_TRUE(eventually([&] { return root.readLog().find(handedOver) != std::string::npos; })) << root.readLog();
        return std::make_unique<StartedAgent>(next);
    }

    kvatest::FcgiReply test(const std::string& id) const {
        return kvatest::fcgiRequest(root.socketPath(),
                                    kvatest::requestParams("POST", "transactionId=" + id + "&action=test"));
    }

    AgentRoot root;
    kvaint::MarksDir marks{root};
    kvalive::ScopedUtility waiter{"waiter", kvaint::kWaiterBody};
    kvalive::ScopedUtility quick{"quick", "echo quick\n"};
    std::string newBinary;
    int runs = 0;
};

TEST_F(Reload, TheNewAgentServesAtOnceWhileTheOldOneFinishesItsRequestPastTheStopTimeout) {
    AgentProcess old(root, AgentMode::Foreground, {"--workers", "2", "--stop-timeout", "2"});
    auto pending = execInBackground(root.socketPath(), "long", waiter.name(), {marks.path()});
    ASSERT_TRUE(marks.waitFor("pid"));
    const std::vector<pid_t> oldProcesses = kvalive::childrenOf(old.pid());

    auto next = reloadTo(old.pid());
    ASSERT_GT(next->pid(), 0);
    EXPECT_EQ(executableOf(next->pid()), newBinary);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(test("during-" + std::to_string(i)).out, kTestOk) << i;
    // Well past the old agent's stop timeout, which bounds a stop only.
    auto sameTransaction = execInBackground(root.socketPath(), "long", quick.name(), {});
    ASSERT_TRUE(eventually([&] { return kvaint::waitsForTransaction(root, next->pid(), "long"); }));
    sleep(3);
    EXPECT_TRUE(old.running());
    EXPECT_EQ(sameTransaction.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "a request of a transaction the old agent holds waits for it";

    marks.create("go");
    const kvaint::ExecResult result = onlyResult(replyOf(pending));
    EXPECT_EQ(result.code, 0) << result.error;
    EXPECT_EQ(result.output, "finished\n");
    const kvaint::ExecResult after = onlyResult(replyOf(sameTransaction));
    EXPECT_EQ(after.code, 0) << after.error;
    EXPECT_EQ(after.output, "quick\n");

    EXPECT_EQ(exitCode(old.waitForExit(60000)), 0);
    for (const pid_t process : oldProcesses) EXPECT_TRUE(eventually([&] { return gone(process); })) << process;
    // The old agent may still have taken one of the first requests after
    // the new one served: it finished that one too.
    const std::string log = root.readLog();
    const std::string oldPid = std::to_string(old.pid());
    std::smatch began;
    std::smatch ended;
    ASSERT_TRUE(std::regex_search(log, began,
                                  std::regex("Reload: agent " + std::to_string(next->pid()) + " serves; agent " +
                                             oldPid + " finishes ([0-9]+) requests in 2 processes")))
        << log;
    ASSERT_TRUE(std::regex_search(
        log, ended, std::regex("Reload: the previous agent " + oldPid + " has ended; its 2 processes finished ([0-9]+) requests")))
        << log;
    EXPECT_EQ(began[1].str(), ended[1].str());
    EXPECT_GE(std::stoi(began[1].str()), 1);

    EXPECT_EQ(test("after").out, kTestOk);
    ASSERT_EQ(kill(next->pid(), SIGTERM), 0);
    EXPECT_EQ(exitCode(next->waitForExit(60000)), 0);
    struct stat info {};
    EXPECT_NE(lstat(root.socketPath().c_str(), &info), 0) << "the new agent removes the socket file it took over";
}

struct FailedReload {
    const char* name;
    std::vector<std::string> extra;
    std::string said;
};

TEST_F(Reload, AFailedReloadSaysWhyInOneLineAndLeavesTheRunningAgentServing) {
    AgentProcess old(root, AgentMode::Foreground, {"--workers", "2"});
    const std::string otherName = root.scratchDir() + "/run/other.sock";
    ASSERT_EQ(link(root.socketPath().c_str(), otherName.c_str()), 0) << std::strerror(errno);
    const std::string self = std::to_string(getpid());
    const std::vector<FailedReload> cases = {
        {"a misspelt option", {"--comand-timeout", "5"}, "ERROR: unrecognised option '--comand-timeout'"},
        {"a new agent that cannot start", {"--basedir", "/nonexistent"},
         "ERROR: The reload failed: the new agent exited with status 0 before it served; agent "},
        {"another path to the same socket", {"--socket", otherName},
         "ERROR: The reload failed: agent " + std::to_string(old.pid()) + " refused: a reload cannot change the socket"},
        {"a path that is no socket", {"--socket", root.baseDir()}, "is not a socket"},
    };
    for (const FailedReload& failed : cases) {
        const CommandRun run = reload(old.pid(), failed.extra);
        EXPECT_EQ(exitCode(run.status), 1) << failed.name << ": " << run.err;
        EXPECT_NE(run.err.find(failed.said), std::string::npos) << failed.name << ": " << run.err;
        EXPECT_EQ(linesBeginningWith(run.err, "ERROR: "), 1) << failed.name << ": " << run.err;
        EXPECT_EQ(test(std::string("after-") + failed.name[0]).out, kTestOk) << failed.name;
    }
    // A pid that is not the agent's: nothing listens for a reload under it.
    const CommandRun run = reload(getpid());
    EXPECT_EQ(exitCode(run.status), 1) << run.err;
    EXPECT_NE(run.err.find("no agent " + self + " serves on that socket"), std::string::npos) << run.err;

    EXPECT_TRUE(old.running());
    EXPECT_EQ(root.readLog().find("Reload: agent"), std::string::npos) << root.readLog();
    const std::vector<pid_t> children = kvalive::childrenOf(getpid());
    EXPECT_EQ(children, std::vector<pid_t>{old.pid()}) << "no new agent left behind, only the running one";
    unlink(otherName.c_str());
}

// A reload of the new agent while the old one still finishes passes the old
// one on; the old one can no longer be reloaded; a stop of the newest ends
// them all within the stop timeout, the old one's utility included.
TEST_F(Reload, AReloadDuringAReloadAndAStopAfterItEndInADefinedState) {
    AgentProcess old(root, AgentMode::Foreground, {"--workers", "2", "--stop-timeout", "2"});
    auto pending = execInBackground(root.socketPath(), "long", waiter.name(), {marks.path()});
    ASSERT_TRUE(marks.waitFor("pid"));
    auto middle = reloadTo(old.pid());
    auto newest = reloadTo(middle->pid());
    ASSERT_GT(newest->pid(), 0);
    EXPECT_EQ(exitCode(middle->waitForExit(60000)), 0) << "the middle agent held nothing and ends at once";
    EXPECT_TRUE(old.running());

    const CommandRun again = reload(old.pid());
    EXPECT_EQ(exitCode(again.status), 1) << again.err;
    EXPECT_NE(again.err.find("no agent " + std::to_string(old.pid()) + " serves on that socket"), std::string::npos)
        << again.err;
    EXPECT_EQ(test("served").out, kTestOk);

    ASSERT_EQ(kill(newest->pid(), SIGTERM), 0);
    EXPECT_EQ(exitCode(newest->waitForExit(60000)), 0);
    EXPECT_EQ(exitCode(old.waitForExit(60000)), 0);
    const kvatest::FcgiReply reply = replyOf(pending);
    EXPECT_NE(reply.out.find("Timer expired"), std::string::npos) << "ended by the stop and answered: " << reply.out;
}

// A serving process of the old agent killed while it finishes loses its
// request and is not replaced; a crash of the new agent leaves the old one
// to finish its request whole.
TEST_F(Reload, AKilledOldServingProcessOrACrashedNewAgentLoseOnlyWhatTheyHeld) {
    {
        AgentProcess old(root, AgentMode::Foreground, {"--workers", "2"});
        auto pending = execInBackground(root.socketPath(), "killed", waiter.name(), {marks.path()});
        ASSERT_TRUE(marks.waitFor("pid"));
        auto next = reloadTo(old.pid());
        const pid_t utility = static_cast<pid_t>(std::stol(marks.read("pid")));
        const pid_t server = kvatest::parentOf(utility);
        ASSERT_GT(server, 0);
        ASSERT_EQ(kill(server, SIGKILL), 0);
        EXPECT_TRUE(replyOf(pending).out.empty());
        EXPECT_EQ(exitCode(old.waitForExit(60000)), 0);
        EXPECT_NE(root.readLog().find("Serving process " + std::to_string(server) +
                                      " was ended by signal 9 after the reload while serving a request"),
                  std::string::npos)
            << root.readLog();
        EXPECT_EQ(test("after-kill").out, kTestOk);
    }
    std::remove(marks.mark("pid").c_str());
    {
        AgentProcess old(root, AgentMode::Foreground, {"--workers", "2"});
        auto pending = execInBackground(root.socketPath(), "crash", waiter.name(), {marks.path()});
        ASSERT_TRUE(marks.waitFor("pid"));
        auto next = reloadTo(old.pid());
        ASSERT_EQ(kill(next->pid(), SIGKILL), 0);
        EXPECT_NE(next->waitForExit(60000), -1);
        marks.create("go");
        const kvaint::ExecResult result = onlyResult(replyOf(pending));
        EXPECT_EQ(result.code, 0) << result.error;
        EXPECT_EQ(result.output, "finished\n");
        EXPECT_EQ(exitCode(old.waitForExit(60000)), 0);
    }
}

}  // namespace

namespace {

// The link as a new agent sees it, spoken by the test: one successor at a
// time, root only, and a stop of the running agent before its hand-over is
// passed on to the agent in the making.
TEST_F(Reload, TheRunningAgentTakesOneRootSuccessorAndPassesItsStopOn) {
    AgentProcess old(root, AgentMode::Foreground, {"--workers", "1"});
    // Answered: the agent's loop runs, and with it its control socket.
    ASSERT_EQ(test("ready").out, kTestOk);
    struct stat socketFile {};
    ASSERT_EQ(stat(root.socketPath().c_str(), &socketFile), 0);
    const auto connect = [&] { return connectToAgent(socketFile.st_dev, socketFile.st_ino, old.pid()); };

    const pid_t stranger = fork();
    if (stranger == 0) {
        // Anyone but root is turned away before a word is read.
        const kvatest::ServiceAccount account = kvatest::ensureServiceAccount();
        if (setgid(account.gid) != 0 || setuid(account.uid) != 0) _exit(2);
        // Turned away: the link closes (or is reset while it is being set
        // up); never a message, least of all the socket.
        try {
            FileDescriptor link = connect();
            (void)sendReload(link.get(), ReloadMessage::Kind::TakeOver, {}, root.socketPath());
            _exit(awaitReload(link.get(), 20000).kind == ReloadMessage::Kind::Closed ? 0 : 1);
        } catch (const std::exception& error) {
            _exit(std::string(error.what()).find("Connection reset") != std::string::npos ? 0 : 3);
        }
    }
    int strangerStatus = 0;
    ASSERT_EQ(waitpid(stranger, &strangerStatus, 0), stranger);
    EXPECT_EQ(exitCode(strangerStatus), 0);

    FileDescriptor first = connect();
    ASSERT_TRUE(sendReload(first.get(), ReloadMessage::Kind::TakeOver, {}, root.socketPath()));
    ReloadMessage granted = awaitReload(first.get(), 20000);
    ASSERT_EQ(granted.kind, ReloadMessage::Kind::Granted);
    int listening = 0;
    socklen_t size = sizeof listening;
    ASSERT_EQ(getsockopt(granted.descriptor.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size), 0);
    EXPECT_EQ(listening, 1);
    EXPECT_EQ(granted.numbers[3], static_cast<std::uint64_t>(old.pid()));

    // Turned away as it comes, before it has said a word.
    FileDescriptor second = connect();
    const ReloadMessage refused = awaitReload(second.get(), 20000);
    EXPECT_EQ(refused.kind, ReloadMessage::Kind::Refused);
    EXPECT_EQ(refused.text, "another reload is under way");
    EXPECT_EQ(test("still-served").out, kTestOk);

    ASSERT_EQ(kill(old.pid(), SIGTERM), 0);
    EXPECT_EQ(awaitReload(first.get(), 20000).kind, ReloadMessage::Kind::Stop);
    EXPECT_EQ(exitCode(old.waitForExit(60000)), 0);
}

}  // namespace

namespace {

// As a service manager runs it: the socket held across agents (the holder
// stands in for systemd's socket unit and notification socket), requests
// coming all the time, directly and through nginx, and a utility in flight.
// Nothing is lost, the utility's answer is whole, the command names the new
// agent as the main process, whose status shows the old one finishing, and
// the old one never says that the service stops.
TEST_F(Reload, UnderLoadOnAHeldSocketNothingIsLostAndTheServiceManagerSeesTheNewAgent) {
    constexpr int kRate = 50;
    constexpr int kDeadlineMs = 120000;
    const std::string errors = root.scratchDir() + "/load.err";
    kvarestart::NginxFront nginx(root.scratchDir(), root.socketPath());
    kvarestart::SocketHolder holder(root.socketPath(), "www-data", "www-data", "660", 4096,
                                    root.scratchDir() + "/holder.err");
    const pid_t old = holder.start({kvatest::agentBinary(), "--socket", root.socketPath(), "--basedir",
                                    root.baseDir(), "--no-daemon", "--workers", "2", "--stop-timeout", "2"});
    kvarestart::OpenLoopLoad fastCgi({"--unix", root.socketPath()}, kRate, kDeadlineMs, errors);
    kvarestart::OpenLoopLoad http({"--http", std::to_string(nginx.port())}, kRate, kDeadlineMs, errors);
    auto pending = execInBackground(root.socketPath(), "long", waiter.name(), {marks.path()});
    ASSERT_TRUE(marks.waitFor("pid"));

    auto next = reloadTo(old, root.socketPath() + ".notify");
    ASSERT_GT(next->pid(), 0);
    const std::uint64_t sentAtReload = fastCgi.sent() + http.sent();
    ASSERT_TRUE(eventually([&] { return fastCgi.sent() + http.sent() >= sentAtReload + 50; }));
    const std::string previous = "previous agent: ";
    ASSERT_TRUE(eventually([&] {
        for (const std::string& message : holder.notifications()) {
            if (message.rfind(std::to_string(next->pid()) + " ", 0) == 0 && message.find(previous) != std::string::npos &&
                message.find("finishing 1 requests") != std::string::npos) {
                return true;
            }
        }
        return false;
    })) << "the new agent's status shows the old one finishing";

    marks.create("go");
    const kvaint::ExecResult result = onlyResult(replyOf(pending));
    EXPECT_EQ(result.code, 0) << result.error;
    EXPECT_EQ(result.output, "finished\n");
    EXPECT_EQ(exitCode(holder.stop()), 0) << "the old agent ends by itself once it has finished";
    const std::uint64_t sentAfter = fastCgi.sent() + http.sent();
    ASSERT_TRUE(eventually([&] { return fastCgi.sent() + http.sent() >= sentAfter + 50; }));

    const kvarestart::LoadSummary direct = fastCgi.finish();
    const kvarestart::LoadSummary front = http.finish();
    std::cout << "reload, FastCGI: sent " << direct.sent << ", failed " << direct.failed << ", longest "
              << direct.longestMs << " ms; nginx: sent " << front.sent << ", failed " << front.failed << ", longest "
              << front.longestMs << " ms" << std::endl;
    EXPECT_EQ(direct.failed, 0u);
    EXPECT_EQ(direct.answered, direct.sent);
    EXPECT_EQ(front.failed, 0u);
    EXPECT_EQ(front.answered, front.sent);

    bool named = false;
    for (const std::string& message : holder.notifications()) {
        named = named || message.find(" MAINPID=" + std::to_string(next->pid())) != std::string::npos;
        EXPECT_FALSE(message.rfind(std::to_string(old) + " ", 0) == 0 && message.find("STOPPING=1") != std::string::npos)
            << message;
    }
    EXPECT_TRUE(named) << "the reload command names the new agent as the service's main process";
    ASSERT_EQ(kill(next->pid(), SIGTERM), 0);
    EXPECT_EQ(exitCode(next->waitForExit(60000)), 0);
    EXPECT_EQ(holder.quit(), 0);
}

}  // namespace
