// Holds a listening Unix socket the way systemd's socket units do and starts
// agents on it one after another, each with the socket at descriptor 3 and
// LISTEN_PID/LISTEN_FDS in its environment. Used by the restart test and the
// restart benchmark; runs as root.
//
//   kva_socket_holder SOCKET OWNER GROUP MODE BACKLOG
//
// OWNER and GROUP are names or ids, MODE octal. The socket is bound once with
// them (as systemd does: the mode from the umask at bind, the owner before
// listen) and kept until the end. Commands on standard input, one a line,
// words separated by blanks:
//   start PROGRAM ARG...   starts PROGRAM with the socket; answers "started PID"
//   stop                   SIGTERM to the program started last, then waits for
//                          it; answers "ended WAIT-STATUS"
//   quit (or end of input) stops a running program, removes the socket file
//                          and ends
// "ready" once the socket listens. Answers go to standard output, one a line; a failure ends the holder with
// "error TEXT" and status 1. The programs inherit standard error.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <iostream>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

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

std::vector<std::string> environmentForProgram() {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("LISTEN_", 0) != 0) environment.push_back(text);
    }
    environment.push_back("LISTEN_FDS=1");
    environment.push_back("LISTEN_PID=");  // filled in by the child
    return environment;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) != pid) {
        if (errno != EINTR) fail("waitpid");
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: kva_socket_holder SOCKET OWNER GROUP MODE BACKLOG" << std::endl;
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string path = argv[1];
    const int listener = bindSocket(path, userId(argv[2]), groupId(argv[3]),
                                    static_cast<mode_t>(std::strtoul(argv[4], nullptr, 8)), std::atoi(argv[5]));
    std::cout << "ready" << std::endl;
    pid_t running = -1;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "start") {
            std::vector<std::string> program;
            for (std::string word; words >> word;) program.push_back(word);
            if (program.empty()) fail("start without a program");
            std::vector<std::string> environment = environmentForProgram();
            const pid_t child = fork();
            if (child < 0) fail("fork");
            if (child == 0) execWithSocket(listener, program, environment);
            running = child;
            std::cout << "started " << child << std::endl;
        } else if (command == "stop") {
            if (running < 0) fail("stop without a program");
            kill(running, SIGTERM);
            const int status = waitFor(running);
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
        waitFor(running);
    }
    close(listener);
    unlink(path.c_str());
    return 0;
}
