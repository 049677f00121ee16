// Running the real agent.cgi in tests (as root, like its service scripts do).
//
// AgentRoot   a throw-away agent tree, removed with everything in it when the
//             object goes, also when an assertion failed.
// AgentProcess
//             agent.cgi started on an AgentRoot and stopped (SIGTERM, reaped)
//             when the object goes.
// runAgentToEnd
//             agent.cgi run to its end for start-up tests: exit status and
//             what it wrote.
//
// Typical use:
//   kvatest::AgentRoot root;
//   kvatest::AgentProcess agent(root);
//   kvatest::FcgiReply reply = agent.post("transactionId=t1&action=test");
//   EXPECT_EQ(reply.out, "Content-type: text/html\n\nOK");
//   EXPECT_NE(root.readLog().find("Transaction t1 clear"), std::string::npos);
//
// Everything here throws std::runtime_error when the set-up itself fails.
//
// KVA_AGENT_WRAPPER, when set in the environment, names a command (words
// separated by blanks, e.g. "valgrind --log-file=/x/vg.%p.log") under which
// AgentProcess starts the agent; runAgentToEnd is never wrapped.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/fcgi_client.h"

namespace kvatest {

// The account the agent switches to, created (useradd --system) when missing.
struct ServiceAccount {
    uid_t uid;
    gid_t gid;
};
ServiceAccount ensureServiceAccount();

// Layout, all below a fresh mkdtemp directory under /tmp (mode 0755):
//   root/              the agent root (root-owned, 0755)
//     www/ tmp/ logs/ internal/   owned by kvaadm
//   run/               owned by kvaadm, so the agent can remove its socket
//                      and pid file after it gave up root
//     agent.sock  agent.pid
class AgentRoot {
public:
    AgentRoot();
    AgentRoot(const AgentRoot&) = delete;
    AgentRoot& operator=(const AgentRoot&) = delete;
    ~AgentRoot();

    const std::string& scratchDir() const { return scratch_; }  // the mkdtemp directory
    std::string path() const;                                   // the agent root
    std::string baseDir() const;                                // root/www, the --basedir
    std::string tmpDir() const;
    std::string logsDir() const;
    std::string internalDir() const;
    std::string socketPath() const;   // run/agent.sock
    std::string pidFilePath() const;  // run/agent.pid
    std::string logPath() const;      // root/logs/agent.log

    // The whole agent log; "" while there is none.
    std::string readLog() const;

private:
    std::string scratch_;
};

enum class AgentMode {
    Foreground,  // --no-daemon; the started process is the agent
    Daemon,      // --pidfile run/agent.pid; the agent is the detached child
};

class AgentProcess {
public:
    // Starts agent.cgi --socket root.socketPath() --basedir root.baseDir(),
    // plus --no-daemon or --pidfile by mode, plus extraArgs, in the working
    // directory root.path(). Returns once the agent serves: its socket exists
    // and it runs as kvaadm. Throws (with the agent's standard error) when it
    // ends instead.
    explicit AgentProcess(const AgentRoot& root, AgentMode mode = AgentMode::Foreground,
                          const std::vector<std::string>& extraArgs = {});
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;
    ~AgentProcess();

    // The serving agent (in daemon mode the detached child).
    pid_t pid() const { return pid_; }
    // Daemon mode: the wait status of the process that was started.
    int launcherStatus() const { return launcherStatus_; }

    FcgiReply request(const FcgiParams& params, const std::string& body = "") const;
    // A POST with the query string and CONTENT_LENGTH of body.
    FcgiReply post(const std::string& query, const std::string& body = "") const;

    // Waits (bounded) for the agent to end by itself; its wait status.
    int waitForExit(int timeoutMs = 20000);
    // Sends a signal and reaps the agent; its wait status. Does nothing but
    // return the known status when the agent has already been reaped.
    int stop(int signal = 15);
    bool running() const { return !reaped_; }

private:
    std::string socketPath_;
    pid_t pid_ = -1;
    int launcherStatus_ = 0;
    int status_ = 0;
    bool reaped_ = true;
};

struct AgentRun {
    int status = -1;  // the wait status
    std::string out;
    std::string err;
};

// Runs agent.cgi with args (argv[0] is added) until it ends, at most
// timeoutMs, in workingDir. asUser names an account to run as instead of root.
AgentRun runAgentToEnd(const std::vector<std::string>& args, const std::string& workingDir,
                       const std::string& asUser = "", int timeoutMs = 20000);

// The path of the agent binary under test.
const char* agentBinary();

// True when KVA_AGENT_WRAPPER makes AgentProcess start the agent under
// another command.
bool agentIsWrapped();

// The parent of a live process, from /proc; -1 when it cannot be read.
pid_t parentOf(pid_t pid);

// Processes whose parent is pid, zombies included.
std::vector<pid_t> childrenOf(pid_t pid);
// Processes in the process group pgid, zombies excluded.
std::vector<pid_t> processesInGroup(pid_t pgid);
// True when the process no longer runs: gone from /proc, or a zombie (which
// is reaped here when it is a child of the test).
bool processGone(pid_t pid);
// True once the process has taken signal from its pending sets: a handler
// of it has run, or is running. Meant for a signal the process catches.
bool signalTaken(pid_t pid, int signal);

// Polls condition until it holds, at most timeoutMs; its last answer.
bool eventually(const std::function<bool()>& condition, int timeoutMs = 20000);

}  // namespace kvatest
