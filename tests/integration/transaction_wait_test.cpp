// Requests that meet a transaction another request holds, through the live
// agent with several serving processes: a client that hangs up while its
// request waits, the lock timeout, a stop during the wait, and the mode of
// the running utility's directory; uploads cut short during the body; the
// exec body's limit. The utilities wait for marks the test makes, and the
// test goes on at the agent's own events (log lines, open files), never at
// the clock.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/fd.h"
#include "tests/integration/live_agent.h"
#include "tests/soak/live_fixtures.h"
#include "tests/support/agent_process.h"

namespace {

using kvaint::execInBackground;
using kvaint::execNow;
using kvaint::onlyResult;
using kvaint::replyOf;
using kvatest::AgentMode;
using kvatest::AgentProcess;
using kvatest::AgentRoot;
using kvatest::eventually;

const std::string kHeader = "Content-type: text/html\n\n";
const std::string kPrefix = "[AGENT][SYSTEM ERROR]: ";

// hold MARKS TAG: notes its start, waits for go-TAG.
const std::string kHoldBody = std::string(kvaint::kWaitForFunction) +
                              ": > \"$1/begun-$2\"\n"
                              "wait_for \"$1/go-$2\" || exit 9\n"
                              "echo \"done $2\"\n";

// close MARKS TAG DIR: closes its own directory DIR to everyone, waits for
// go-TAG, notes the mode DIR has then and opens it again.
const std::string kCloseBody = std::string(kvaint::kWaitForFunction) +
                               "chmod 000 \"$3\" || exit 8\n"
                               ": > \"$1/begun-$2\"\n"
                               "wait_for \"$1/go-$2\" || exit 9\n"
                               "stat -c %a \"$3\" > \"$1/mode-$2\"\n"
                               "chmod 700 \"$3\"\n"
                               "echo \"done $2\"\n";

// mark MARKS TAG: leaves ran-TAG behind.
const std::string kMarkBody = ": > \"$1/ran-$2\"\necho \"ran $2\"\n";

bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

bool startsWith(const std::string& text, const std::string& start) { return text.compare(0, start.size(), start) == 0; }

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Whether /proc/locks lists a granted flock on path's inode.
bool flockHeldOn(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    char identity[64];
    std::snprintf(identity, sizeof identity, "%02x:%02x:%lu", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long>(info.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, file;
        fields >> number >> kind >> mode >> access >> pid >> file;
        if (kind == "FLOCK" && file == identity) return true;
    }
    return false;
}

// The serving process (of the agent pid) with a descriptor whose path passes
// accepts; -1 when none has.
template <typename Accepts>
pid_t serverWithDescriptor(pid_t agent, Accepts accepts) {
    std::vector<pid_t> servers = kvatest::childrenOf(agent);
    servers.push_back(agent);
    for (pid_t server : servers) {
        const std::string fds = "/proc/" + std::to_string(server) + "/fd";
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(fds.c_str()), closedir);
        if (!dir) continue;
        while (const dirent* entry = readdir(dir.get())) {
            char target[4096];
            const ssize_t size = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target);
            if (size > 0 && accepts(std::string(target, static_cast<std::size_t>(size)))) return server;
        }
    }
    return -1;
}

// The serving process that has path itself open; -1 when none has.
pid_t serverWithOpen(pid_t agent, const std::string& path) {
    return serverWithDescriptor(agent, [&](const std::string& target) { return target == path; });
}

// The serving process (of the agent pid) that has a file open below
// directory; -1 when none has.
pid_t serverWithFileIn(pid_t agent, const std::string& directory) {
    return serverWithDescriptor(agent, [&](const std::string& target) { return startsWith(target, directory + "/"); });
}

class TransactionWait : public ::testing::Test {
protected:
    void startAgent(const std::vector<std::string>& extra, unsigned workers = 2) {
        std::vector<std::string> args{"--workers", std::to_string(workers)};
        args.insert(args.end(), extra.begin(), extra.end());
        agent = std::make_unique<AgentProcess>(root, AgentMode::Daemon, args);
        ASSERT_TRUE(eventually([&] { return kvatest::childrenOf(agent->pid()).size() == workers; }));
    }

    // The first request of id holds it with hold (or close) until go-a.
    std::future<kvatest::FcgiReply> holdTransaction(const std::string& id, bool closeDirectory = false) {
        auto pending = closeDirectory ? execInBackground(root.socketPath(), id, close.name(),
                                                         {marks.path(), "a", root.tmpDir() + "/" + id})
                                      : execInBackground(root.socketPath(), id, hold.name(), {marks.path(), "a"});
        EXPECT_TRUE(marks.waitFor("begun-a"));
        return pending;
    }

    bool logHas(const std::string& text) const { return root.readLog().find(text) != std::string::npos; }

