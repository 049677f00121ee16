// The listening socket: taken over from a holder that passes it as systemd
// does (and refused when what is passed is not that socket), made by the agent
// itself with its mode at bind, the path made way for only when it holds a
// socket nobody serves on, and what a stop does to it: every process drops
// its copy at once; the agent's own socket file goes at once, a passed one
// stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <grp.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "runtime/fd.h"
#include "tests/integration/live_agent.h"
#include "tests/integration/restart_support.h"
#include "tests/soak/live_fixtures.h"
#include "tests/support/agent_process.h"

#ifndef KVA_NO_CHMOD_PRELOAD
#error "KVA_NO_CHMOD_PRELOAD must name the preloaded library"
#endif

namespace {

using kvaint::exitCode;
using kvatest::AgentMode;
using kvatest::AgentProcess;
using kvatest::AgentRoot;
using kvatest::eventually;

const std::string kTestOk = "Content-type: text/html\n\nOK";
const char* const kPassedFailed = "Unable to take over the passed socket: ";

struct stat statOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info;
}

bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

FileDescriptor unixSocket(int type, const std::string& path, bool listening) {
    FileDescriptor fd(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    if (listening) {
        EXPECT_EQ(listen(fd.get(), 16), 0);
    }
    return fd;
}

FileDescriptor tcpListener() {
    FileDescriptor fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd.get(), 16), 0);
    return fd;
}

// What stands in LISTEN_PID: the started process's own id, a text, or nothing.
struct PassedEnvironment {
    bool ownPid = true;
    const char* pidText = nullptr;  // used when !ownPid; nullptr: unset
    const char* fdsText = "1";      // nullptr: unset
};

// Starts the agent with fd on descriptor 3 (none when -1), the LISTEN_
// variables of passed and extraEnvironment (which replaces variables of the
// same name); standard error to errorPath.
// Everything is prepared before the fork.
pid_t startWithPassed(const std::vector<std::string>& args, int fd, const PassedEnvironment& passed,
                      const std::string& errorPath, const std::vector<std::string>& extraEnvironment = {}) {
    std::vector<std::string> words{kvatest::agentBinary()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const bool replaced = std::any_of(extraEnvironment.begin(), extraEnvironment.end(), [&](const std::string& extra) {
            return text.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
        });
        if (text.rfind("LISTEN_", 0) != 0 && !replaced) entries.push_back(text);
    }
    entries.insert(entries.end(), extraEnvironment.begin(), extraEnvironment.end());
    if (passed.fdsText != nullptr) entries.push_back(std::string("LISTEN_FDS=") + passed.fdsText);
    if (!passed.ownPid && passed.pidText != nullptr) entries.push_back(std::string("LISTEN_PID=") + passed.pidText);
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    char ownPid[32] = "LISTEN_PID=";
    if (passed.ownPid) envp.push_back(ownPid);
    envp.push_back(nullptr);
    const int opened = open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (opened < 0) return -1;
    // Above descriptor 3, which the child closes or fills with the socket:
    // a test process with 3 free would otherwise get the error file there.
    const int errorFd = fcntl(opened, F_DUPFD_CLOEXEC, 10);
    close(opened);
    if (errorFd < 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        // Whoever started the test (ctest, a shell) may have left its own
        // descriptor 3 open to us: "none" has to be made so.
        if (fd < 0) close(3);
        if (fd >= 0 && (fd == 3 ? fcntl(3, F_SETFD, 0) : dup2(fd, 3)) < 0) _exit(126);
        if (dup2(errorFd, STDERR_FILENO) < 0) _exit(126);
        char digits[16];
        int count = 0;
        for (pid_t pid = getpid(); pid > 0; pid /= 10) digits[count++] = static_cast<char>('0' + pid % 10);
        char* end = ownPid + std::strlen(ownPid);
        while (count > 0) *end++ = digits[--count];
        *end = '\0';
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(errorFd);
    return child;
}

int waitBounded(pid_t pid, int timeoutMs = 20000) {
    int status = -1;
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return status;
}

bool holdsSocket(pid_t pid, const std::string& inode) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    UniqueDir entries(opendir(dir.c_str()));
    if (!entries) return false;
    while (dirent* entry = readdir(entries.get())) {
        char target[128];
        const ssize_t length = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == "socket:[" + inode + "]") return true;
    }
    return false;
}

