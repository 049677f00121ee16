// Faults around the running agent: the web server hanging up while the agent
// writes, utilities killed by a signal or closing their input early, a full
// disk under a put, the agent out of descriptors, its log directory gone or
// unwritable, and the agent killed in the middle of a request. After each the
// agent answers the next request and has no child left.
//
// (A killed idle agent and a client leaving before a large error text are in
// tests/integration; they are not repeated here.)
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/soak/live_fixtures.h"
#include "tests/support/agent_process.h"

namespace {

namespace fs = std::filesystem;

using kvalive::execAnswer;
using kvatest::AgentProcess;
using kvatest::AgentRoot;
using kvatest::FcgiConnection;
using kvatest::FcgiReply;

const std::string kHeader = "Content-type: text/html\n\n";
const std::string kPrefix = "[AGENT][SYSTEM ERROR]: ";

std::string command(const std::string& cmd, const std::string& id, const std::string& extra = "") {
    return R"({"method": "exec", "params": {"cmd": ")" + cmd + R"(", "id": ")" + id + "\"" + extra + "}}";
}

std::string runnerFailure(const std::string& reason) {
    return "A fatal error has occured: " + reason + "\nThe program has put on stderr the following:\n";
}

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The pid a utility wrote with "echo $$ > file"; the file may be caught
// before the shell has written its line whole. 0 when none came.
pid_t pidFrom(const std::string& path) {
    for (int attempt = 0; attempt < 5000; ++attempt) {
        const std::string text = kvalive::readFileText(path);
        if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
        usleep(1000);
    }
    return 0;
}

// A request sent whole whose answer is read later, while the test does
// something to the agent or its utility in between.
class PendingRequest {
public:
    PendingRequest(const std::string& socketPath, const std::string& query, const std::string& body)
        : connection_(socketPath) {
        const bool sent = connection_.beginRequest() &&
                          connection_.sendParams(kvatest::requestParams("POST", query, body)) &&
                          connection_.sendStdin(body) && connection_.endStdin();
        if (!sent) throw std::runtime_error("the agent hung up on " + query);
    }
    FcgiConnection& connection() { return connection_; }
    FcgiReply reply() { return connection_.readReply(); }

private:
    FcgiConnection connection_;
};

// A tmpfs of the given size mounted over a directory, owned by the service
// account; unmounted (lazily, should something still use it) when the guard goes.
class ScopedTmpfs {
public:
    ScopedTmpfs(const std::string& path, const std::string& size) : path_(path) {
        const kvatest::ServiceAccount account = kvatest::ensureServiceAccount();
        const std::string options = "size=" + size + ",mode=0755,uid=" + std::to_string(account.uid) +
                                    ",gid=" + std::to_string(account.gid);
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
    ~ScopedTmpfs() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    std::string path_;
    bool mounted_ = false;
    std::string error_;
};

class Faults : public ::testing::Test {
protected:
    void SetUp() override { agent_ = std::make_unique<AgentProcess>(root_); }

    FcgiReply post(const std::string& query, const std::string& body = "") const { return agent_->post(query, body); }

    // Serving on, and no utility left behind by its serving process.
    void expectServingWithoutChildren() const {
        EXPECT_EQ(post("transactionId=alive&action=test").out, kHeader + "OK");
        ASSERT_TRUE(agent_->running());
        kvalive::waitUntilIdle(agent_->pid());
        const std::vector<pid_t> serving = kvalive::childrenOf(agent_->pid());
        EXPECT_EQ(serving.size(), 1u);
        for (pid_t process : serving) EXPECT_TRUE(kvalive::childrenOf(process).empty()) << process;
    }

    // The one serving process, which runs the utilities.
    pid_t servingProcess() const {
        const std::vector<pid_t> serving = kvalive::childrenOf(agent_->pid());
        return serving.size() == 1 ? serving.front() : -1;
    }

    std::string transactionPath(const std::string& id) const { return root_.tmpDir() + "/" + id; }

