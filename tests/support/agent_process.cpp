/*
 * Starts and controls the real agent binary for tests. AgentRoot builds a throw-away directory
 * tree under /tmp. AgentProcess forks the agent on that tree, optionally behind a wrapper command,
 * and waits until its socket exists and it runs as the service account; it then talks FastCGI to
 * the agent and stops it with repeated signals. runAgentToEnd runs the agent once to its end and
 * collects both output streams through pipes under one shared deadline. Every wait polls waitpid
 * or /proc on a fixed step, bounded by a Deadline; pid_ and reaped_ record which process is still
 * owed a waitpid.
 */
#include "tests/support/agent_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "runtime/fd.h"

#ifndef KVA_AGENT_BINARY
#error "KVA_AGENT_BINARY must name the agent.cgi under test"
#endif

namespace kvatest {

namespace {

using Clock = std::chrono::steady_clock;

// The account the agent switches to; waitUntilServing compares the agent's real uid with this
// account's uid.
const char* const kServiceAccountName = "kvaadm";
// Bounds start-up, the whole signal loop of stop, and the wait that follows a SIGKILL.
const int kStartTimeoutMs = 20000;
// stop resends its signal after each span of this length that the agent survives; with the 20000
// ms bound that is up to 20 sends.
const int kSignalRepeatMs = 1000;
// The step of the bounded polls below: short enough not to slow the tests,
// long enough not to spin.
const auto kPollStep = std::chrono::milliseconds(5);

// Reads errno when called, so it must come straight after the failing call, before anything else
// can change errno.
std::runtime_error systemFailure(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// A fixed end point on the monotonic clock. remainingMs never goes below 0, so poll given it after
// the end returns at once instead of blocking.
class Deadline {
public:
    explicit Deadline(int timeoutMs) : end_(Clock::now() + std::chrono::milliseconds(timeoutMs)) {}
    bool passed() const { return Clock::now() >= end_; }
    int remainingMs() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    }

private:
    Clock::time_point end_;
};

// Yields "" for a missing or unreadable file, just as for an empty one; the /proc readers below
// take that as a process that is gone.
std::string readWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return "";
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Fails when the path already exists, because mkdir then fails.
void makeDirectory(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
    if (mkdir(path.c_str(), mode) != 0) throw systemFailure("mkdir " + path);
    // mkdir's mode is filtered by the umask; the tests rely on the exact mode.
    if (chmod(path.c_str(), mode) != 0) throw systemFailure("chmod " + path);
    if (chown(path.c_str(), owner, group) != 0) throw systemFailure("chown " + path);
}

// Runs a program to its end and returns its wait status.
int runProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == -1) throw systemFailure("fork");
    if (child == 0) {
        execvp(argv[0], argv.data());
        // Reached only when exec fails; the caller sees 127 only through the wait status.
        _exit(127);
    }
    int status = 0;
    if (retryOnEintr([&] { return waitpid(child, &status, 0); }) == -1) throw systemFailure("waitpid");
    return status;
}

// The credentials a child takes on before exec; empty means stay root.
struct RunAs {
    // false leaves the child with the test's own credentials, root in these tests.
    bool enabled = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// An empty name gives a disabled RunAs; an unknown name throws here, before any pipe or fork.
RunAs lookUpRunAs(const std::string& user) {
    RunAs runAs;
    if (user.empty()) return runAs;
    const passwd* account = getpwnam(user.c_str());
    if (account == nullptr) throw std::runtime_error("no account " + user);
    runAs.enabled = true;
    runAs.uid = account->pw_uid;
    runAs.gid = account->pw_gid;
    return runAs;
}

std::vector<std::string> agentCommandLine(const std::vector<std::string>& args) {
    std::vector<std::string> commandLine{agentBinary()};
    commandLine.insert(commandLine.end(), args.begin(), args.end());
    return commandLine;
}

// Splits on whitespace with no quoting, so a wrapper argument cannot hold a blank; unset or blank
// gives no words.
std::vector<std::string> wrapperWords() {
    const char* wrapper = std::getenv("KVA_AGENT_WRAPPER");
    std::vector<std::string> words;
    std::istringstream text(wrapper == nullptr ? "" : wrapper);
    std::string word;
    while (text >> word) words.push_back(word);
    return words;
}

// The agent's command line behind the wrapper's words, if any.
std::vector<std::string> wrappedCommandLine(const std::vector<std::string>& args) {
    std::vector<std::string> commandLine = wrapperWords();
    std::vector<std::string> agent = agentCommandLine(args);
    commandLine.insert(commandLine.end(), agent.begin(), agent.end());
    return commandLine;
}

// Forks and execs the agent with its standard output and error on the given
// descriptors; only async-signal-safe calls between fork and exec.
pid_t spawnAgent(const std::vector<std::string>& commandLine, const std::string& workingDir, int outFd, int errFd,
                 const RunAs& runAs) {
    std::vector<char*> argv;
    for (const auto& arg : commandLine) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // Opened before fork so the child only has to dup2 it. O_CLOEXEC closes this copy at exec,
    // while the dup2 copy on stdin stays open.
    FileDescriptor devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devNull.valid()) throw systemFailure("open /dev/null");