// The agent's processes: the supervisor and its serving processes.
std::vector<pid_t> agentProcesses(pid_t agent) {
    std::vector<pid_t> all{agent};
    for (pid_t child : kvatest::childrenOf(agent)) all.push_back(child);
    return all;
}

// probe MARKS TAG: notes its pid, reports what it inherited, waits for go-TAG.
const std::string kProbeBody = std::string(kvaint::kWaitForFunction) +
                               "echo $$ > \"$1/pid-$2\"\n"
                               "wait_for \"$1/go-$2\" || exit 9\n"
                               "env | grep '^LISTEN_'\n"
                               "echo \"sockets: $(ls -l /proc/$$/fd | grep -c 'socket:')\"\n";

class Socket : public ::testing::Test {
protected:
    std::string errorPath() const { return root.scratchDir() + "/agent.err"; }
    std::string otherPath() const { return root.scratchDir() + "/run/other.sock"; }

    std::vector<std::string> foreground(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args{"--socket", root.socketPath(), "--basedir", root.baseDir(), "--no-daemon"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Starts the probe on its own connection and waits until it runs.
    std::future<kvatest::FcgiReply> probeInFlight(const std::string& tag) {
        tags_.push_back(tag);
        auto pending = kvaint::execInBackground(root.socketPath(), "probe-" + tag, probe.name(), {marks.path(), tag});
        EXPECT_TRUE(marks.waitFor("pid-" + tag));
        return pending;
    }

    void TearDown() override {
        for (const std::string& tag : tags_) {
            if (!marks.has("go-" + tag)) marks.create("go-" + tag);
        }
    }

    AgentRoot root;
    kvaint::MarksDir marks{root};
    kvalive::ScopedUtility probe{"probe", kProbeBody};
    std::vector<std::string> tags_;
};

TEST_F(Socket, PassedSocketThatIsNotTheListeningSocketOfThePathIsRefused) {
    const FileDescriptor good = unixSocket(SOCK_STREAM, root.socketPath(), true);
    const FileDescriptor elsewhere = unixSocket(SOCK_STREAM, otherPath(), true);
    const FileDescriptor idle = unixSocket(SOCK_STREAM, root.scratchDir() + "/run/idle.sock", false);
    const FileDescriptor datagram = unixSocket(SOCK_DGRAM, root.scratchDir() + "/run/dgram.sock", false);
    const FileDescriptor tcp = tcpListener();
    struct Case {
        const char* name;
        int fd;
        PassedEnvironment passed;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"two sockets", good.get(), {true, nullptr, "2"}, "LISTEN_FDS is \"2\", not one socket"},
        {"no count", good.get(), {true, nullptr, nullptr}, "LISTEN_FDS is unset, not one socket"},
        {"another process's", good.get(), {false, "1", "1"}, "LISTEN_PID is \"1\", not this process's id "},
        {"no pid", good.get(), {false, nullptr, "1"}, "LISTEN_PID is unset, not this process's id "},
        {"nothing on 3", -1, {}, "no socket on descriptor 3"},
        {"TCP", tcp.get(), {}, "descriptor 3 is not a Unix stream socket"},
        {"datagram", datagram.get(), {}, "descriptor 3 is not a Unix stream socket"},
        {"not listening", idle.get(), {}, "descriptor 3 does not listen"},
        {"bound elsewhere", elsewhere.get(), {}, "descriptor 3 is bound to " + otherPath() + ", not " + root.socketPath()},
    };
    const struct stat before = statOf(root.socketPath());
    for (const Case& c : cases) {
        const pid_t agent = startWithPassed(foreground(), c.fd, c.passed, errorPath());
        ASSERT_GT(agent, 0);
        EXPECT_EQ(exitCode(waitBounded(agent)), 1) << c.name;
        const std::string err = readFile(errorPath());
        EXPECT_EQ(err.rfind(kPassedFailed + c.reason, 0), 0u) << c.name << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
        // Refused before anything was made or removed.
        EXPECT_EQ(statOf(root.socketPath()).st_ino, before.st_ino) << c.name;
        EXPECT_TRUE(exists(otherPath())) << c.name;
    }
}

// Started by a waiting connection with options it cannot serve with, the
// agent answers the connections in the passed socket's queue with 503 and
// the reason instead of leaving them to start it again and again, says the
// reason once (without the option table under a service manager) and ends
// with status 1; the socket stays as it was for the repaired agent.
TEST_F(Socket, BrokenOptionsAnswerTheWaitingConnectionsWithTheReasonAndAreSaidOnce) {
    const FileDescriptor listener = unixSocket(SOCK_STREAM, root.socketPath(), true);
    const std::string answerHead = "Status: 503 Service Unavailable\r\nContent-type: text/plain\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> extraArgs;
        std::vector<std::string> environment;
        std::string reason;
        bool tablePrinted;
    };
    const std::string typo = "unrecognised option '--comand-timeout'";
    const std::vector<Case> cases = {
        {"typo under a service manager", {"--comand-timeout", "5"}, {"INVOCATION_ID=0123abcd"}, typo, false},
        {"bad number, notify socket", {"--workers", "0"}, {"NOTIFY_SOCKET=/nonexistent/notify"},
         "the argument ('0') for option 'workers' is invalid", false},
        {"typo by hand", {"--comand-timeout", "5"}, {}, typo, true},
        {"help under a service manager", {"--help"}, {"INVOCATION_ID=0123abcd"},
         "--help shows the usage, it starts no agent", false},
    };
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<kvatest::FcgiConnection>> waiting;
        for (int index = 0; index < 2; ++index) {
            waiting.push_back(std::make_unique<kvatest::FcgiConnection>(root.socketPath()));
            ASSERT_TRUE(waiting.back()->sendWholeRequest(kvatest::requestParams("POST", "transactionId=w&action=test"), ""));
        }
        kvatest::FcgiConnection silent(root.socketPath());
        const pid_t agent = startWithPassed(foreground(c.extraArgs), listener.get(), {}, errorPath(), c.environment);
        ASSERT_GT(agent, 0);
        for (auto& connection : waiting) {
            const kvatest::FcgiReply reply = connection->readReply();
            EXPECT_TRUE(reply.ended) << c.name;
            EXPECT_EQ(reply.out, answerHead + "Agent options are invalid: " + c.reason + "\n") << c.name;
        }
        EXPECT_TRUE(silent.waitForClose(20000)) << c.name << ": a connection that begins no request is closed";
        EXPECT_EQ(exitCode(waitBounded(agent)), 1) << c.name;
        const std::string err = readFile(errorPath());
        if (c.tablePrinted) {
            EXPECT_EQ(err.rfind("ERROR: " + c.reason + "\n\nOptions:\n", 0), 0u) << c.name << ": " << err;
        } else {
            EXPECT_EQ(err, "ERROR: " + c.reason + "\n") << c.name;
        }
        // The queue is the socket's still: a connection made now waits in it.
        kvatest::FcgiConnection later(root.socketPath());
        EXPECT_TRUE(later.sendWholeRequest(kvatest::requestParams("POST", "transactionId=l&action=test"), "")) << c.name;
        pollfd entry{listener.get(), POLLIN, 0};
        EXPECT_EQ(poll(&entry, 1, 0), 1) << c.name;
        FileDescriptor accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_TRUE(accepted.valid()) << c.name;
    }
}

