// What the tests of serving processes, stops and limits share: utilities that
// wait for files the test creates (so that nothing depends on how fast the
// machine is), a directory they write their marks into, and exec requests
// sent on a connection of their own while the test goes on.
#pragma once

#include <future>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/agent_process.h"

namespace kvaint {

// A shell function for utility bodies: wait_for PATH waits until PATH exists,
// and fails after a minute, so that a failed test never leaves a utility
// waiting for good.
extern const char* const kWaitForFunction;

// The body of a utility "waiter MARKS": notes its pid in MARKS/pid, waits for
// the mark MARKS/go, then prints "finished".
extern const std::string kWaiterBody;

// A directory below the agent root's scratch directory that the service
// account may write: utilities leave their marks there.
class MarksDir {
public:
    explicit MarksDir(const kvatest::AgentRoot& root);
    const std::string& path() const { return path_; }
    std::string mark(const std::string& name) const { return path_ + "/" + name; }
    // Creates an empty file: the event a waiting utility goes on at.
    void create(const std::string& name) const;
    bool has(const std::string& name) const;
    std::string read(const std::string& name) const;
    // Waits (bounded) for the mark; false when it did not appear.
    bool waitFor(const std::string& name, int timeoutMs = 60000) const;

private:
    std::string path_;
};

// [{"method":"exec","params":{"cmd":cmd,"args":args,"id":"1"}}]
std::string execBody(const std::string& cmd, const std::vector<std::string>& args);

// The exec request sent now; its reply is read on another thread, with a
// minute's patience for each record.
std::future<kvatest::FcgiReply> execInBackground(const std::string& socketPath, const std::string& transactionId,
                                                  const std::string& cmd, const std::vector<std::string>& args);

// The same, waited for.
kvatest::FcgiReply execNow(const std::string& socketPath, const std::string& transactionId, const std::string& cmd,
                           const std::vector<std::string>& args);

// The reply of a background request, or a reply with out "no reply in time"
// when none came within timeoutMs.
kvatest::FcgiReply replyOf(std::future<kvatest::FcgiReply>& pending, int timeoutMs = 120000);

// The only result of an exec answer; code -1000 when the answer is no such
// JSON array.
struct ExecResult {
    std::string output;
    std::string error;
    int code = -1000;
};
ExecResult onlyResult(const kvatest::FcgiReply& reply);

// The exit code of a wait status, or -1000 - the signal.
int exitCode(int status);

// True once a serving process of the agent (pid) waits for the lock of
// transactionId: the agent logged the wait, or a process sleeps in a flock
// (/proc/locks shows it waiting).
bool waitsForTransaction(const kvatest::AgentRoot& root, pid_t agent, const std::string& transactionId);

// The process whose command line holds text (the test's own excluded); -1
// when there is none or more than one.
pid_t onlyProcessMentioning(const std::string& text);

// The inode of the listening socket bound to path, from /proc/net/unix; ""
// when nothing listens there.
std::string listeningInode(const std::string& path);

// The connections the agent's own process holds: those in its intake, which
// holds every connection that is not being served. (A serving process that
// has just been forked may hold copies of them for a moment, so it is not
// looked at.)
int intakeSockets(pid_t agent);


}  // namespace kvaint