    pid_t child = fork();
    if (child == -1) throw systemFailure("fork");
    if (child != 0) return child;

    // dup2 clears close-on-exec on the new descriptor, so stdout and stderr survive exec even when
    // outFd and errFd were opened with O_CLOEXEC.
    if (dup2(devNull.get(), STDIN_FILENO) == -1 || dup2(outFd, STDOUT_FILENO) == -1 ||
        dup2(errFd, STDERR_FILENO) == -1) {
        // 126 marks a failed set-up in the child, apart from 127 for a failed exec.
        _exit(126);
    }
    if (chdir(workingDir.c_str()) != 0) _exit(126);
    // The order is needed: once setuid drops root, setgroups and setgid would fail. setgroups(0)
    // first drops root's supplementary groups, so the agent does not keep them.
    if (runAs.enabled && (setgroups(0, nullptr) != 0 || setgid(runAs.gid) != 0 || setuid(runAs.uid) != 0)) {
        _exit(126);
    }
    // The agent binary is a full path; a wrapper command is looked up in PATH.
    execvp(argv[0], argv.data());
    _exit(127);
}

// waitpid without blocking: true and the status once the process has ended.
bool reapIfEnded(pid_t pid, int& status) {
    // With WNOHANG, waitpid returns 0 while the child still runs, so only a return equal to pid
    // means it was reaped.
    pid_t result = retryOnEintr([&] { return waitpid(pid, &status, WNOHANG); });
    if (result == -1) throw systemFailure("waitpid");
    return result == pid;
}

// Polls rather than blocks so it can give up; on timeout it throws and leaves the process
// unreaped.
int waitForEnd(pid_t pid, int timeoutMs) {
    Deadline deadline(timeoutMs);
    int status = 0;
    while (!reapIfEnded(pid, status)) {
        if (deadline.passed()) throw std::runtime_error("process " + std::to_string(pid) + " did not end in time");
        std::this_thread::sleep_for(kPollStep);
    }
    return status;
}

// Takes the first number of the Uid: line, the real uid; stoul skips the leading tab. A process
// that has gone yields -1 as a uid, and the caller keeps polling.
uid_t realUidOf(pid_t pid) {
    std::istringstream status(readWholeFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::stoul(line.substr(4)));
    }
    return static_cast<uid_t>(-1);
}

