#include "service/startup.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <pwd.h>
#include <sys/stat.h>
#include <utility>
#include <unistd.h>

#include "process/cgroup.h"
#include "protocol/exec_body.h"
#include "runtime/errors.h"
#include "runtime/fd.h"
#include "runtime/layout.h"
#include "runtime/log.h"
#include "service/listen_socket.h"
#include "service/options.h"
#include "service/reload_command.h"
#include "service/reload_link.h"
#include "service/service_status.h"
#include "service/stop_signal.h"
#include "service/supervisor.h"
#include "service/unservable_start.h"
#include "service/user_switch.h"
#include "service/watchdog.h"

namespace {

const char* const kServiceAccount = "kvaadm";
const char* const kNoLimitsWarning =
    "running with neither a command timeout nor an output limit: a hung utility holds a serving process for good";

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

void enterBaseDirectory(const std::string& path) {
    if (::chdir(path.c_str()) == 0) return;
    throw CriticalError("Failed to change dir to" + path + ":" + std::strerror(errno));
}

// The socket a service manager passed, or way made for a new one. Refusals
// raise StartupRefused.
Listener takeOverOrMakeWay(const StartupSettings& settings) {
    Listener listener = takeOverPassedSocket(settings.socketPath);
    if (!listener.inherited) {
        removeStaleSocket(settings.socketPath);
    } else if (!settings.socketUser.empty() || !settings.socketGroup.empty() || !settings.socketMode.empty()) {
        std::clog << "--socket-user, --socket-group and --socket-mode are ignored: the socket was passed in"
                  << std::endl;
    }
    return listener;
}

// While root and still alone: the agent's own processes and the commands
// go to separate cgroups, which the service account may manage, where the
// agent has a cgroup subtree of its own. Says once how commands are
// contained; an agent without such a subtree works with process groups.
void arrangeCommandContainment(const std::string& adoptedBase) {
    CgroupArrangement arrangement;
    // A missing account is reported by the switch to it.
    if (!adoptedBase.empty()) {
        arrangement = adoptCommandCgroups(adoptedBase);
    } else if (const passwd* account = getpwnam(kServiceAccount)) {
        arrangement = arrangeCommandCgroups(account->pw_uid, account->pw_gid);
    } else {
        arrangement.notice = "Commands run in process groups only: no account " + std::string(kServiceAccount);
    }
    std::clog << arrangement.notice << std::endl;
}

// What finished commands left running in the background is ended with the
// agent, as the service manager would end it.
void endLeftCommands() {
    const int ended = endCommandCgroups();
    if (ended > 0) logInfoQuietly(formatString("Ended the processes of %d finished commands at the stop", ended));
}

// Everything up to the pid file runs as root and fails with CriticalError,
// or with StartupRefused for a pid file path that holds something else.
// The stop handlers come first: a stop that comes during start-up is then
// served as soon as serving begins.
void prepareAsRoot(const StartupSettings& settings, Listener& listener, const TakenOver& taken) {
    installStopHandlers();
    openServiceNotifier();
    if (listener.fd < 0) {
        const SocketAccess access{settings.socketUser, settings.socketGroup, parseSocketMode(settings.socketMode)};
        listener = openListenSocket(settings.socketPath, settings.backlog, access);
    }
    if (!listener.inherited) removeSocketFileOnStop(settings.socketPath.c_str(), listener.device, listener.inode);
    dropListenerOnStop(listener.fd);
    announceStopTo(serviceNotifierFd());
    makeStatusBoard(settings.workers);
    prepareHostDuties(settings.metricsFile, settings.workers);
    takeOverWatchdog(taken.watchdogMs);
    enterBaseDirectory(settings.baseDir);
    // An agent a reload starts is on its own already; it names itself in
    // the pid file in place of the agent it replaces.
    if (settings.noDaemon || settings.reloadPid != 0) {
        if (!settings.noDaemon) writePidFile(openPidFile(settings.pidFile));
        arrangeCommandContainment(taken.cgroupBase);
        return;
    }
    // Opened before detaching, so that a path that can never hold the pid
    // is refused while the one who started the agent is still there to read
    // why.
    FileDescriptor pidFile = openPidFile(settings.pidFile);
    // Before detaching: the agent must be alone in its cgroup to arrange it.
    arrangeCommandContainment(taken.cgroupBase);
    daemonize();
    writePidFile(std::move(pidFile));
}

// Still root, in whatever directory the agent was started from: the log's
// relative path could lead anywhere the service account points it, so the
// reason goes to standard error only. Only files this agent made go.
void abandonStartup(const CriticalError& error, const StartupSettings& settings, Listener& listener) {
    std::clog << error.what() << std::endl;
    // The socket and the pid file of a reload are the running agent's.
    if (settings.reloadPid != 0) listener.inherited = true;
    closeListener(listener, settings.socketPath);
    if (settings.reloadPid == 0) removePidFileIfOwn(settings.pidFile);
}

// Fixes the agent's layout from the working directory; without it there is
// nothing to serve, so a failure is reported on standard error and in the log
// where it can be written, and the process ends with status 1.
void initLayoutOrExit() {
    try {
        initAgentLayout();
    } catch (const std::exception& error) {
        const std::string message = std::string("Unable to initialize the agent layout: ") + error.what();
        try {
            logError(message);
        } catch (...) {
        }
        std::clog << message << std::endl;
        std::exit(1);
    }
}

HandlerSettings handlerSettingsOf(const StartupSettings& settings) {
    HandlerSettings handler;
    handler.limits.commandTimeout = settings.commandTimeout;
    handler.limits.maxOutput = settings.maxOutput;
    handler.limits.stopTimeout = settings.stopTimeout;
    handler.limits.stopFd = stopFd();
    handler.showTransaction = showTransaction;
    handler.clientTimeout = settings.clientTimeout;
    handler.lockTimeout = settings.lockTimeout;
    handler.maxBody = settings.maxBody;
    return handler;
}

// Every start says what it serves with: an option lost to a misspelt
// variable in the service's environment file is then seen, not guessed.
// Under a service manager standard error is its journal; "<4>" gives the
// warning its priority there.
void announceSettings(const StartupSettings& settings, bool managed) {
    const std::string text = effectiveSettingsText(settings);
    logInfoQuietly(text);
    if (managed) std::clog << text << std::endl;
    if (!managed || !runsWithoutLimits(settings)) return;
    logInfoQuietly(std::string("WARNING: ") + kNoLimitsWarning);
    std::clog << "<4>WARNING: " << kNoLimitsWarning << std::endl;
    setStatusWarning(kNoLimitsWarning);
}

// After the switch the socket's and the pid file's directories may be root's:
// what cannot be removed stays, and the next start replaces the socket.
void serve(Listener& listener, const StartupSettings& settings, bool managed, Succession& succession) {
    initLayoutOrExit();
    announceSettings(settings, managed);
    // Once, before the serving processes fork: each inherits the verdict, and
    // its log line, if any, is written once.
    proveLongStringDecoding();
    if (superviseServingProcesses(listener.fd, settings.workers, handlerSettingsOf(settings), succession) ==
        ServiceEnd::HandedOver) {
        // The socket, its file, the pid file and what commands left running
        // are the new agent's now.
        return;
    }
    endLeftCommands();
    closeListener(listener, settings.socketPath);
    removePidFileIfOwn(settings.pidFile);
}

// The socket file names the agent's control socket, where a reload finds it.
// It is there before the agent serves, with everything else the agent
// holds.
void describeSuccession(const StartupSettings& settings, const Listener& listener, Succession& succession) {
    succession.socketPath = settings.socketPath;
    struct stat info {};
    if (::stat(settings.socketPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        succession.fileDevice = info.st_dev;
        succession.fileInode = info.st_ino;
        try {
            succession.control = listenForSuccessor(info.st_dev, info.st_ino, getpid());
        } catch (const std::exception& error) {
            succession.controlError = error.what();
        }
    }
    if (!listener.inherited) {
        succession.ownDevice = listener.device;
        succession.ownInode = listener.inode;
    }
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
    // Read before the start-up removes the variables.
    const bool managed = startedByServiceManager();
    switch (parseOptions(argc, argv, settings, message, !managed)) {
        case OptionsOutcome::Run:
            break;
        case OptionsOutcome::Version:
            std::cout << message << std::flush;
            return 0;
        case OptionsOutcome::Checked:
            return 0;
        case OptionsOutcome::Help:
            std::clog << message << std::flush;
            answerWaitingAsUnservable("Agent options are invalid: --help shows the usage, it starts no agent");
            return 1;
        case OptionsOutcome::Error:
            std::clog << message << std::flush;
            answerWaitingAsUnservable("Agent options are invalid: " + optionsErrorReason(message));
            return 1;
    }
    if (settings.noDaemon) settings.pidFile.clear();
    TakenOver taken;
    Succession succession;
    if (settings.reloadPid != 0) {
        if (const std::optional<int> status = startInPlaceOf(settings, taken, succession)) return *status;
    } else {
        try {
            taken.listener = takeOverOrMakeWay(settings);
        } catch (const StartupRefused& refusal) {
            std::clog << refusal.what() << std::endl;
            return 1;
        }
    }
    Listener& listener = taken.listener;

    try {
        prepareAsRoot(settings, listener, taken);
    } catch (const CriticalError& error) {
        abandonStartup(error, settings, listener);
        return 0;
    } catch (const StartupRefused& refusal) {
        std::clog << refusal.what() << std::endl;
        if (settings.reloadPid != 0) listener.inherited = true;
        closeListener(listener, settings.socketPath);
        return 1;
    }

    describeSuccession(settings, listener, succession);
    p_setuid(kServiceAccount, 0, 0);
    serve(listener, settings, managed, succession);
    return 0;
}
