#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>

#include "process/cgroup.h"
#include "runtime/log.h"
#include "security/front_end_key.h"
#include "service/intake.h"
#include "service/reload_link.h"
#include "service/service_status.h"
#include "service/stop_signal.h"
#include "service/watchdog.h"

namespace {

// Said in the agent's log and on standard error, which is the journal under
// a service manager: a reload is an operator's act, seen where they look.
void tellOperator(const std::string& line) {
    logInfoQuietly(line);
    std::clog << line << std::endl;
}

std::uint64_t number(long long value) { return static_cast<std::uint64_t>(value < 0 ? 0 : value); }

}  // namespace

// Every agent listens for the one that may replace it. One that cannot
// says so and serves on: it can be restarted, not reloaded.
void Intake::openControlSocket() {
    control_ = std::move(succession_.control);
    if (!succession_.controlError.empty()) {
        logErrorQuietly(succession_.controlError + ": the agent can be restarted, not reloaded");
    }
}

// In an agent a reload started: it serves now. The reload command learns
// it and names this process to the service manager as the service's main
// process; once the command has gone (hearReloadCommand), the agent it
// replaces hands over.
void Intake::announceServing() {
    if (!succession_.ready.valid()) return;
    // The command may end now: this agent lives on without it.
    (void)prctl(PR_SET_PDEATHSIG, 0);
    const char byte = 1;
    if (retryOnEintr([&] { return ::send(succession_.ready.get(), &byte, 1, MSG_NOSIGNAL); }) != 1) {
        logErrorQuietly(std::string("Unable to tell the reload that the agent serves: ") + std::strerror(errno));
        hearReloadCommand();
    }
}

// The command has gone: the service manager knows this process now, so it
// says again that it is ready and what it serves (what it said before was
// not yet heard from it), and only then does the agent it replaces stop
// feeding the watchdog and hand over.
void Intake::hearReloadCommand() {
    succession_.ready.reset();
    notifyService("READY=1");
    republishStatus();
    if (!succession_.predecessor.valid()) return;
    Predecessor previous{std::move(succession_.predecessor), succession_.predecessorPid, 0, 0};
    if (!sendReload(previous.link.get(), ReloadMessage::Kind::Serving, {number(getpid())})) {
        logErrorQuietly(formatString("Unable to tell agent %d to hand over: %s", static_cast<int>(previous.pid),
                                     std::strerror(errno)));
    }
    predecessors_.push_back(std::move(previous));
}

// One new agent at a time, and none once this one stops: a refused one
// leaves this agent as it was.
void Intake::takeSuccessor() {
    FileDescriptor link = acceptSuccessor(control_.get());
    if (!link.valid()) return;
    if (successor_.valid() || stopping_) {
        (void)sendReload(link.get(), ReloadMessage::Kind::Refused, {},
                         stopping_ ? "the agent is stopping" : "another reload is under way");
        return;
    }
    successor_ = std::move(link);
}

void Intake::hearSuccessor() {
    while (successor_.valid()) {
        ReloadMessage message;
        try {
            message = receiveReload(successor_.get());
        } catch (const std::exception& error) {
            logErrorQuietly(std::string("Reload: ") + error.what());
            if (!handedOver_) successor_.reset();
            return;
        }
        switch (message.kind) {
            case ReloadMessage::Kind::Nothing:
                return;
            case ReloadMessage::Kind::Closed:
                successor_.reset();
                if (!handedOver_) tellOperator("Reload: the new agent went away before it served; this agent serves on");
                return;
            case ReloadMessage::Kind::TakeOver:
                if (!handedOver_) grantSocket(message.text);
                break;
            case ReloadMessage::Kind::Serving:
                // A stop that came first wins: the new agent stops too.
                if (stopping_) {
                    (void)sendReload(successor_.get(), ReloadMessage::Kind::Stop);
                } else if (!handedOver_) {
                    handOver(static_cast<pid_t>(message.numbers[0]));
                }
                break;
            case ReloadMessage::Kind::Stop:
                // The new agent stops: so does this one, as told by a signal.
                if (handedOver_ && !stopping_) raise(SIGTERM);
                break;
            default:
                break;
        }
    }
}

// The socket goes to the new agent while this one still serves: both accept
// until the new one says it serves.
void Intake::grantSocket(const std::string& socketPath) {
    if (socketPath != succession_.socketPath) {
        (void)sendReload(successor_.get(), ReloadMessage::Kind::Refused, {},
                         "a reload cannot change the socket: the agent serves on " + succession_.socketPath +
                             "; a restart can");
        successor_.reset();
        return;
    }
    const std::array<std::uint64_t, 4> numbers = {succession_.ownDevice, succession_.ownInode,
                                                  number(watchdogIntervalMs()), number(getpid())};
    if (!sendReload(successor_.get(), ReloadMessage::Kind::Granted, numbers, arrangedCgroupBase(), listenSocket_)) {
        logErrorQuietly(std::string("Reload: unable to pass the socket on: ") + std::strerror(errno));
        successor_.reset();
    }
}