// lstat, so a symlink to a socket does not count.
bool isSocket(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// E.g. a process that called exit(3) gives "exited with status 3"; a status that is neither an
// exit nor a signal is shown raw.
std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// The agent is ready once it has given up root: the socket, its owner and
// mode and the pid file are all done by then, and connections queue on the
// listening socket until the loop accepts them.
void waitUntilServing(pid_t pid, const std::string& socketPath, const std::string& stderrPath) {
    // Looked up, and created when missing, once before the loop.
    uid_t serviceUid = ensureServiceAccount().uid;
    Deadline deadline(kStartTimeoutMs);
    int status = 0;
    while (!(isSocket(socketPath) && realUidOf(pid) == serviceUid)) {
        // Checked every round, so a crash fails at once, with the agent's standard error in the
        // message, and does not wait out the deadline.
        if (reapIfEnded(pid, status)) {
            throw std::runtime_error("agent.cgi " + describeStatus(status) +
                                     " before serving; its standard error: " + readWholeFile(stderrPath));
        }
        if (deadline.passed()) throw std::runtime_error("agent.cgi did not start serving in time");
        std::this_thread::sleep_for(kPollStep);
    }
}

// The file may be caught half-written; the daemon is our child (we are its
// subreaper), which a truncated number would hardly name.
pid_t waitForPidFile(const std::string& path) {
    Deadline deadline(kStartTimeoutMs);
    for (;;) {
        std::string text = readWholeFile(path);
        // Only one to nine digits are accepted, so stol cannot overflow and an empty or partial
        // file without digits is skipped. E.g. "12" caught while "1234" is written usually names
        // no child of ours, and the loop reads again.
        if (!text.empty() && text.size() < 10 && text.find_first_not_of("0123456789") == std::string::npos) {
            auto pid = static_cast<pid_t>(std::stol(text));
            if (parentOf(pid) == getpid()) return pid;
        }
        if (deadline.passed()) throw std::runtime_error("no pid file " + path);
        std::this_thread::sleep_for(kPollStep);
    }
}

// Drains both pipes until both are closed or the time is up.
void collectOutput(int outFd, int errFd, AgentRun& run, const Deadline& deadline) {
    // A finished stream gets fd -1, which poll ignores, so the loop then waits only on the other
    // one.
    pollfd streams[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* targets[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        int ready = retryOnEintr([&] { return poll(streams, 2, deadline.remainingMs()); });
        if (ready < 0) throw systemFailure("poll");
        // Time is up: the function returns with what has been gathered, and the caller's wait then
        // fails.
        if (ready == 0) return;
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0) continue;
            char buffer[4096];
            ssize_t count = retryOnEintr([&] { return read(streams[i].fd, buffer, sizeof buffer); });
            // POLLHUP sets revents even without data, so a closed pipe gets here and read returns
            // 0. A read error also closes the slot.
            if (count <= 0) {
                streams[i].fd = -1;
                --open;
            } else {
                targets[i]->append(buffer, static_cast<std::size_t>(count));
            }
        }
    }
}

}  // namespace

// Fixed at compile time; the #error above requires the macro.
const char* agentBinary() { return KVA_AGENT_BINARY; }

// Reads the environment on each call, so a test can change KVA_AGENT_WRAPPER between runs.
bool agentIsWrapped() { return !wrapperWords().empty(); }

// A failed useradd is accepted when the account exists afterwards; only a still-missing account
// throws.
ServiceAccount ensureServiceAccount() {
    const passwd* account = getpwnam(kServiceAccountName);
    if (account == nullptr) {
        int status = runProgram({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                                 kServiceAccountName});
        account = getpwnam(kServiceAccountName);
        // Another test process may have created it at the same moment.
        if (account == nullptr) throw std::runtime_error("useradd kvaadm failed: " + describeStatus(status));
    }
    return {account->pw_uid, account->pw_gid};
}

// The account is made first because the tree is chowned to it. scratch_ is set before the try, so
// the catch can remove a half-built tree.
AgentRoot::AgentRoot() {
    ServiceAccount account = ensureServiceAccount();
    char pattern[] = "/tmp/kva-agent-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw systemFailure("mkdtemp");
    scratch_ = pattern;
    try {
        // mkdtemp gives 0700; kvaadm has to reach the tree below.
        if (chmod(scratch_.c_str(), 0755) != 0) throw systemFailure("chmod " + scratch_);
        makeDirectory(path(), 0755, 0, 0);
        // path() has to exist before these subdirectories; run sits outside the agent root.
        for (const auto& dir : {baseDir(), tmpDir(), logsDir(), internalDir(), scratch_ + "/run"}) {
            makeDirectory(dir, 0755, account.uid, account.gid);
        }
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(scratch_, ignored);
        throw;
    }
}

// Errors are ignored so the destructor never throws, even while an assertion failure unwinds.
AgentRoot::~AgentRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
}

std::string AgentRoot::path() const { return scratch_ + "/root"; }
std::string AgentRoot::baseDir() const { return path() + "/www"; }
std::string AgentRoot::tmpDir() const { return path() + "/tmp"; }
std::string AgentRoot::logsDir() const { return path() + "/logs"; }
std::string AgentRoot::internalDir() const { return path() + "/internal"; }
std::string AgentRoot::socketPath() const { return scratch_ + "/run/agent.sock"; }
std::string AgentRoot::pidFilePath() const { return scratch_ + "/run/agent.pid"; }
std::string AgentRoot::logPath() const { return logsDir() + "/agent.log"; }
std::string AgentRoot::readLog() const { return readWholeFile(logPath()); }