    AgentRoot root_;
    std::unique_ptr<AgentProcess> agent_;
};

TEST_F(Faults, WebServerHangingUpWhileTheAgentWritesAnExecAnswerDoesNotEndIt) {
    // Far more than the socket buffers hold: the agent is still writing the
    // answer when the connection goes.
    kvalive::ScopedUtility large("large", "head -c 8388608 /dev/zero | tr '\\0' x");
    const std::string body = "[" + command(large.name(), "big") + "]";
    {
        PendingRequest request(root_.socketPath(), "transactionId=hw1&action=exec", body);
        ASSERT_TRUE(request.connection().waitForReply(60000));
        request.connection().hangUp();
    }
    expectServingWithoutChildren();
    // The write failed quietly and the request still went to its end, but
    // the log does not claim an answer that never reached anybody.
    EXPECT_FALSE(contains(root_.readLog(), "JSON response sent")) << root_.readLog();
    EXPECT_FALSE(fs::exists(transactionPath("hw1")));
}

TEST_F(Faults, UtilityKilledByASignalEndsItsCommandWithMinusOne) {
    kvalive::ScopedUtility selfKilled("self-killed", "printf partial; kill -KILL $$");
    kvalive::ScopedUtility victim("victim", "echo $$ > victim.pid; exec sleep 60");
    kvalive::ScopedUtility never("never", "echo ran > never.ran");

    const std::string selfBody = "[" + command(selfKilled.name(), "s") + ", " + command(never.name(), "n") + "]";
    EXPECT_EQ(post("transactionId=sig1&action=exec", selfBody).out, execAnswer({{"partial", "", -1, "s"}}));

    const std::string victimBody = "[" + command(victim.name(), "v") + ", " + command(never.name(), "n") + "]";
    PendingRequest request(root_.socketPath(), "transactionId=sig2&action=exec", victimBody);
    const std::string pidFile = transactionPath("sig2") + "/victim.pid";
    ASSERT_TRUE(kvalive::waitForFile(pidFile));
    const pid_t pid = pidFrom(pidFile);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(request.reply().out, execAnswer({{"", "", -1, "v"}}));

    EXPECT_EQ(post("transactionId=sig3&action=exec", "[" + command(never.name(), "n") + "]").out,
              execAnswer({{"", "", 0, "n"}}));
    EXPECT_TRUE(contains(root_.readLog(), "[AGENT][sig2][INFO]: STATUS: FAILED, Exit code: -1\n"));
    expectServingWithoutChildren();
}

TEST_F(Faults, UtilityClosingItsInputEarlyFailsItsCommandWithBrokenPipe) {
    struct Case {
        const char* name;
        const char* script;
    };
    const Case cases[] = {
        {"closes its input at once", "exec 0<&-; sleep 0.2"},
        {"reads a little and leaves", "head -c 10 > /dev/null"},
    };
    kvalive::ScopedUtility never("never", "echo ran");
    // More than a pipe holds, so the agent is still writing when the input closes.
    const std::string input(1024 * 1024, 'i');
    for (const Case& c : cases) {
        kvalive::ScopedUtility closer("closer", c.script);
        const std::string body = "[" + command(closer.name(), "c", R"(, "input": ")" + input + "\"") + ", " +
                                 command(never.name(), "n") + "]";
        EXPECT_EQ(post("transactionId=pipe1&action=exec", body).out, execAnswer({{"", runnerFailure("Broken pipe"), 32, "c"}}))
            << c.name;
        EXPECT_TRUE(contains(root_.readLog(), "A fatal error with code 32 has occured. The error message is: Broken pipe\n"))
            << c.name;
        expectServingWithoutChildren();
    }
}

