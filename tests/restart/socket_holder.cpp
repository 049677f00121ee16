// Holds a listening Unix socket the way systemd's socket units do and starts
// agents on it one after another, each with the socket at descriptor 3 and
// LISTEN_PID/LISTEN_FDS in its environment. Used by the restart test and the
// restart benchmark; runs as root.
//
//   kva_socket_holder SOCKET OWNER GROUP MODE BACKLOG [quiet]
//
// OWNER and GROUP are names or ids, MODE octal. The socket is bound once with
// them (as systemd does: the mode from the umask at bind, the owner before
// listen) and kept until the end. Like systemd with Type=notify, the holder
// also gives every program NOTIFY_SOCKET (a datagram socket at SOCKET.notify)
// and reports what it is told there. Commands on standard input, one a line,
// words separated by blanks:
//   start PROGRAM ARG...   starts PROGRAM with the socket, waits for its
//                          READY=1; answers "started PID" (or "ended
//                          WAIT-STATUS" when it ends first)
//   stop                   SIGTERM to the program started last, then waits for
//                          it; answers "ended WAIT-STATUS"
//   quit (or end of input) stops a running program, removes the socket file
//                          and ends
// "ready" once the socket listens, and "notify PID TEXT" for every message
// (its line feeds shown as " | "; not with quiet). A program gets SIGTERM
// when the holder dies, and SIGKILL when it is not ready within a minute. Answers go to standard output, one a line; a failure ends the holder with
// "error TEXT" and status 1. The programs inherit standard error.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <iostream>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

bool quiet = false;

[[noreturn]] void fail(const std::string& what) {
    std::cout << "error " << what << ": " << std::strerror(errno) << std::endl;
    std::exit(1);
}

uid_t userId(const std::string& text) {
    if (text.find_first_not_of("0123456789") == std::string::npos) return static_cast<uid_t>(std::stoul(text));
    const passwd* account = getpwnam(text.c_str());
    if (account == nullptr) fail("no user " + text);
    return account->pw_uid;
}

gid_t groupId(const std::string& text) {
    if (text.find_first_not_of("0123456789") == std::string::npos) return static_cast<gid_t>(std::stoul(text));
    const group* entry = getgrnam(text.c_str());
    if (entry == nullptr) fail("no group " + text);
    return entry->gr_gid;
}

int bindSocket(const std::string& path, uid_t uid, gid_t gid, mode_t mode, int backlog) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) fail("socket path too long");
    std::strcpy(address.sun_path, path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    unlink(path.c_str());
    const mode_t previous = umask(~mode & 0777);
    const int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    umask(previous);
    if (bound != 0) fail("bind " + path);
    if (lchown(path.c_str(), uid, gid) != 0) fail("chown " + path);
    if (listen(fd, backlog) != 0) fail("listen");
    return fd;
}

// Only async-signal-safe calls between fork and exec: the pid is written
// into storage made before the fork.
[[noreturn]] void execWithSocket(int listener, std::vector<std::string>& words, std::vector<std::string>& environment) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (listener == 3) {
        fcntl(3, F_SETFD, 0);
    } else if (dup2(listener, 3) != 3) {
        _exit(126);
    }
    char pidText[32] = "LISTEN_PID=";
    char digits[16];
    int count = 0;
    for (pid_t pid = getpid(); pid > 0; pid /= 10) digits[count++] = static_cast<char>('0' + pid % 10);
    char* end = pidText + std::strlen(pidText);
    while (count > 0) *end++ = digits[--count];
    *end = '\0';
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.back() = pidText;
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

std::vector<std::string> environmentForProgram(const std::string& notifyPath) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("LISTEN_", 0) != 0 && text.rfind("NOTIFY_SOCKET=", 0) != 0) environment.push_back(text);
    }
    environment.push_back("NOTIFY_SOCKET=" + notifyPath);
    environment.push_back("LISTEN_FDS=1");
    environment.push_back("LISTEN_PID=");  // filled in by the child
    return environment;
}

int bindNotifySocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) fail("notify path too long");
    std::strcpy(address.sun_path, path.c_str());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fail("socket");
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind " + path);
    // Anyone may send, as to systemd's own socket: the agent has switched
    // accounts by the time it stops.
    if (chmod(path.c_str(), 0777) != 0) fail("chmod " + path);
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) fail("SO_PASSCRED");
    return fd;
}