// socketPath_ is kept so that request and post need no AgentRoot.
AgentProcess::AgentProcess(const AgentRoot& root, AgentMode mode, const std::vector<std::string>& extraArgs)
    : socketPath_(root.socketPath()) {
    std::vector<std::string> args{"--socket", root.socketPath(), "--basedir", root.baseDir()};
    // In daemon mode the subreaper flag has to be set before the spawn, or the detached agent
    // would be reparented elsewhere.
    if (mode == AgentMode::Foreground) {
        args.push_back("--no-daemon");
    } else {
        args.insert(args.end(), {"--pidfile", root.pidFilePath()});
        // The detached agent is re-parented to us, so it can be reaped here.
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw systemFailure("prctl PR_SET_CHILD_SUBREAPER");
    }
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());

    // Standard output and error share this one file. O_APPEND makes each write go to the end, so
    // an agent started again on the same root adds to the file.
    std::string stderrPath = root.scratchDir() + "/agent.stderr";
    FileDescriptor errFile(open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!errFile.valid()) throw systemFailure("open " + stderrPath);
    // An empty RunAs starts the agent as root; waitUntilServing waits for it to switch to the
    // service account by itself.
    pid_t started = spawnAgent(wrappedCommandLine(args), root.path(), errFile.get(), errFile.get(), RunAs{});
    pid_ = started;
    reaped_ = false;
    // Here the started process is only a launcher: it must exit 0, then the pid file names the
    // real agent. reaped_ is true while pid_ still names the reaped launcher.
    if (mode == AgentMode::Daemon) {
        launcherStatus_ = waitForEnd(started, kStartTimeoutMs);
        reaped_ = true;
        if (!WIFEXITED(launcherStatus_) || WEXITSTATUS(launcherStatus_) != 0) {
            throw std::runtime_error("agent.cgi " + describeStatus(launcherStatus_) +
                                     "; its standard error: " + readWholeFile(stderrPath));
        }
        pid_ = waitForPidFile(root.pidFilePath());
        reaped_ = false;
    }
    // The destructor does not run for a constructor that throws, so the agent is killed and reaped
    // here.
    try {
        waitUntilServing(pid_, socketPath_, stderrPath);
    } catch (...) {
        stop(SIGKILL);
        throw;
    }
}

// A destructor that throws during unwinding would terminate the test, so all errors are swallowed.
AgentProcess::~AgentProcess() {
    try {
        stop();
    } catch (...) {
    }
}

FcgiReply AgentProcess::request(const FcgiParams& params, const std::string& body) const {
    return fcgiRequest(socketPath_, params, body);
}

FcgiReply AgentProcess::post(const std::string& query, const std::string& body) const {
    return request(requestParams("POST", query, body), body);
}

// The status is cached once reaped: the pid cannot be waited for twice, and the number may be
// reused.
int AgentProcess::waitForExit(int timeoutMs) {
    if (reaped_) return status_;
    status_ = waitForEnd(pid_, timeoutMs);
    reaped_ = true;
    return status_;
}

// With the defaults the signal goes out about 20 times over 20000 ms, checked every 5 ms; then
// SIGKILL and one more bounded wait.
int AgentProcess::stop(int signal) {
    if (reaped_) return status_;
    // Repeated every second until the agent has ended: a stop it takes
    // twice is the same stop, and one it has not yet seen is seen then.
    Deadline deadline(kStartTimeoutMs);
    while (!deadline.passed()) {
        // ESRCH is accepted: the process may have ended between checks.
        if (kill(pid_, signal) != 0 && errno != ESRCH) throw systemFailure("kill");
        Deadline resend(kSignalRepeatMs);
        while (!resend.passed()) {
            if (reapIfEnded(pid_, status_)) {
                reaped_ = true;
                return status_;
            }
            std::this_thread::sleep_for(kPollStep);
        }
    }
    // The result of this kill is not checked; waitForExit throws when the process still does not
    // end.
    kill(pid_, SIGKILL);
    return waitForExit(kStartTimeoutMs);
}