TEST_F(Faults, FullDiskDuringAPutFailsItAndTheRetrySucceedsOnceSpaceIsFreed) {
    ScopedTmpfs disk(root_.tmpDir(), "1m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    kvalive::ScopedFile wrapper(root_.internalDir() + "/agent_put_wrapper.sh", "#!/bin/sh\nexit 0\n", 0755);
    const std::string filler = root_.tmpDir() + "/filler";
    kvalive::writeFileText(filler, std::string(800 * 1024, 'f'));

    std::string body;
    for (int i = 0; i < 400 * 1024; ++i) body += static_cast<char>(i * 7 % 256);
    const auto put = [&] {
        return kvatest::fcgiRequest(root_.socketPath(),
                                    kvatest::requestParams("PUT", "transactionId=disk1&action=put&file=big.bin&tar=0", body),
                                    body, 10000);
    };
    EXPECT_EQ(put().out, kHeader + kPrefix + "Unable to write data to file: No space left on device");
    EXPECT_FALSE(fs::exists(transactionPath("disk1") + "/big.bin"));
    expectServingWithoutChildren();

    ASSERT_TRUE(fs::remove(filler));
    EXPECT_EQ(put().out, kHeader + "OK");
    EXPECT_EQ(kvalive::readFileText(transactionPath("disk1") + "/big.bin"), body);
}


TEST_F(Faults, AgentOutOfDescriptorsFailsTheCommandWithItsErrorAndServesTheNext) {
    if (kvatest::agentIsWrapped()) GTEST_SKIP() << "the wrapper keeps descriptors of its own at the top of the table";
    kvalive::ScopedUtility echo("echo", "echo hello");
    kvalive::ScopedFile wrapper(root_.internalDir() + "/agent_put_wrapper.sh", "#!/bin/sh\nexit 0\n", 0755);
    // The limit of a process of another account cannot be changed from here
    // (that takes CAP_SYS_RESOURCE), so the agent starts with it: room for the
    // start-up, then for a connection, the transaction's two descriptors (tmp
    // and its directory), the log file and one pipe, not for the runner's
    // three pipes. Descriptors are counted after a first request: the
    // listening socket is there before start-up has opened the log.
    ASSERT_EQ(post("transactionId=fd0&action=test").out, kHeader + "OK");
    kvalive::waitUntilIdle(agent_->pid());
    const rlim_t limit = kvalive::limitLeavingRoom(servingProcess(), 6);
    agent_->stop();
    {
        const std::string nofile = std::to_string(limit);
        kvalive::ScopedEnvironment prlimit("KVA_AGENT_WRAPPER", "prlimit --nofile=" + nofile + ":" + nofile);
        agent_ = std::make_unique<AgentProcess>(root_);
    }
    ASSERT_EQ(post("transactionId=fd0&action=test").out, kHeader + "OK");
    kvalive::waitUntilIdle(agent_->pid());
    const pid_t serving = servingProcess();
    kvalive::waitUntilIdle(serving);
    const int idleDescriptors = kvalive::openDescriptorCount(serving);

    const std::string body = "[" + command(echo.name(), "d") + "]";
    const std::string outOfDescriptors = execAnswer({{"", runnerFailure("Too many open files"), 24, "d"}});
    EXPECT_EQ(post("transactionId=fd1&action=exec", body).out, outOfDescriptors);
    EXPECT_EQ(post("transactionId=fd2&action=put&file=a.txt&tar=0", "abc").out,
              kHeader + kPrefix + "Unable to save file: utility 'agent_put_wrapper.sh' is failed. The reason: '" +
                  runnerFailure("Too many open files") + "'");
    EXPECT_EQ(post("transactionId=fd3&action=test").out, kHeader + "OK");
    EXPECT_EQ(post("transactionId=fd4&action=exec", body).out, outOfDescriptors);
    EXPECT_TRUE(contains(root_.readLog(), "A fatal error with code 24 has occured. The error message is: Too many open files\n"));

    // The failures gave back every descriptor they had taken.
    kvalive::waitUntilIdle(serving);
    EXPECT_EQ(kvalive::openDescriptorCount(serving), idleDescriptors);
    expectServingWithoutChildren();
}

TEST_F(Faults, LogDirectoryRemovedOrUnwritableLosesLinesButRequestsAreServed) {
    struct Case {
        const char* name;
        bool present;  // a root-owned logs directory in place of the agent's
        mode_t mode;
    };
    const Case cases[] = {{"removed", false, 0}, {"mode-000", true, 0000}, {"owned-by-root", true, 0755}};
    kvalive::ScopedUtility echo("echo", "echo hello");
    kvalive::ScopedFile wrapper(root_.internalDir() + "/agent_put_wrapper.sh", "#!/bin/sh\nexit 0\n", 0755);
    const kvatest::ServiceAccount account = kvatest::ensureServiceAccount();
    const std::string body = "[" + command(echo.name(), "l") + "]";
    ASSERT_EQ(post("transactionId=log0&action=test").out, kHeader + "OK");

    for (const Case& c : cases) {
        fs::remove_all(root_.logsDir());
        if (c.present) {
            ASSERT_EQ(mkdir(root_.logsDir().c_str(), c.mode), 0);
            ASSERT_EQ(chmod(root_.logsDir().c_str(), c.mode), 0);
        }
        EXPECT_EQ(post("transactionId=log1&action=test").out, kHeader + "OK") << c.name;
        EXPECT_EQ(post("transactionId=log2&action=exec", body).out, execAnswer({{"hello\n", "", 0, "l"}})) << c.name;
        EXPECT_EQ(post("transactionId=log3&action=Test").out, kHeader + kPrefix + "Unknown action: Test") << c.name;
        const std::string put = "transactionId=log4&action=put&tar=0&file=" + std::string(c.name);
        EXPECT_EQ(post(put, "abc").out, kHeader + "OK") << c.name;
        EXPECT_EQ(post("transactionId=log5&action", "abc").out, kHeader + kPrefix + "action is empty") << c.name;
        EXPECT_FALSE(fs::exists(root_.logPath())) << c.name;
        EXPECT_TRUE(agent_->running()) << c.name;

        // Once the directory is usable again, so is the log.
        fs::remove_all(root_.logsDir());
        ASSERT_EQ(mkdir(root_.logsDir().c_str(), 0755), 0);
        ASSERT_EQ(chown(root_.logsDir().c_str(), account.uid, account.gid), 0);
        EXPECT_EQ(post("transactionId=log6&action=test").out, kHeader + "OK") << c.name;
        EXPECT_TRUE(contains(root_.readLog(), "[AGENT][log6][DEBUG]: Transaction log6 clear\n")) << c.name;
    }
    expectServingWithoutChildren();
}

ino_t inodeOf(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) ? status.st_ino : 0;
}