TEST_F(Socket, PassedSocketServesAndStaysAsItWasAndUtilitiesNeverSeeIt) {
    const std::string holderErrors = root.scratchDir() + "/holder.err";
    kvarestart::SocketHolder holder(root.socketPath(), "www-data", "www-data", "660", 64, holderErrors);
    const struct stat made = statOf(root.socketPath());
    for (const char* workers : {"1", "3"}) {
        const std::string tag = workers;
        const pid_t agent = holder.start({kvatest::agentBinary(), "--socket", root.socketPath(), "--basedir",
                                          root.baseDir(), "--no-daemon", "--workers", workers, "--socket-user",
                                          "root", "--socket-mode", "600"});
        EXPECT_EQ(kvatest::fcgiRequest(root.socketPath(), kvatest::requestParams("POST", "transactionId=held&action=test")).out,
                  kTestOk)
            << workers;
        auto pending = probeInFlight(tag);
        marks.create("go-" + tag);
        const kvaint::ExecResult result = kvaint::onlyResult(kvaint::replyOf(pending));
        EXPECT_EQ(result.code, 0) << workers << ": " << result.error;
        EXPECT_EQ(result.output, "sockets: 0\n") << workers;
        EXPECT_EQ(exitCode(holder.stop()), 0) << workers;
        EXPECT_TRUE(kvatest::processGone(agent));
        const struct stat after = statOf(root.socketPath());
        EXPECT_EQ(after.st_ino, made.st_ino) << workers;
        EXPECT_EQ(after.st_mode, made.st_mode) << workers;
        EXPECT_EQ(after.st_uid, made.st_uid) << workers;
        EXPECT_EQ(after.st_gid, made.st_gid) << workers;
    }
    // One notice for each agent, and, the holder being a service manager,
    // the settings each served with and the warning that nothing bounds a
    // utility; none other.
    const std::string notice = "--socket-user, --socket-group and --socket-mode are ignored: the socket was passed in\n";
    const auto started = [&](const char* processes) {
        return notice + "Serving with: processes " + processes +
               ", command timeout none, output limit none, stop timeout 30 s, client timeout 60 s, lock timeout 60 "
               "s, body limit none, metrics file none, base directory " +
               root.baseDir() +
               "\n<4>WARNING: running with neither a command timeout nor an output limit: a hung utility holds a "
               "serving process for good\n";
    };
    // Each start also says how its commands are contained, which depends
    // on the host's cgroups (the container test checks it where it is known).
    std::istringstream lines(readFile(holderErrors));
    std::string rest;
    int containment = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Commands ", 0) == 0) {
            ++containment;
        } else {
            rest += line + "\n";
        }
    }
    EXPECT_EQ(containment, 2);
    EXPECT_EQ(rest, started("1") + started("3"));
    EXPECT_EQ(holder.quit(), 0);
}