AgentRun runAgentToEnd(const std::vector<std::string>& args, const std::string& workingDir,
                       const std::string& asUser, int timeoutMs) {
    // Looked up before any pipe or fork, so an unknown user throws with nothing to clean up.
    RunAs runAs = lookUpRunAs(asUser);
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) throw systemFailure("pipe2");
    FileDescriptor outRead(outPipe[0]);
    FileDescriptor outWrite(outPipe[1]);
    if (pipe2(errPipe, O_CLOEXEC) != 0) throw systemFailure("pipe2");
    FileDescriptor errRead(errPipe[0]);
    FileDescriptor errWrite(errPipe[1]);

    pid_t child = spawnAgent(agentCommandLine(args), workingDir, outWrite.get(), errWrite.get(), runAs);
    // The parent's write ends have to be closed, or the reads never see end of file and
    // collectOutput runs until the deadline.
    outWrite.reset();
    errWrite.reset();

    AgentRun run;
    Deadline deadline(timeoutMs);
    collectOutput(outRead.get(), errRead.get(), run, deadline);
    try {
        // Shares the deadline with the reads. A remaining time of 0 still checks the child once
        // before it throws.
        run.status = waitForEnd(child, deadline.remainingMs());
    } catch (const std::runtime_error&) {
        // Kills and reaps the child so no process outlives the test, then reports the standard
        // error it had written so far.
        kill(child, SIGKILL);
        waitForEnd(child, timeoutMs);
        throw std::runtime_error("agent.cgi did not end in time; it wrote: " + run.err);
    }
    return run;
}

namespace {

// A snapshot of the numeric /proc entries, the pids; any of them may end before the caller reads
// it.
std::vector<pid_t> allProcesses() {
    std::vector<pid_t> pids;
    UniqueDir entries(opendir("/proc"));
    if (!entries) throw systemFailure("opendir /proc");
    while (const dirent* entry = readdir(entries.get())) {
        const std::string name = entry->d_name;
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
            pids.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return pids;
}

// The fields of /proc/<pid>/stat after the command name; empty when gone.
std::vector<std::string> statFields(pid_t pid) {
    std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    // The last ')' is used, so a command name holding ')' is skipped too.
    std::size_t end = stat.rfind(')');  // the command name may hold blanks
    std::vector<std::string> fields;
    if (end == std::string::npos) return fields;
    std::istringstream words(stat.substr(end + 1));
    std::string word;
    while (words >> word) fields.push_back(word);
    return fields;
}

// A signal mask line of /proc/<pid>/status ("SigPnd", "ShdPnd"), as a number.
unsigned long long signalMask(pid_t pid, const std::string& key) {
    std::istringstream status(readWholeFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        // The masks are hexadecimal, hence base 16.
        if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1), nullptr, 16);
    }
    return 0;
}

}  // namespace

// Reads the stat file of every process, so each call scans all of /proc.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    for (pid_t candidate : allProcesses()) {
        if (parentOf(candidate) == pid) children.push_back(candidate);
    }
    return children;
}

std::vector<pid_t> processesInGroup(pid_t pgid) {
    std::vector<pid_t> members;
    for (pid_t candidate : allProcesses()) {
        std::vector<std::string> fields = statFields(candidate);
        // state, ppid, pgrp
        if (fields.size() > 2 && fields[0] != "Z" && std::stol(fields[2]) == pgid) members.push_back(candidate);
    }
    return members;
}

bool processGone(pid_t pid) {
    int status = 0;
    // Reaps the process when it is a zombie child of ours; for any other pid waitpid fails and its
    // result is ignored.
    waitpid(pid, &status, WNOHANG);
    std::vector<std::string> fields = statFields(pid);
    return fields.empty() || fields[0] == "Z";
}

bool signalTaken(pid_t pid, int signal) {
    // Bit n-1 stands for signal n; e.g. SIGTERM, 15, is 1 << 14, 0x4000.
    const unsigned long long bit = 1ULL << (signal - 1);
    // Both the thread's and the process's pending sets must be clear. A process that is gone reads
    // as 0 and also counts as taken.
    return ((signalMask(pid, "SigPnd") | signalMask(pid, "ShdPnd")) & bit) == 0;
}

// The condition is checked once more after each sleep; a timeout of 0 checks it exactly once.
bool eventually(const std::function<bool()>& condition, int timeoutMs) {
    Deadline deadline(timeoutMs);
    for (;;) {
        if (condition()) return true;
        if (deadline.passed()) return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

// Reads ppid, the second field after the command name. A process that is gone has no ')' to find
// and gives -1.
pid_t parentOf(pid_t pid) {
    std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    std::size_t end = stat.rfind(')');  // the command name may hold blanks
    if (end == std::string::npos) return -1;
    std::istringstream fields(stat.substr(end + 1));
    std::string state;
    pid_t parent = -1;
    fields >> state >> parent;
    return parent;
}

}  // namespace kvatest