    // The id's directory, made for the service account and locked by the
    // test process, which never lets go while the descriptor lives.
    FileDescriptor lockFromOutside(const std::string& id) const {
        const std::string directory = root.tmpDir() + "/" + id;
        const passwd* account = getpwnam("kvaadm");
        EXPECT_NE(account, nullptr);
        EXPECT_EQ(::mkdir(directory.c_str(), 0700), 0);
        EXPECT_EQ(::chown(directory.c_str(), account->pw_uid, account->pw_gid), 0);
        FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_TRUE(fd.valid());
        EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
        return fd;
    }

    void TearDown() override {
        if (!marks.has("go-a")) marks.create("go-a");
    }

    AgentRoot root;
    kvaint::MarksDir marks{root};
    kvalive::ScopedUtility hold{"hold", kHoldBody};
    kvalive::ScopedUtility close{"close", kCloseBody};
    kvalive::ScopedUtility mark{"mark", kMarkBody};
    std::unique_ptr<AgentProcess> agent;
};

TEST_F(TransactionWait, RequestWhoseClientHangsUpWhileWaitingIsDroppedAndNeverRuns) {
    startAgent({});
    auto first = holdTransaction("hangup");
    kvatest::FcgiConnection waiting(root.socketPath());
    const std::string body = kvaint::execBody(mark.name(), {marks.path(), "b"});
    ASSERT_TRUE(waiting.beginRequest() &&
                waiting.sendParams(kvatest::requestParams("POST", "transactionId=hangup&action=exec", body)) &&
                waiting.sendStdin(body) && waiting.endStdin());
    ASSERT_TRUE(eventually([&] { return kvaint::waitsForTransaction(root, agent->pid(), "hangup"); }));

    waiting.hangUp();
    EXPECT_TRUE(eventually(
        [&] { return logHas("[ERROR]: Transaction hangup was not started: the client closed the connection"); }))
        << root.readLog();
    marks.create("go-a");
    EXPECT_EQ(onlyResult(replyOf(first)).output, "done a\n");
    // The id runs the next request at once, and the dropped one never ran.
    EXPECT_EQ(onlyResult(execNow(root.socketPath(), "hangup", mark.name(), {marks.path(), "c"})).output, "ran c\n");
    EXPECT_FALSE(marks.has("ran-b"));
}

// A client that only shuts its sending side after a whole request still
// reads: its request waits on, runs once the holder is done and is answered.
// The unrelated request in between gives the waiting process time to look
// at the connection while the transaction is still held.
TEST_F(TransactionWait, RequestWhoseClientHalfClosesWhileWaitingRunsAndIsAnswered) {
    startAgent({}, 3);
    auto first = holdTransaction("halfclosed");
    kvatest::FcgiConnection waiting(root.socketPath());
    const std::string body = kvaint::execBody(mark.name(), {marks.path(), "b"});
    ASSERT_TRUE(waiting.beginRequest() &&
                waiting.sendParams(kvatest::requestParams("POST", "transactionId=halfclosed&action=exec", body)) &&
                waiting.sendStdin(body) && waiting.endStdin());
    ASSERT_TRUE(eventually([&] { return kvaint::waitsForTransaction(root, agent->pid(), "halfclosed"); }));

    waiting.shutDownSending();
    EXPECT_EQ(onlyResult(execNow(root.socketPath(), "other", mark.name(), {marks.path(), "c"})).output, "ran c\n")
        << root.readLog();
    marks.create("go-a");
    EXPECT_EQ(onlyResult(replyOf(first)).output, "done a\n");
    const kvatest::FcgiReply reply = waiting.readReply(60000);
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(onlyResult(reply).output, "ran b\n") << root.readLog();
    EXPECT_TRUE(marks.has("ran-b"));
    EXPECT_FALSE(logHas("Transaction halfclosed was not started")) << root.readLog();
}

// A request waiting for a held id takes tmp's turn for each attempt only,
// never through its pauses: kept through them, the turn would hold off every
// other id's request. Seen free many times in a row while the request waits:
// held through the pauses, it is free only for an instant between two.
TEST_F(TransactionWait, AWaitingRequestLeavesTheTurnFreeBetweenItsAttempts) {
    startAgent({}, 3);
    auto first = holdTransaction("held");
    auto waiting = execInBackground(root.socketPath(), "held", mark.name(), {marks.path(), "b"});
    ASSERT_TRUE(eventually([&] { return kvaint::waitsForTransaction(root, agent->pid(), "held"); }));

    int freeInARow = 0;
    EXPECT_TRUE(eventually([&] {
        freeInARow = flockHeldOn(root.tmpDir()) ? 0 : freeInARow + 1;
        return freeInARow == 50;
    }, 60000)) << "tmp's turn was seen taken while a request waited";
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(onlyResult(execNow(root.socketPath(), "other", mark.name(), {marks.path(), "c"})).output, "ran c\n");
    marks.create("go-a");
    EXPECT_EQ(onlyResult(replyOf(first)).output, "done a\n");
    EXPECT_EQ(onlyResult(replyOf(waiting)).output, "ran b\n");
}