// From here on the new agent accepts and speaks to the service manager. This
// one passes on what holds no request yet, serves to the end what does, its
// utilities bound by their own timeout only, and then ends.
void Intake::handOver(pid_t successor) {
    handedOver_ = true;
    successorPid_ = successor;
    // A stop of this agent must neither take the socket or its file with it
    // nor tell the service manager that the service stops.
    forgetListenerOnStop();
    keepSocketFileOnStop();
    announceStopTo(-1);
    if (listenSocket_ >= 0) ::close(listenSocket_);
    listenSocket_ = -1;
    closeServiceNotifier();
    handOverHostDuties();
    control_.reset();
    processes_.finishWithoutRestart();
    for (Predecessor& older : predecessors_) {
        (void)sendReload(successor_.get(), ReloadMessage::Kind::Predecessor, {number(older.pid)}, "",
                         older.link.get());
    }
    predecessors_.clear();
    passOnIdleHeld();
    processesAtHandOver_ = processes_.running();
    requestsAtHandOver_ = static_cast<unsigned>(processes_.busy() + keyed_.size() + held_.size());
    tellOperator(formatString("Reload: agent %d serves; agent %d finishes %u requests in %u processes",
                              static_cast<int>(successor), static_cast<int>(getpid()), requestsAtHandOver_,
                              processesAtHandOver_));
    reportFinishing();
}

// A connection whose request has not begun is the new agent's to serve,
// with what was read of it: nothing for a fresh one (one with bytes stays
// here), the bytes beyond its last request for a kept one.
bool Intake::passOnToSuccessor(FileDescriptor& socket, const std::string& buffered, unsigned served) {
    if (!successor_.valid() || buffered.size() > kReloadTextMax) return false;
    return sendReload(successor_.get(), ReloadMessage::Kind::Connection, {served}, buffered, socket.get());
}

void Intake::passOnIdleHeld() {
    for (std::size_t index = 0; index < held_.size();) {
        FastCgiConnection& connection = *held_[index].connection;
        const bool fresh = connection.served() == 0;
        if (connection.requestBegun() || (fresh && connection.heldBytes() > 0) ||
            connection.heldBytes() > kReloadTextMax) {
            ++index;
            continue;
        }
        FileDescriptor socket(::dup(connection.fd()));
        if (!socket.valid() || !passOnToSuccessor(socket, connection.takeBuffered(), connection.served())) {
            ++index;
            continue;
        }
        remove(index);
    }
}

void Intake::reportFinishing() {
    if (!successor_.valid()) return;
    const unsigned processes = processes_.running();
    const unsigned requests = static_cast<unsigned>(processes_.busy() + keyed_.size() + held_.size());
    if (processes == reportedProcesses_ && requests == reportedRequests_) return;
    if (sendReload(successor_.get(), ReloadMessage::Kind::Finishing, {processes, requests})) {
        reportedProcesses_ = processes;
        reportedRequests_ = requests;
    }
}

bool Intake::handOverFinished() const {
    return handedOver_ && !stopping_ && held_.empty() && keyed_.empty() && draining_.empty() &&
           !processes_.anyRunning();
}

void Intake::sayHandOverEnded() const {
    tellOperator(formatString("Reload: the previous agent %d has ended; its %u processes finished %u requests",
                              static_cast<int>(getpid()), processesAtHandOver_, finishedSinceHandOver_));
}

// What an agent this one replaced sends: the connections it passes on, how
// far it is, the links to agents older still, and its end.
void Intake::hearPredecessor(std::size_t index) {
    while (index < predecessors_.size()) {
        ReloadMessage message;
        try {
            message = receiveReload(predecessors_[index].link.get());
        } catch (const std::exception& error) {
            logErrorQuietly(std::string("Reload: ") + error.what());
            message.kind = ReloadMessage::Kind::Closed;
        }
        switch (message.kind) {
            case ReloadMessage::Kind::Nothing:
                return;
            case ReloadMessage::Kind::Closed:
                predecessors_.erase(predecessors_.begin() + static_cast<std::ptrdiff_t>(index));
                showPredecessors();
                return;
            case ReloadMessage::Kind::Connection:
                if (message.numbers[0] > 0) {
                    keepGivenBack(std::move(message.descriptor), message.text);
                } else {
                    admit(std::make_unique<FastCgiConnection>(std::move(message.descriptor), limits_,
                                                              kFrontEndKeyParameter),
                          deadline::afterSeconds(settings_.clientTimeout));
                }
                break;
            case ReloadMessage::Kind::Finishing:
                predecessors_[index].processes = static_cast<unsigned>(message.numbers[0]);
                predecessors_[index].requests = static_cast<unsigned>(message.numbers[1]);
                showPredecessors();
                break;
            case ReloadMessage::Kind::Predecessor:
                predecessors_.push_back({std::move(message.descriptor), static_cast<pid_t>(message.numbers[0]), 0, 0});
                break;
            case ReloadMessage::Kind::Stop:
                // The agent this one was to replace was stopped before the
                // hand-over: the service stops.
                if (!stopping_) raise(SIGTERM);
                break;
            default:
                break;
        }
    }
}

// A stop ends every agent of the service within its stop timeout, those a
// reload replaced included, and the one a reload is starting.
void Intake::stopOtherAgents() {
    if (successor_.valid() && !handedOver_) (void)sendReload(successor_.get(), ReloadMessage::Kind::Stop);
    for (const Predecessor& older : predecessors_) {
        if (!sendReload(older.link.get(), ReloadMessage::Kind::Stop)) {
            logErrorQuietly(formatString("Unable to stop agent %d: %s", static_cast<int>(older.pid),
                                         std::strerror(errno)));
        }
    }
}

void Intake::showPredecessors() {
    unsigned processes = 0;
    unsigned requests = 0;
    for (const Predecessor& older : predecessors_) {
        processes += older.processes;
        requests += older.requests;
    }
    setPreviousAgentStatus(processes, requests);
}