TEST_F(Socket, ServiceManagerHearsReadyStatusAndStoppingAndNoTextOfAClient) {
    kvarestart::SocketHolder holder(root.socketPath(), "root", "root", "600", 64, root.scratchDir() + "/holder.err");
    for (const char* workers : {"1", "3"}) {
        const pid_t agent = holder.start({kvatest::agentBinary(), "--socket", root.socketPath(), "--basedir",
                                          root.baseDir(), "--no-daemon", "--workers", workers});
        // A transaction id may hold a line feed: it must not become an
        // assignment of its own.
        const std::string tag = std::string("status") + workers;
        tags_.push_back(tag);
        auto pending = kvaint::execInBackground(root.socketPath(), "t%0AREADY%3D0%0AMAINPID%3D1", probe.name(),
                                                {marks.path(), tag});
        ASSERT_TRUE(marks.waitFor("pid-" + tag));
        const std::string shown = "in flight: t?READY?0?MAINPID?1";
        EXPECT_TRUE(eventually([&] {
            for (const std::string& message : holder.notifications()) {
                if (message.find(shown) != std::string::npos) return true;
            }
            return false;
        })) << workers;
        marks.create("go-" + tag);
        EXPECT_EQ(kvaint::onlyResult(kvaint::replyOf(pending)).code, 0) << workers;
        EXPECT_EQ(exitCode(holder.stop()), 0) << workers;
        std::size_t ready = 0;
        std::size_t stopping = 0;
        for (const std::string& message : holder.notifications()) {
            if (message.rfind(std::to_string(agent) + " ", 0) != 0) continue;
            if (message.find("READY=1") != std::string::npos) ++ready;
            if (message.find("STOPPING=1") != std::string::npos) ++stopping;
            // The holder shows a line feed as " | ".
            EXPECT_EQ(message.find(" | READY=0"), std::string::npos) << message;
            EXPECT_EQ(message.find(" | MAINPID"), std::string::npos) << message;
        }
        EXPECT_EQ(ready, 1u) << workers;
        EXPECT_EQ(stopping, 1u) << workers;
    }
    EXPECT_EQ(holder.quit(), 0);
}

