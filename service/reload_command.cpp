#include "service/reload_command.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>

#include "runtime/errors.h"
#include "service/reload_link.h"

namespace {

// How long the agent replaced may take to answer, and the new agent to
// serve; a service manager's own reload timeout may end the command sooner.
constexpr int kAnswerMs = 10000;
constexpr int kServingMs = 60000;

volatile sig_atomic_t commandStopped = 0;

void onCommandStop(int) { commandStopped = 1; }

// The command waits with the stop signals blocked but for its one wait,
// which a stop ends: the new agent, not yet serving, is ended with it.
bool catchStops(sigset_t& previous) {
    struct sigaction action {};
    action.sa_handler = onCommandStop;
    sigemptyset(&action.sa_mask);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    return sigprocmask(SIG_BLOCK, &stops, &previous) == 0 && sigaction(SIGTERM, &action, nullptr) == 0 &&
           sigaction(SIGINT, &action, nullptr) == 0;
}

void releaseStops(const sigset_t& previous) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

class ReloadFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string describeEnd(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

// The socket file names the running agent's control socket.
struct stat socketFileOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw ReloadFailed(path + " cannot be reached: " + std::strerror(errno));
    }
    if (!S_ISSOCK(info.st_mode)) throw ReloadFailed(path + " is not a socket");
    return info;
}

// Asks the running agent for its socket; the link stays open for the new
// agent.
TakenOver askForSocket(int link, const StartupSettings& settings, pid_t running) {
    if (!sendReload(link, ReloadMessage::Kind::TakeOver, {static_cast<std::uint64_t>(getpid())},
                    settings.socketPath)) {
        throw ReloadFailed(std::string("agent ") + std::to_string(running) + " cannot be asked: " + std::strerror(errno));
    }
    ReloadMessage answer = awaitReload(link, kAnswerMs);
    if (answer.kind == ReloadMessage::Kind::Refused) {
        throw ReloadFailed("agent " + std::to_string(running) + " refused: " + answer.text);
    }
    if (answer.kind != ReloadMessage::Kind::Granted || !answer.descriptor.valid()) {
        throw ReloadFailed("agent " + std::to_string(running) + " did not pass its socket on");
    }
    TakenOver taken;
    taken.listener.fd = answer.descriptor.release();
    taken.listener.device = static_cast<dev_t>(answer.numbers[0]);
    taken.listener.inode = static_cast<ino_t>(answer.numbers[1]);
    // A socket the agent replaced did not make is a service manager's: its
    // file is never removed.
    taken.listener.inherited = taken.listener.inode == 0;
    taken.watchdogMs = static_cast<long long>(answer.numbers[2]);
    taken.cgroupBase = answer.text;
    return taken;
}

// In the command, after the fork: waits for the new agent's word that it
// serves, then names it to the service manager as the service's main
// process.
int awaitServing(int ready, pid_t agent, pid_t running, const sigset_t& unblocked) {
    pollfd waiting = {ready, POLLIN, 0};
    const timespec limit = {kServingMs / 1000, 0};
    const int answered = ::ppoll(&waiting, 1, &limit, &unblocked);
    char byte = 0;
    const ssize_t got = answered > 0 ? retryOnEintr([&] { return ::read(ready, &byte, 1); }) : 0;
    if (got == 1) {
        sd_notifyf(0, "MAINPID=%d", static_cast<int>(agent));
        std::clog << "Reloaded: agent " << agent << " serves in place of agent " << running << std::endl;
        return 0;
    }
    std::string why;
    if (answered == 0) why = "the new agent did not serve within " + std::to_string(kServingMs / 1000) + " s";
    if (answered < 0) why = commandStopped != 0 ? "the reload was stopped" : std::strerror(errno);
    if (!why.empty()) kill(agent, SIGKILL);
    int status = 0;
    (void)retryOnEintr([&] { return waitpid(agent, &status, 0); });
    if (why.empty()) why = "the new agent " + describeEnd(status) + " before it served";
    std::clog << "ERROR: The reload failed: " << why << "; agent " << running << " serves on" << std::endl;
    return 1;
}

// In the new agent: a command that is ended before the new agent serves
// (the service manager's timeout, a stop) takes it along; from its word
// that it serves on, it lives on its own.
void becomeNewAgent(pid_t command) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != command) _exit(1);
    (void)setsid();
}

}  // namespace

std::optional<int> startInPlaceOf(const StartupSettings& settings, TakenOver& taken, Succession& succession) {
    const pid_t running = static_cast<pid_t>(settings.reloadPid);
    FileDescriptor link;
    try {
        const struct stat socketFile = socketFileOf(settings.socketPath);
        link = connectToAgent(socketFile.st_dev, socketFile.st_ino, running);
        taken = askForSocket(link.get(), settings, running);
    } catch (const std::exception& error) {
        std::clog << "ERROR: The reload failed: " << error.what() << std::endl;
        return 1;
    }
    // A socket pair, not a pipe: the new agent learns from its end's hang-up
    // that the command has named it to the service manager and gone.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::clog << "ERROR: The reload failed: " << std::strerror(errno) << std::endl;
        return 1;
    }
    FileDescriptor readyRead(ends[0]);
    FileDescriptor readyWrite(ends[1]);
    const pid_t command = getpid();
    sigset_t previous;
    if (!catchStops(previous)) {
        std::clog << "ERROR: The reload failed: " << std::strerror(errno) << std::endl;
        return 1;
    }
    const pid_t agent = fork();
    if (agent == -1) {
        std::clog << "ERROR: The reload failed: " << std::strerror(errno) << std::endl;
        return 1;
    }
    if (agent == 0) {
        releaseStops(previous);
        becomeNewAgent(command);
        succession.predecessor = std::move(link);
        succession.predecessorPid = running;
        succession.ready = std::move(readyWrite);
        return std::nullopt;
    }
    readyWrite.reset();
    link.reset();
    ::close(taken.listener.fd);
    return awaitServing(readyRead.get(), agent, running, previous);
}