// The supervisor killed: its serving process takes that as a stop, so the
// request in flight is still answered within the stop timeout (its
// utility, which outlives it, ended), and nothing is left running.
TEST_F(Faults, AgentKilledInTheMiddleOfARequestIsStartedAgainAndServes) {
    kvalive::ScopedUtility sleeper("sleeper", "echo $$ > sleeper.pid; exec sleep 60");
    agent_->stop();
    agent_ = std::make_unique<AgentProcess>(root_, kvatest::AgentMode::Foreground,
                                            std::vector<std::string>{"--stop-timeout", "1"});
    {
        PendingRequest request(root_.socketPath(), "transactionId=kill1&action=exec",
                               "[" + command(sleeper.name(), "z") + "]");
        const std::string pidFile = transactionPath("kill1") + "/sleeper.pid";
        ASSERT_TRUE(kvalive::waitForFile(pidFile));
        ASSERT_TRUE(kvatest::eventually([&] { return pidFrom(pidFile) > 0; }));
        const pid_t orphan = pidFrom(pidFile);
        const int status = agent_->stop(SIGKILL);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const FcgiReply reply = request.reply();
        EXPECT_TRUE(reply.ended);
        EXPECT_NE(reply.out.find("\"code\": 62"), std::string::npos) << reply.out;
        EXPECT_TRUE(kvatest::eventually([&] { return kvatest::processGone(orphan); }));
    }
    // The stale socket stays reachable through a second name, so that its
    // inode cannot be handed to the new one.
    const std::string staleName = root_.scratchDir() + "/stale.sock";
    ASSERT_EQ(link(root_.socketPath().c_str(), staleName.c_str()), 0) << "no socket left: " << std::strerror(errno);
    const ino_t stale = inodeOf(staleName);
    ASSERT_NE(stale, 0u);

    agent_ = std::make_unique<AgentProcess>(root_);
    EXPECT_NE(inodeOf(root_.socketPath()), 0u);
    EXPECT_NE(inodeOf(root_.socketPath()), stale);
    // The transaction the killed agent left behind is entered and cleared as usual.
    EXPECT_EQ(post("transactionId=kill1&action=test").out, kHeader + "OK");
    EXPECT_FALSE(fs::exists(transactionPath("kill1")));
    expectServingWithoutChildren();
}

}  // namespace