TEST_F(Socket, StopDropsEveryCopyOfThePassedSocketAtOnceAndItsQueueWaitsForTheNextAgent) {
    kvarestart::SocketHolder holder(root.socketPath(), "root", "root", "600", 64, root.scratchDir() + "/holder.err");
    const std::string inode = kvaint::listeningInode(root.socketPath());
    ASSERT_FALSE(inode.empty());
    for (const char* workers : {"1", "3"}) {
        const std::string tag = workers;
        const pid_t agent = holder.start({kvatest::agentBinary(), "--socket", root.socketPath(), "--basedir",
                                          root.baseDir(), "--no-daemon", "--workers", workers});
        auto pending = probeInFlight(tag);
        const std::vector<pid_t> processes = agentProcesses(agent);
        ASSERT_EQ(kill(agent, SIGTERM), 0);
        // While the request still runs, no process of the agent holds the
        // socket any more: nothing it will never accept waits in its queue.
        for (pid_t process : processes) {
            EXPECT_TRUE(eventually([&] { return !holdsSocket(process, inode); })) << workers << " " << process;
        }
        // A request that comes now waits in the queue for the next agent.
        auto waiting = std::async(std::launch::async, [&] {
            return kvatest::fcgiRequest(root.socketPath(), kvatest::requestParams("POST", "transactionId=queued&action=test"));
        });
        marks.create("go-" + tag);
        EXPECT_EQ(kvaint::onlyResult(kvaint::replyOf(pending)).code, 0) << workers;
        EXPECT_EQ(exitCode(holder.stop()), 0) << workers;
        holder.start({kvatest::agentBinary(), "--socket", root.socketPath(), "--basedir", root.baseDir(), "--no-daemon"});
        EXPECT_EQ(waiting.get().out, kTestOk) << workers;
        EXPECT_EQ(exitCode(holder.stop()), 0) << workers;
    }
    EXPECT_EQ(holder.quit(), 0);
}

TEST_F(Socket, StopRemovesTheAgentsOwnSocketAtOnceWhileTheRequestInFlightFinishes) {
    for (const char* workers : {"1", "3"}) {
        const std::string tag = std::string("own") + workers;
        AgentProcess agent(root, AgentMode::Foreground, {"--workers", workers});
        auto pending = probeInFlight(tag);
        ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
        // Clients are refused at once instead of waiting in a queue that
        // nobody will accept from.
        EXPECT_TRUE(eventually([&] { return !exists(root.socketPath()); })) << workers;
        EXPECT_TRUE(eventually([&] { return kvaint::listeningInode(root.socketPath()).empty(); })) << workers;
        EXPECT_TRUE(agent.running()) << workers;
        marks.create("go-" + tag);
        EXPECT_EQ(kvaint::onlyResult(kvaint::replyOf(pending)).code, 0) << workers;
        EXPECT_EQ(exitCode(agent.waitForExit(60000)), 0) << workers;
    }
}

TEST_F(Socket, OwnSocketHasItsModeAndOwnerFromTheBindOn) {
    // Every chmod fails in the agent: the mode must come from the bind.
    const std::string preload = std::string("LD_PRELOAD=") + KVA_NO_CHMOD_PRELOAD;
    // A sanitized agent insists on its runtime coming first otherwise.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string sanitizerOptions =
        std::string("ASAN_OPTIONS=") + (sanitizer != nullptr ? std::string(sanitizer) + ":" : "") +
        "verify_asan_link_order=0";
    const pid_t agent = startWithPassed(
        foreground({"--socket-user", "www-data", "--socket-group", "www-data", "--socket-mode", "660"}), -1,
        PassedEnvironment{false, nullptr, nullptr}, errorPath(), {preload, sanitizerOptions});
    ASSERT_GT(agent, 0);
    ASSERT_TRUE(eventually([&] { return !kvaint::listeningInode(root.socketPath()).empty() || kvatest::processGone(agent); }))
        << readFile(errorPath());
    const struct stat info = statOf(root.socketPath());
    EXPECT_EQ(info.st_mode & 07777, 0660u) << readFile(errorPath());
    EXPECT_EQ(info.st_uid, getpwnam("www-data")->pw_uid);
    EXPECT_EQ(info.st_gid, getgrnam("www-data")->gr_gid);
    kill(agent, SIGTERM);
    EXPECT_EQ(exitCode(waitBounded(agent)), 0);
}