// Reports every message waiting; true when one from pid said READY=1.
bool drainNotifications(int fd, pid_t pid) {
    bool ready = false;
    for (;;) {
        char text[4096];
        char control[CMSG_SPACE(sizeof(ucred))];
        iovec part{text, sizeof text - 1};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t count = recvmsg(fd, &message, MSG_DONTWAIT);
        if (count < 0) return ready;
        pid_t sender = -1;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
                ucred credentials;
                std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
                sender = credentials.pid;
            }
        }
        std::string body(text, static_cast<std::size_t>(count));
        if (sender == pid && ("\n" + body + "\n").find("\nREADY=1\n") != std::string::npos) ready = true;
        for (std::size_t at; (at = body.find('\n')) != std::string::npos;) body.replace(at, 1, " | ");
        if (!quiet) std::cout << "notify " << sender << " " << body << "\n";
    }
}

// Waits for the program to end, reporting its messages meanwhile.
int waitReporting(pid_t pid, int notifyFd) {
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidFd < 0) fail("pidfd_open");
    pollfd watched[2] = {{pidFd, POLLIN, 0}, {notifyFd, POLLIN, 0}};
    while (poll(watched, 2, -1) < 0 || watched[0].revents == 0) {
        drainNotifications(notifyFd, pid);
    }
    close(pidFd);
    int status = 0;
    while (waitpid(pid, &status, 0) != pid) {
        if (errno != EINTR) fail("waitpid");
    }
    drainNotifications(notifyFd, pid);
    return status;
}

// Waits for READY=1 from pid; false when it ended first (reaped, status set).
bool waitForReady(pid_t pid, int notifyFd, int& status) {
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidFd < 0) fail("pidfd_open");
    pollfd watched[2] = {{notifyFd, POLLIN, 0}, {pidFd, POLLIN, 0}};
    const long long deadline = time(nullptr) + 60;
    bool ready = false;
    while (!ready) {
        poll(watched, 2, 1000);
        ready = drainNotifications(notifyFd, pid);
        if (!ready && watched[1].revents != 0) break;
        if (!ready && time(nullptr) > deadline) {
            kill(pid, SIGKILL);
            break;
        }
    }
    close(pidFd);
    if (ready) return true;
    status = waitReporting(pid, notifyFd);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 && !(argc == 7 && std::string(argv[6]) == "quiet")) {
        std::cerr << "usage: kva_socket_holder SOCKET OWNER GROUP MODE BACKLOG [quiet]" << std::endl;
        return 2;
    }
    quiet = argc == 7;
    signal(SIGPIPE, SIG_IGN);
    const std::string path = argv[1];
    const int listener = bindSocket(path, userId(argv[2]), groupId(argv[3]),
                                    static_cast<mode_t>(std::strtoul(argv[4], nullptr, 8)), std::atoi(argv[5]));
    const std::string notifyPath = path + ".notify";
    const int notifyFd = bindNotifySocket(notifyPath);
    std::cout << "ready" << std::endl;
    pid_t running = -1;
    std::string pending;
    bool inputEnded = false;
    while (!inputEnded) {
        const std::size_t end = pending.find('\n');
        if (end == std::string::npos) {
            // Messages are reported while the holder waits for a command.
            pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {notifyFd, POLLIN, 0}};
            if (poll(watched, 2, -1) < 0) continue;
            drainNotifications(notifyFd, running);
            std::cout << std::flush;
            if (watched[0].revents == 0) continue;
            char buffer[4096];
            const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
            if (count <= 0) inputEnded = true;
            if (count > 0) pending.append(buffer, static_cast<std::size_t>(count));
            continue;
        }
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "start") {
            std::vector<std::string> program;
            for (std::string word; words >> word;) program.push_back(word);
            if (program.empty()) fail("start without a program");
            std::vector<std::string> environment = environmentForProgram(notifyPath);
            const pid_t child = fork();
            if (child < 0) fail("fork");
            if (child == 0) execWithSocket(listener, program, environment);
            int status = 0;
            if (waitForReady(child, notifyFd, status)) {
                running = child;
                std::cout << "started " << child << std::endl;
            } else {
                std::cout << "ended " << status << std::endl;
            }
        } else if (command == "stop") {
            if (running < 0) fail("stop without a program");
            kill(running, SIGTERM);
            const int status = waitReporting(running, notifyFd);
            running = -1;
            std::cout << "ended " << status << std::endl;
        } else if (command == "quit") {
            break;
        } else {
            errno = EINVAL;
            fail("unknown command " + command);
        }
    }
    if (running > 0) {
        kill(running, SIGTERM);
        waitReporting(running, notifyFd);
    }
    std::cout << std::flush;
    close(notifyFd);
    unlink(notifyPath.c_str());
    close(listener);
    unlink(path.c_str());
    return 0;
}
