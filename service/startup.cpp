#include "service/startup.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

#include "runtime/errors.h"
#include "runtime/fd.h"
#include "runtime/log.h"
#include "service/listen_socket.h"
#include "service/options.h"
#include "service/request_loop.h"
#include "service/user_switch.h"

namespace {

const char* const kServiceAccount = "kvaadm";
const int kListenBacklog = 400;

// A descriptor 0-2 left closed by whoever started us would be handed out to
// the listening socket or a log file, and a stray write to "stderr" would then
// land there.
bool openStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        if (errno != EBADF) return false;
        int opened = retryOnEintr([] { return open("/dev/null", O_RDWR); });
        if (opened != fd) {
            if (opened >= 0) ::close(opened);
            return false;
        }
    }
    return true;
}

// Without this, a web server that hangs up while an answer is being written
// would kill the agent; the write fails with EPIPE instead.
bool ignoreBrokenPipes() { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }

bool removeStaleSocket(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    std::clog << "removing old socket " << path << " failed:" << std::strerror(errno) << std::endl;
    return false;
}

void enterBaseDirectory(const std::string& path) {
    if (::chdir(path.c_str()) == 0) return;
    std::string message = "Failed to change dir to" + path + ":" + std::strerror(errno);
    std::clog << message << std::flush;
    throw CriticalError(message);
}

// Everything up to the pid file runs as root and fails with CriticalError.
// listenSocket is filled as soon as it exists, so the caller can close it.
void prepareAsRoot(const StartupSettings& settings, int& listenSocket) {
    listenSocket = openListenSocket(settings.socketPath, kListenBacklog);
    setSocketPermissions(settings.socketPath, settings.socketUser, settings.socketGroup,
                         parseSocketMode(settings.socketMode));
    enterBaseDirectory(settings.baseDir);
    if (!settings.noDaemon) {
        daemonize();
        writePidFile(settings.pidFile);
    }
}

// The log may fail on its first line (no logs directory can be made here);
// the clean-up must happen regardless.
void logStartupFailure(const std::string& message) {
    try {
        logError(message);
    } catch (...) {
    }
}

void abandonStartup(const CriticalError& error, const StartupSettings& settings, int listenSocket) {
    logStartupFailure(error.what());
    if (listenSocket >= 0) ::close(listenSocket);
    ::unlink(settings.socketPath.c_str());
    if (!settings.pidFile.empty()) ::unlink(settings.pidFile.c_str());
}

}  // namespace

int runAgent(int argc, char** argv) {
    if (!openStandardDescriptors() || !ignoreBrokenPipes()) return 1;
    if (getuid() != 0) {
        std::clog << "You should be root" << std::endl;
        return 1;
    }

    StartupSettings settings;
    std::string message;
    switch (parseOptions(argc, argv, settings, message)) {
        case OptionsOutcome::Run:
            break;
        case OptionsOutcome::Version:
            std::cout << message << std::flush;
            return 0;
        case OptionsOutcome::Help:
        case OptionsOutcome::Error:
            std::clog << message << std::flush;
            return 1;
    }
    if (settings.noDaemon) settings.pidFile.clear();
    if (!removeStaleSocket(settings.socketPath)) return 1;

    int listenSocket = -1;
    try {
        prepareAsRoot(settings, listenSocket);
    } catch (const CriticalError& error) {
        abandonStartup(error, settings, listenSocket);
        return 0;
    }

    p_setuid(kServiceAccount, 0, 0);
    serveRequests(listenSocket, settings.socketPath, settings.pidFile);
    return 0;
}