TEST_F(Socket, AnotherAgentServingOnThePathIsLeftServing) {
    for (AgentMode mode : {AgentMode::Foreground, AgentMode::Daemon}) {
        AgentProcess first(root, mode);
        const ino_t inode = statOf(root.socketPath()).st_ino;
        const std::string pidFile = mode == AgentMode::Daemon ? readFile(root.pidFilePath()) : "";
        std::vector<std::string> args{"--socket", root.socketPath(), "--basedir", root.baseDir()};
        if (mode == AgentMode::Daemon) {
            args.insert(args.end(), {"--pidfile", root.pidFilePath()});
        } else {
            args.push_back("--no-daemon");
        }
        kvatest::AgentRun second = kvatest::runAgentToEnd(args, root.path());
        EXPECT_EQ(exitCode(second.status), 1);
        EXPECT_EQ(second.err, "another agent serves on " + root.socketPath() + "\n");
        EXPECT_EQ(statOf(root.socketPath()).st_ino, inode);
        if (mode == AgentMode::Daemon) {
            EXPECT_EQ(readFile(root.pidFilePath()), pidFile);
        }
        EXPECT_EQ(first.post("transactionId=first&action=test").out, kTestOk);
    }
}

TEST_F(Socket, OnlyASocketIsEverRemovedFromThePath) {
    const std::string target = root.scratchDir() + "/precious";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::function<bool()> intact;
    };
    const std::vector<Case> cases = {
        {"a regular file", [&] { kvalive::writeFileText(root.socketPath(), "operator's data", 0600); },
         [&] { return readFile(root.socketPath()) == "operator's data"; }},
        {"a directory", [&] { mkdir(root.socketPath().c_str(), 0755); },
         [&] { return S_ISDIR(statOf(root.socketPath()).st_mode); }},
        {"a link to a socket",
         [&] {
             FileDescriptor bound = unixSocket(SOCK_STREAM, target, false);
             EXPECT_EQ(symlink(target.c_str(), root.socketPath().c_str()), 0);
         },
         [&] { return S_ISLNK(statOf(root.socketPath()).st_mode) && exists(target); }},
    };
    for (const Case& c : cases) {
        c.make();
        kvatest::AgentRun run = kvatest::runAgentToEnd(foreground(), root.path());
        EXPECT_EQ(exitCode(run.status), 1) << c.name;
        EXPECT_EQ(run.err, root.socketPath() + " is not a socket\n") << c.name;
        EXPECT_TRUE(c.intact()) << c.name;
        std::filesystem::remove_all(root.socketPath());
        std::filesystem::remove_all(target);
    }
}

TEST_F(Socket, ReplacedPidFileAndSocketAreLeftToTheirNewOwner) {
    AgentProcess agent(root, AgentMode::Daemon);
    ASSERT_EQ(agent.post("transactionId=r1&action=test").out, kTestOk);
    // Another agent started on the same paths took them over.
    ASSERT_EQ(unlink(root.socketPath().c_str()), 0);
    const FileDescriptor replacement = unixSocket(SOCK_STREAM, root.socketPath(), true);
    const ino_t inode = statOf(root.socketPath()).st_ino;
    kvalive::writeFileText(root.pidFilePath(), "4242", 0644);
    EXPECT_EQ(exitCode(agent.stop()), 0);
    EXPECT_EQ(statOf(root.socketPath()).st_ino, inode);
    EXPECT_EQ(readFile(root.pidFilePath()), "4242");
}

TEST_F(Socket, BacklogComesFromTheOption) {
    // /proc/net/unix does not show a listener's backlog, so the queue is
    // filled instead: connections beyond it are refused.
    for (unsigned backlog : {3u, 7u}) {
        AgentProcess agent(root, AgentMode::Foreground, {"--backlog", std::to_string(backlog)});
        // Stop the agent from accepting: it waits for the probe.
        auto pending = probeInFlight(std::to_string(backlog));
        std::vector<FileDescriptor> queued;
        for (unsigned i = 0; i < 64; ++i) {
            FileDescriptor client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, root.socketPath().c_str(), sizeof address.sun_path - 1);
            if (connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
            queued.push_back(std::move(client));
        }
        // The kernel lets one more in than the backlog.
        EXPECT_EQ(queued.size(), backlog + 1) << backlog;
        marks.create("go-" + std::to_string(backlog));
        EXPECT_EQ(kvaint::onlyResult(kvaint::replyOf(pending)).code, 0);
    }
}

}  // namespace