TEST_F(TransactionWait, WaitEndsAtTheLockTimeoutWithA503BeforeTheHeader) {
    startAgent({"--lock-timeout", "1"});
    auto first = holdTransaction("busy");
    auto waiting = execInBackground(root.socketPath(), "busy", mark.name(), {marks.path(), "b"});
    const kvatest::FcgiReply reply = replyOf(waiting, 60000);

    EXPECT_TRUE(startsWith(reply.out, "Status: 503")) << reply.out;
    EXPECT_TRUE(endsWith(reply.out, "\r\n\r\n" + kPrefix + "Transaction busy is busy")) << reply.out;
    EXPECT_TRUE(logHas("[ERROR]: Transaction busy is busy")) << root.readLog();
    marks.create("go-a");
    EXPECT_EQ(onlyResult(replyOf(first)).output, "done a\n");
    EXPECT_FALSE(marks.has("ran-b"));
}

// A request that waits is in flight: at a stop it may wait for the stop
// timeout like any other. Here the lock stays with the test itself, so that
// only the stop timeout can end the wait.
TEST_F(TransactionWait, StopEndsTheWaitAtTheStopTimeoutWithAnAnswerAndALogLine) {
    startAgent({"--stop-timeout", "1"});
    const FileDescriptor held = lockFromOutside("stopping");
    auto waiting = execInBackground(root.socketPath(), "stopping", mark.name(), {marks.path(), "b"});
    ASSERT_TRUE(eventually([&] { return kvaint::waitsForTransaction(root, agent->pid(), "stopping"); }));

    ASSERT_EQ(kill(agent->pid(), SIGTERM), 0);
    const kvatest::FcgiReply reply = replyOf(waiting, 60000);
    EXPECT_TRUE(startsWith(reply.out, "Status: 503")) << reply.out;
    EXPECT_TRUE(endsWith(reply.out, kPrefix + "Transaction stopping was not started: the agent is stopping"))
        << reply.out;
    EXPECT_TRUE(logHas("[ERROR]: Transaction stopping was not started: the agent is stopping")) << root.readLog();
    EXPECT_EQ(kvaint::exitCode(agent->waitForExit(60000)), 0);
    EXPECT_FALSE(marks.has("ran-b"));
}

