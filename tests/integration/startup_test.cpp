// agent.cgi started for real: refusals before serving, the socket and its
// owner and mode, the base directory, daemon mode and the pid file, the
// service account, and the ends of serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "runtime/fd.h"
#include "tests/integration/live_agent.h"
#include "tests/support/agent_process.h"

namespace {

using kvatest::AgentMode;
using kvatest::AgentProcess;
using kvatest::AgentRoot;
using kvatest::AgentRun;
using kvatest::runAgentToEnd;

// Exact body the agent answers to action=test: a CGI header, an empty line, then OK; every serving
// check compares the whole output to it.
const char* const kTestOk = "Content-type: text/html\n\nOK";

// Folds a wait status into one int. A normal exit gives its code from 0 to 255, and a signal gives
// -1000 minus its number, so SIGKILL (9) becomes -1009 and can never equal an exit code.
int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status); }

// lstat does not follow links, so a dangling symbolic link or a socket with no listener still
// counts as present.
bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// Uses lstat, so a symbolic link that points at a socket is not reported as a socket.
bool isSocket(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// A failed lstat records a test failure naming the path and returns the zero-initialised struct,
// so the caller's later comparisons fail as well.
struct stat statOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Truncates any existing file and writes the text in binary mode, with no newline translation.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
}

// readlink does not add a terminating NUL, so the returned length bounds the string. A path that
// is not a link, or any error, gives an empty string, and targets longer than 512 bytes come back
// cut short.
std::string linkTarget(const std::string& path) {
    char buffer[512];
    ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
    return length < 0 ? "" : std::string(buffer, static_cast<std::size_t>(length));
}

// The four ids of a "Uid:" or "Gid:" line of /proc/<pid>/status.
std::string statusLine(pid_t pid, const std::string& key) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        // rfind at position 0 is a starts-with test. The remainder after "Key:" keeps its leading
        // tab, for example "\t0\t0\t0\t0", and callers compare against that exact form.
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    }
    return "";
}

class Startup : public ::testing::Test {
protected:
    // Options for a foreground agent on this test's socket and base directory; extra options go
    // after them.
    std::vector<std::string> foregroundArgs(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args{"--socket", root.socketPath(), "--basedir", root.baseDir(), "--no-daemon"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // gtest builds a new fixture for each test, so every test gets its own AgentRoot.
    AgentRoot root;
};

TEST_F(Startup, NotRootIsRefusedBeforeTheCommandLineIsRead) {
    // The three lists are help, nothing, and a complete valid command line. The same refusal for
    // all three shows the user is checked before any option is looked at.
    for (const auto& args : {std::vector<std::string>{"--help"}, std::vector<std::string>{}, foregroundArgs()}) {
        AgentRun run = runAgentToEnd(args, "/", "nobody");
        EXPECT_EQ(exitCode(run.status), 1);
        EXPECT_EQ(run.err, "You should be root\n");
        EXPECT_EQ(run.out, "");
    }
    // A refused start must not have created the socket.
    EXPECT_FALSE(exists(root.socketPath()));
}

TEST_F(Startup, HelpPrintsUsageWithoutSocket) {
    // Runs as root from the root's directory. Help goes to standard error with status 1, and rfind
    // at 0 checks that the error output starts with the usage header.
    AgentRun run = runAgentToEnd({"--help"}, root.path());
    EXPECT_EQ(exitCode(run.status), 1);
    EXPECT_EQ(run.err.rfind("Usage: agent.cgi [options]\n\nOptions:\n", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("bind to Unix domain socket"), std::string::npos);
    EXPECT_EQ(run.out, "");
}

TEST_F(Startup, OptionErrorsPrintTheLibraryMessageAndTheTable) {
    // The empty list lacks the required --socket; the second list has a socket but an unknown
    // option. Each error must name the offending option and then print the option table.
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"-s", "/x", "--bogus"}}) {
        AgentRun run = runAgentToEnd(args, root.path());
        EXPECT_EQ(exitCode(run.status), 1);
        EXPECT_EQ(run.err.rfind("ERROR: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(args.empty() ? "--socket" : "--bogus"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("\n\nOptions:\n"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(Startup, RemovesAStaleSocketFileAndServes) {
    // One left behind by a killed agent: bound, never unlinked.
    FileDescriptor old(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // address{} zeroes sun_path, and strncpy copies at most one byte less than its size, so the
    // path always stays NUL-terminated.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, root.socketPath().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(old.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Closing a bound Unix socket leaves its file behind with nothing listening, the same state a
    // killed agent leaves.
    old.reset();
    ASSERT_TRUE(isSocket(root.socketPath()));

    AgentProcess agent(root);
    // The answer to a post shows the agent bound the path again despite the stale file.
    EXPECT_EQ(agent.post("transactionId=s1&action=test").out, kTestOk);
}

TEST_F(Startup, MissingBaseDirectoryIsReportedOnStandardErrorAndTheSocketRemoved) {
    const std::string missing = root.path() + "/missing";
    std::vector<std::string> args{"--socket", root.socketPath(), "--basedir", missing, "--no-daemon"};
    AgentRun run = runAgentToEnd(args, root.path());
    // A missing base directory still ends with status 0. The expected message has no space after
    // "to", exactly as the agent prints it.
    EXPECT_EQ(exitCode(run.status), 0);
    EXPECT_EQ(run.err, "Failed to change dir to" + missing + ":" + std::strerror(ENOENT) + "\n");
    // Still root here: the relative logs/ could be anything.
    EXPECT_FALSE(exists(root.logPath()));
    // The socket made before the chdir failed must have been unlinked again.
    EXPECT_FALSE(exists(root.socketPath()));
}

TEST_F(Startup, UnknownOwnerOrGroupIsReportedOnStandardErrorAndNoSocketLeft) {
    struct Case {
        const char* option;
        const char* message;
    };
    // Both lookups fail by name. Each must end with status 0 and only its message, leaving no log
    // and no socket.
    for (const Case& c : {Case{"--socket-user", "Cannot find user name kva-no-such-name"},
                          Case{"--socket-group", "Cannot find group name kva-no-such-name"}}) {
        AgentRun run = runAgentToEnd(foregroundArgs({c.option, "kva-no-such-name"}), root.path());
        EXPECT_EQ(exitCode(run.status), 0) << run.err;
        EXPECT_EQ(run.err, std::string(c.message) + "\n");
        EXPECT_FALSE(exists(root.logPath()));
        EXPECT_FALSE(exists(root.socketPath()));
    }
}

// Type, mode, owner and link target of every path below dir.
std::map<std::string, std::string> describeTree(const std::string& dir) {
    // Each entry maps its path relative to dir to its octal mode, uid:gid, link target, and
    // contents for regular files. Comparing two snapshots therefore catches any create, delete,
    // chmod, chown or write. statOf uses lstat, and the iterator does not descend into linked
    // directories, so a link is described as itself.
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        struct stat info = statOf(entry.path());
        std::ostringstream text;
        text << std::oct << info.st_mode << std::dec << " " << info.st_uid << ":" << info.st_gid << " "
             << linkTarget(entry.path()) << " " << (S_ISREG(info.st_mode) ? readFile(entry.path()) : "");
        tree[entry.path().lexically_relative(dir).string()] = text.str();
    }
    return tree;
}

TEST_F(Startup, FailingStartupWritesNothingWhereTheServiceAccountPointsRoot) {
    // Started from a directory the service account owns, where it has made
    // logs a link to a directory of root's: the failure must not make root
    // create, open or chmod anything through it.
    kvatest::ServiceAccount account = kvatest::ensureServiceAccount();
    const std::string start = root.scratchDir() + "/start";
    const std::string elsewhere = root.scratchDir() + "/elsewhere";
    ASSERT_EQ(mkdir(start.c_str(), 0755), 0);
    ASSERT_EQ(chown(start.c_str(), account.uid, account.gid), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    // chmod sets 0755 explicitly because the mode given to mkdir is reduced by the umask; the
    // final check at the end relies on this exact value.
    ASSERT_EQ(chmod(elsewhere.c_str(), 0755), 0);
    writeFile(elsewhere + "/agent.log", "root's own file\n");
    ASSERT_EQ(symlink(elsewhere.c_str(), (start + "/logs").c_str()), 0);
    // lchown changes the owner of the link itself, not of root's directory it points to.
    ASSERT_EQ(lchown((start + "/logs").c_str(), account.uid, account.gid), 0);
    // Snapshot of the whole scratch tree, including the link and root's file, before any failing
    // start.
    const std::map<std::string, std::string> before = describeTree(root.scratchDir());

    struct Case {
        std::vector<std::string> extra;
        std::string message;
    };
    const std::string missing = root.path() + "/missing";
    const std::vector<Case> cases = {
        {{"--basedir", missing}, "Failed to change dir to" + missing + ":" + std::strerror(ENOENT)},
        {{"--socket-user", "kva-no-such-name"}, "Cannot find user name kva-no-such-name"},
        {{"--socket-group", "kva-no-such-name"}, "Cannot find group name kva-no-such-name"},
    };
    for (const Case& c : cases) {
        // Each failure is tried in both modes. The daemon form drops --no-daemon and adds a pid
        // file, so an early pid-file write through the link would also show up.
        for (AgentMode mode : {AgentMode::Foreground, AgentMode::Daemon}) {
            std::vector<std::string> args{"--socket", root.socketPath()};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            if (mode == AgentMode::Foreground) {
                args.push_back("--no-daemon");
            } else {
                args.insert(args.end(), {"--pidfile", root.pidFilePath()});
            }
            // Starts in the account's directory, where a relative logs path would lead through the
            // link into root's directory.
            AgentRun run = runAgentToEnd(args, start);
            EXPECT_EQ(exitCode(run.status), 0) << c.message;
            EXPECT_EQ(run.err, c.message + "\n");
            // Any file the agent created, opened for writing or changed during startup would make
            // the tree differ from the snapshot.
            EXPECT_EQ(describeTree(root.scratchDir()), before) << c.message;
        }
    }
    // Confirms that root's directory behind the link still has its original permission bits.
    EXPECT_EQ(statOf(elsewhere).st_mode & 07777, 0755u);
}

TEST_F(Startup, SocketOwnerAndGroupByNumberOrName) {
    // The account must exist so that the name kvaadm resolves to account.uid and account.gid
    // below.
    kvatest::ServiceAccount account = kvatest::ensureServiceAccount();
    {
        AgentProcess agent(root, AgentMode::Foreground, {"--socket-user", "1000", "--socket-group", "1000"});
        struct stat info = statOf(root.socketPath());
        EXPECT_EQ(info.st_uid, 1000u);
        EXPECT_EQ(info.st_gid, 1000u);
    }
    {
        AgentProcess agent(root, AgentMode::Foreground, {"-U", "kvaadm", "-G", "kvaadm"});
        struct stat info = statOf(root.socketPath());
        EXPECT_EQ(info.st_uid, account.uid);
        EXPECT_EQ(info.st_gid, account.gid);
    }
    {
        // With no owner options the socket stays owned by root, 0:0.
        AgentProcess agent(root);
        struct stat info = statOf(root.socketPath());
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_gid, 0u);
    }
}

TEST_F(Startup, SocketModeFromTheOption) {
    // A fixed umask makes the "-1" case predictable: 0777 with 022 masked off gives 0755. The old
    // umask is restored after the loop.
    mode_t saved = umask(022);
    struct Case {
        std::vector<std::string> args;
        mode_t mode;
    };
    // "660" and "0660" both give 0660, so the value is read as octal with or without a leading
    // zero. With no option the mode is 0, so only root can connect.
    const std::vector<Case> cases = {
        {{"--socket-mode", "660"}, 0660},
        {{"-M", "0660"}, 0660},
        {{}, 0},                            // only root may connect
        {{"--socket-mode", "-1"}, 0755},    // as the bind made it under umask 022
        {{"--socket-mode", "8"}, 0},
    };
    for (const Case& c : cases) {
        AgentProcess agent(root, AgentMode::Foreground, c.args);
        // Masking with 07777 drops the file-type bits; the failure message names the case by its
        // option value.
        EXPECT_EQ(statOf(root.socketPath()).st_mode & 07777, c.mode) << (c.args.empty() ? "none" : c.args[1]);
    }
    umask(saved);
}

TEST_F(Startup, RunsAsTheServiceAccount) {
    kvatest::ServiceAccount account = kvatest::ensureServiceAccount();
    AgentProcess agent(root);
    const std::string uid = std::to_string(account.uid);
    const std::string gid = std::to_string(account.gid);
    // The four fields are the real, effective, saved and filesystem ids. All four must be the
    // account's, so the agent has no way back to root.
    EXPECT_EQ(statusLine(agent.pid(), "Uid"), "\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(statusLine(agent.pid(), "Gid"), "\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid);
    // The supplementary groups must be only the account's group; the trailing space is part of how
    // the kernel prints the list.
    EXPECT_EQ(statusLine(agent.pid(), "Groups"), "\t" + gid + " ");
    // The agent's working directory must be the base directory.
    EXPECT_EQ(linkTarget("/proc/" + std::to_string(agent.pid()) + "/cwd"), root.baseDir());
}

TEST_F(Startup, DaemonDetachesAndWritesItsPidFile) {
    AgentProcess agent(root, AgentMode::Daemon);
    // The launching process exits 0 once it has detached. The pid file then holds the daemon's
    // pid, with no trailing newline.
    EXPECT_EQ(exitCode(agent.launcherStatus()), 0);
    EXPECT_EQ(readFile(root.pidFilePath()), std::to_string(agent.pid()));
    // A session id equal to the pid means the daemon leads its own session.
    EXPECT_EQ(getsid(agent.pid()), agent.pid());
    for (int fd = 0; fd <= 2; ++fd) {
        EXPECT_EQ(linkTarget("/proc/" + std::to_string(agent.pid()) + "/fd/" + std::to_string(fd)), "/dev/null");
    }
    EXPECT_EQ(agent.post("transactionId=d1&action=test").out, kTestOk);
}

TEST_F(Startup, ForegroundIgnoresThePidFileOption) {
    writeFile(root.pidFilePath(), "kept");
    AgentProcess agent(root, AgentMode::Foreground, {"--pidfile", root.pidFilePath()});
    EXPECT_EQ(agent.post("transactionId=f1&action=test").out, kTestOk);
    // In foreground mode the pid file is neither written nor removed.
    EXPECT_EQ(readFile(root.pidFilePath()), "kept");
}

TEST_F(Startup, DaemonReplacesWhateverAnOldPidFileHeld) {
    writeFile(root.pidFilePath(), "4194304999\nleft by an earlier run\n");
    AgentProcess agent(root, AgentMode::Daemon);
    // The old contents are replaced entirely, not parsed or appended to.
    EXPECT_EQ(readFile(root.pidFilePath()), std::to_string(agent.pid()));
}

// Processes whose command line names path: an agent started on it.
std::vector<pid_t> processesNaming(const std::string& path) {
    std::vector<pid_t> found;
    UniqueDir proc(opendir("/proc"));
    if (!proc) return found;
    while (dirent* entry = readdir(proc.get())) {
        // Non-numeric entries such as "self" convert to 0 and are skipped.
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::string commandLine = readFile("/proc/" + std::string(entry->d_name) + "/cmdline");
        // cmdline separates arguments with NULs and ends with one. Turning them into spaces lets "
        // path " match the path as a whole argument after the first. A process that has already
        // gone reads as empty.
        std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
        if (commandLine.find(" " + path + " ") != std::string::npos) found.push_back(pid);
    }
    return found;
}

// One kind of non-regular file: prepare creates it at the given path.
struct PidPathCase {
    const char* name;
    std::function<void(const std::string& path)> prepare;
};

TEST_F(Startup, DaemonRefusesAPidFilePathThatIsNotARegularFileBeforeDetaching) {
    const std::string target = root.scratchDir() + "/precious";
    // Declared outside the cases so the socket case keeps its listener bound for the whole agent
    // run.
    FileDescriptor listening;
    const PidPathCase cases[] = {
        // Opening it for writing would wait for a reader forever.
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
        {"a directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
        {"a symbolic link to a file",
         [&](const std::string& path) {
             writeFile(target, "root's own file\n");
             ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
         }},
        {"a symbolic link to nothing",
         [&](const std::string& path) { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); }},
        {"a socket",
         [&](const std::string& path) {
             listening.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
             ASSERT_EQ(bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ASSERT_EQ(listen(listening.get(), 1), 0);
         }},
        {"a device", [](const std::string& path) { ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); }},
    };
    for (const PidPathCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Clears whatever the previous case left, including a directory, and removes the link
        // target so the dangling-link case really dangles.
        std::filesystem::remove_all(root.pidFilePath());
        std::filesystem::remove_all(target);
        row.prepare(root.pidFilePath());
        const std::map<std::string, std::string> before = describeTree(root.scratchDir());

        // Without --no-daemon the agent goes into daemon mode. It must refuse the pid file path
        // before detaching.
        AgentRun run = runAgentToEnd({"--socket", root.socketPath(), "--basedir", root.baseDir(), "--pidfile",
                                      root.pidFilePath()},
                                     root.path());
        const std::vector<pid_t> leftBehind = processesNaming(root.socketPath());
        // Any agent still running on this socket is killed before the checks, so a failing case
        // leaves no process behind.
        for (pid_t pid : leftBehind) kill(pid, SIGKILL);

        // This refusal exits with 1, unlike the startup failures above, which exit with 0.
        EXPECT_EQ(exitCode(run.status), 1);
        EXPECT_EQ(run.err, root.pidFilePath() + " is not a regular file\n");
        EXPECT_TRUE(leftBehind.empty()) << leftBehind.size() << " agent process(es) stayed";
        EXPECT_FALSE(exists(root.socketPath()));
        // The FIFO, directory, link target, socket or device must all be left exactly as they
        // were.
        EXPECT_EQ(describeTree(root.scratchDir()), before);
    }
}

TEST_F(Startup, KilledAgentLeavesItsSocketAndTheNextStartServes) {
    {
        AgentProcess first(root);
        // SIGKILL gives the agent no chance to unlink its socket; exitCode maps the kill to -1009.
        EXPECT_EQ(exitCode(first.stop(SIGKILL)), -1000 - SIGKILL);
    }
    EXPECT_TRUE(isSocket(root.socketPath()));
    AgentProcess second(root);
    EXPECT_EQ(second.post("transactionId=k1&action=test").out, kTestOk);
}

// Scans the process's descriptor table for the entry whose link reads "socket:[inode]". It returns
// that descriptor number, or -1 if the directory cannot be read or no entry matches. The . and ..
// entries are not links and never match.
int descriptorOf(pid_t pid, const std::string& inode) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    UniqueDir entries(opendir(dir.c_str()));
    if (!entries) return -1;
    while (dirent* entry = readdir(entries.get())) {
        if (linkTarget(dir + "/" + entry->d_name) == "socket:[" + inode + "]") return std::atoi(entry->d_name);
    }
    return -1;
}

// Shuts the agent's listening socket down for reading through a copy of its
// descriptor: its next accept fails as if the socket had broken.
bool breakListeningSocket(pid_t pid, const std::string& socketPath, std::string& why) {
    int target = descriptorOf(pid, kvaint::listeningInode(socketPath));
    if (target < 0) {
        why = "listening descriptor not found";
        return false;
    }
    // pidfd_getfd copies a descriptor out of another process. It needs kernel support and ptrace
    // access to the agent; each failure is reported through why so callers can skip the test.
    FileDescriptor pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.valid()) {
        why = std::string("pidfd_open: ") + std::strerror(errno);
        return false;
    }
    FileDescriptor copy(static_cast<int>(syscall(SYS_pidfd_getfd, pidfd.get(), target, 0)));
    if (!copy.valid()) {
        why = std::string("pidfd_getfd: ") + std::strerror(errno);
        return false;
    }
    // The copy refers to the same open socket as the agent's descriptor, so shutting it down
    // affects the agent. The copy itself is closed on return and the agent's descriptor stays
    // open.
    if (shutdown(copy.get(), SHUT_RD) != 0) {
        why = std::string("shutdown: ") + std::strerror(errno);
        return false;
    }
    return true;
}

TEST_F(Startup, ClosedStandardDescriptorsAreReopenedBeforeTheSocketIsMade) {
    kvatest::ServiceAccount account = kvatest::ensureServiceAccount();
    std::vector<std::string> words{kvatest::agentBinary(), "--no-daemon", "--socket", root.socketPath(),
                                   "--basedir", root.baseDir()};
    std::vector<char*> argv;
    // execv takes non-const char pointers; data() on each string supplies them, and the list ends
    // with nullptr.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    // The child closes 0, 1 and 2 before exec, so the agent starts with no standard descriptors.
    // _exit(127) after a failed exec avoids running the test framework's cleanup in the child.
    if (child == 0) {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Ready once it runs as kvaadm: the socket was made before the switch.
    const std::string serviceUid = "\t" + std::to_string(account.uid) + "\t";
    // Polls up to 4000 times, 5 ms apart, about 20 seconds in all. The Uid line begins with
    // "\tuid\t" once the real id has switched, and WNOHANG catches an agent that died first.
    for (int step = 0; step < 4000 && statusLine(child, "Uid").find(serviceUid) != 0; ++step) {
        int ended = 0;
        if (waitpid(child, &ended, WNOHANG) == child) FAIL() << "agent ended with " << exitCode(ended);
        usleep(5000);
    }
    ASSERT_EQ(statusLine(child, "Uid").find(serviceUid), 0u);
    const std::string fds = "/proc/" + std::to_string(child) + "/fd/";
    // The standard descriptors must have been reopened on /dev/null.
    for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(linkTarget(fds + std::to_string(fd)), "/dev/null") << fd;
    // A number above 2 shows the listening socket did not take one of the closed standard slots.
    EXPECT_GT(descriptorOf(child, kvaint::listeningInode(root.socketPath())), 2);
    // This agent was started without AgentProcess, so the test kills and reaps it itself.
    kill(child, SIGKILL);
    int ended = 0;
    waitpid(child, &ended, 0);
}

TEST_F(Startup, BrokenListeningSocketEndsServingAndRemovesItsFiles) {
    // With several processes each one meets the broken socket: the agent
    // ends as a whole instead of starting ever new ones.
    for (const char* workers : {"1", "3"}) {
        // Daemon mode, so the check below also covers removal of the pid file.
        AgentProcess agent(root, AgentMode::Daemon, {"--workers", workers});
        ASSERT_EQ(agent.post("transactionId=b1&action=test").out, kTestOk);
        // Server processes are recorded before the break so the test can confirm that each of them
        // ends.
        const std::vector<pid_t> servers = kvatest::childrenOf(agent.pid());
        std::string why;
        if (!breakListeningSocket(agent.pid(), root.socketPath(), why)) GTEST_SKIP() << why;
        // Ending because the socket broke counts as a normal end, status 0.
        EXPECT_EQ(exitCode(agent.waitForExit()), 0) << workers;
        EXPECT_FALSE(exists(root.socketPath())) << workers;
        EXPECT_FALSE(exists(root.pidFilePath())) << workers;
        // eventually polls, because the servers may end slightly after the main process.
        for (pid_t server : servers) EXPECT_TRUE(kvatest::eventually([&] { return kvatest::processGone(server); }));
    }
}

TEST_F(Startup, EndOfServingInForegroundKeepsAnUnrelatedPidFile) {
    writeFile(root.pidFilePath(), "kept");
    AgentProcess agent(root, AgentMode::Foreground, {"--pidfile", root.pidFilePath()});
    std::string why;
    if (!breakListeningSocket(agent.pid(), root.socketPath(), why)) GTEST_SKIP() << why;
    EXPECT_EQ(exitCode(agent.waitForExit()), 0);
    EXPECT_FALSE(exists(root.socketPath()));
    // Ending in foreground removes the socket but leaves the pid file alone, since foreground mode
    // never wrote it.
    EXPECT_EQ(readFile(root.pidFilePath()), "kept");
}

}  // namespace