// Every attempt at a lock takes a short turn on tmp first. Something else
// (here the test) may hold that turn as long as it likes: without a lock
// timeout, the stop still ends the wait at the stop timeout.
TEST_F(TransactionWait, StopEndsAWaitForTheTurnWithoutALockTimeout) {
    startAgent({"--stop-timeout", "1", "--lock-timeout", "0"});
    const FileDescriptor tmp(::open(root.tmpDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(tmp.valid());
    ASSERT_EQ(::flock(tmp.get(), LOCK_EX | LOCK_NB), 0);
    auto waiting = execInBackground(root.socketPath(), "turn", mark.name(), {marks.path(), "b"});
    // A request waiting for its turn pauses with tmp open.
    ASSERT_TRUE(eventually([&] { return serverWithOpen(agent->pid(), root.tmpDir()) > 0; }));

    ASSERT_EQ(kill(agent->pid(), SIGTERM), 0);
    const kvatest::FcgiReply reply = replyOf(waiting, 60000);
    EXPECT_TRUE(startsWith(reply.out, "Status: 503")) << reply.out;
    EXPECT_TRUE(endsWith(reply.out, kPrefix + "Transaction turn was not started: the agent is stopping")) << reply.out;
    EXPECT_EQ(kvaint::exitCode(agent->waitForExit(60000)), 0);
    EXPECT_FALSE(marks.has("ran-b"));
}

// The holder drains as any request in flight does, and the request that
// waited behind it runs before the agent ends: a restart loses neither.
TEST_F(TransactionWait, RequestWaitingAtTheStopRunsOnceTheHolderDrains) {
    startAgent({"--stop-timeout", "600"});
    auto first = holdTransaction("draining");
    auto waiting = execInBackground(root.socketPath(), "draining", mark.name(), {marks.path(), "b"});
    ASSERT_TRUE(eventually([&] { return kvaint::waitsForTransaction(root, agent->pid(), "draining"); }));

    ASSERT_EQ(kill(agent->pid(), SIGTERM), 0);
    marks.create("go-a");
    EXPECT_EQ(onlyResult(replyOf(first)).output, "done a\n");
    EXPECT_EQ(onlyResult(replyOf(waiting)).output, "ran b\n");
    EXPECT_EQ(kvaint::exitCode(agent->waitForExit(60000)), 0);
    EXPECT_TRUE(marks.has("ran-b"));
}

// The utility closed its own directory; the request that waits behind it
// must not open it again under the utility's feet.
TEST_F(TransactionWait, WaitingRequestLeavesTheRunningUtilitysClosedDirectoryAlone) {
    startAgent({});
    auto first = holdTransaction("closed", true);
    auto waiting = execInBackground(root.socketPath(), "closed", mark.name(), {marks.path(), "b"});
    ASSERT_TRUE(eventually([&] { return kvaint::waitsForTransaction(root, agent->pid(), "closed"); }));

    marks.create("go-a");
    EXPECT_EQ(onlyResult(replyOf(first)).output, "done a\n");
    EXPECT_EQ(marks.read("mode-a"), "0\n");
    EXPECT_EQ(onlyResult(replyOf(waiting)).output, "ran b\n");
}

struct CutShort {
    const char* name;
    bool killed;  // the serving process dies; else the client hangs up
};

// An upload that never arrived whole leaves nothing under its name, and the
// same upload succeeds when it is sent again.
TEST_F(TransactionWait, UploadCutShortLeavesNoFileAndARetrySucceeds) {
    kvalive::ScopedFile wrapper(root.internalDir() + "/agent_put_wrapper.sh", "#!/bin/sh\nexit 0\n", 0755);
    startAgent({});
    for (const CutShort& row : {CutShort{"client hangs up", false}, CutShort{"serving process killed", true}}) {
        SCOPED_TRACE(row.name);
        const std::string id = row.killed ? "upload-killed" : "upload-hangup";
        const std::string query = "transactionId=" + id + "&action=put&file=a.bin&tar=0";
        const std::string body(100000, 'u');
        const std::string directory = root.tmpDir() + "/" + id;
        kvatest::FcgiConnection upload(root.socketPath());
        ASSERT_TRUE(upload.beginRequest() && upload.sendParams(kvatest::requestParams("PUT", query, body)) &&
                    upload.sendStdin(body.substr(0, 1000)));
        // The serving process writes the body into a file of the transaction.
        pid_t server = -1;
        ASSERT_TRUE(eventually([&] { return (server = serverWithFileIn(agent->pid(), directory)) > 0; }));

        if (row.killed) {
            ASSERT_EQ(kill(server, SIGKILL), 0);
            ASSERT_TRUE(eventually([&] { return kvatest::processGone(server); }));
        } else {
            upload.hangUp();
            ASSERT_TRUE(eventually([&] { return serverWithFileIn(agent->pid(), directory) < 0; }));
        }
        EXPECT_FALSE(exists(directory + "/a.bin"));

        const kvatest::FcgiReply retry = agent->request(kvatest::requestParams("PUT", query, body), body);
        EXPECT_EQ(retry.out, kHeader + "OK");
        EXPECT_EQ(kvalive::readFileText(directory + "/a.bin"), body);
    }
}

// The limit is checked before a byte of the body is read: the client sends
// none, and still gets its answer.
TEST_F(TransactionWait, ExecBodyOverTheLimitIsRefusedWith413BeforeItIsRead) {
    kvalive::ScopedFile wrapper(root.internalDir() + "/agent_put_wrapper.sh", "#!/bin/sh\nexit 0\n", 0755);
    startAgent({"--max-body", "400"}, 1);
    kvatest::FcgiConnection oversized(root.socketPath());
    ASSERT_TRUE(oversized.beginRequest() &&
                oversized.sendParams(kvatest::requestParams("POST", "transactionId=large&action=exec",
                                                            std::string(1000, ' '))));
    const kvatest::FcgiReply reply = oversized.readReply(60000);
    oversized.hangUp();
    const std::string message = "Request body too large: 1000 bytes declared, at most 400 allowed";
    EXPECT_TRUE(startsWith(reply.out, "Status: 413")) << reply.out;
    EXPECT_TRUE(endsWith(reply.out, "\r\n\r\n" + kPrefix + message)) << reply.out;
    EXPECT_TRUE(logHas("[ERROR]: " + message)) << root.readLog();
    EXPECT_FALSE(exists(root.tmpDir() + "/large"));

    // Within the limit, and put bodies of any size, are served.
    EXPECT_EQ(onlyResult(execNow(root.socketPath(), "small", mark.name(), {marks.path(), "s"})).output, "ran s\n");
    const std::string upload(100000, 'p');
    EXPECT_EQ(agent->request(kvatest::requestParams("PUT", "transactionId=big&action=put&file=f&tar=0", upload), upload)
                  .out,
              kHeader + "OK");
}

}  // namespace
