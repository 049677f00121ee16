#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/log.h"
#include "service/intake.h"
#include "service/service_status.h"
#include "service/stop_signal.h"
#include "service/watchdog.h"

namespace {

// How often the loop looks for a stalled serving process while one is busy.
constexpr int kStallCheckMs = 1000;

}  // namespace

struct Intake::Ready {
    bool stop = false;
    bool listener = false;
    bool childEvents = false;
    bool control = false;
    bool successor = false;
    bool reloadCommand = false;
    std::vector<std::size_t> channels;
    std::vector<std::size_t> predecessors;
    std::vector<const FastCgiConnection*> connections;
    std::vector<int> draining;
};

Intake::Intake(int listenSocket, const HandlerSettings& settings, ServingProcesses& processes,
               Succession& succession)
    : listenSocket_(listenSocket),
      settings_(settings),
      processes_(processes),
      stop_(settings.limits.stopFd, settings.limits.stopTimeout),
      succession_(succession) {
    limits_.clientTimeout = settings.clientTimeout;
    limits_.stop = &stop_;
    openControlSocket();
}

void Intake::forgetInChild() {
    held_.clear();
    keyed_.clear();
    draining_.clear();
    if (listenSocket_ >= 0) ::close(listenSocket_);
    listenSocket_ = -1;
    control_.reset();
    successor_.reset();
    predecessors_.clear();
    succession_.predecessor.reset();
    succession_.ready.reset();
}

IntakeEnd Intake::run() {
    // The log is held open from here on: the intake that later runs out of
    // descriptors can still say so. A log that cannot be set up now is tried
    // again by the first line, which reports it.
    try {
        Logger::instance();
    } catch (...) {
    }
    try {
        processes_.watchChildren();
    } catch (const std::exception& error) {
        logErrorQuietly(error.what());
        std::exit(1);
    }
    processes_.startDue();
    notifyService("READY=1\nSTATUS=" + statusText());
    announceServing();
    for (;;) {
        Ready ready;
        if (!waitForWork(ready)) {
            listenerFailed_ = true;
            beginStop();
        }
        turn(ready);
        if (finished()) break;
    }
    refusals_.flush();
    endSupervisorDuties(0);
    if (handedOver_) return IntakeEnd::HandedOver;
    return listenerFailed_ ? IntakeEnd::ListenerFailed : IntakeEnd::Stopped;
}

// One turn of the loop. Serving processes that are done come first, so that
// what they give back and what waits for them move on in this turn; then new
// connections: a web server's request is often complete with its connection,
// while the connections waiting have shown they are slow.
void Intake::turn(const Ready& ready) {
    if (ready.stop && !stopping_) beginStop();
    if (ready.childEvents) processes_.reap();
    for (const std::size_t index : ready.channels) takeWhatCameBack(processes_.slots()[index]);
    if (ready.reloadCommand) hearReloadCommand();
    if (ready.control) takeSuccessor();
    if (ready.successor) hearSuccessor();
    // From the last: a predecessor that has ended leaves the list.
    for (auto index = ready.predecessors.rbegin(); index != ready.predecessors.rend(); ++index) {
        hearPredecessor(*index);
    }
    // A hand-over in this turn has closed the listener: the new agent
    // accepts what was ready.
    if (ready.listener && !stopping_ && !handedOver_ && !acceptConnections()) {
        listenerFailed_ = true;
        beginStop();
    }
    readReady(ready.connections);
    readDraining(ready.draining);
    keepWithinUnkeyedBudget();
    giveUpLate();
    endLateDrains();
    if (stopping_) {
        closeIdleAtStop();
        if (deadline::nowMs() >= stop_.deadlineMs()) giveUpAtStopDeadline();
    }
    dispatch();
    if (stopping_ && startProcessesForTheStop()) dispatch();
    processes_.startDue();
    processes_.endStalled(stallAllowedMs());
    if (handedOver_) {
        if (held_.empty() && keyed_.empty()) processes_.closeIdleChannels();
        reportFinishing();
    }
    runSupervisorDuties(processes_.running());
    publishStatus();
    giveBackFreedMemory();
}

// The connections of a flood come and go together: once most of them have
// gone, what the allocator keeps of their buffers goes back to the system,
// so that the intake returns to its idle size instead of keeping its peak.
void Intake::giveBackFreedMemory() {
    constexpr std::size_t kFloodSize = 64;
    highWater_ = std::max(highWater_, held_.size());
    if (highWater_ < kFloodSize || held_.size() > highWater_ / 4) return;
    malloc_trim(0);
    highWater_ = held_.size();
}

// True once the stop is over: nothing left to serve, every serving process
// gone (or ended for outliving its bound).
bool Intake::finished() {
    if (handOverFinished()) {
        sayHandOverEnded();
        return true;
    }
    if (!stopping_) return false;
    if (!channelsClosed_ && stopFinished()) {
        processes_.closeChannels();
        channelsClosed_ = true;
    }
    // The agents this one replaced stop with it: the service manager ends
    // whatever is left once this one is gone.
    if (channelsClosed_ && !processes_.anyRunning() && predecessors_.empty()) return true;
    if (deadline::nowMs() < killAtMs_) return false;
    processes_.killRemaining();
    return true;
}

int Intake::pollTimeout() {
    long long until = deadline::kNever;
    for (const Held& held : held_) {
        if (held.connection->hasBufferedInput()) return 0;
        until = std::min(until, held.deadlineMs);
    }
    for (const Draining& draining : draining_) until = std::min(until, draining.untilMs);
    if (deadline::nowMs() < acceptPausedUntilMs_) until = std::min(until, acceptPausedUntilMs_);
    if (stopping_) {
        until = std::min({until, stop_.deadlineMs(), killAtMs_});
        if (silentGraceUntilMs_ > deadline::nowMs()) until = std::min(until, silentGraceUntilMs_);
    }
    int timeout = deadline::pollTimeout(until);
    const auto sooner = [&timeout](int due) {
        if (due >= 0 && (timeout < 0 || due < timeout)) timeout = due;
    };
    sooner(refusals_.flush());
    sooner(processes_.msUntilNextStart());
    sooner(msUntilSupervisorDuties());
    if (processes_.busy() > 0) sooner(kStallCheckMs);
    return timeout;
}

// False when the listening socket has failed. A stop that comes while the
// loop waits ends the wait: poll is never restarted after a handler, and the
// stop pipe stays readable, so a stop that came just before the call is
// seen as well.
bool Intake::waitForWork(Ready& ready) {
    const bool acceptPaused =
        stopping_ || handedOver_ || deadline::nowMs() < acceptPausedUntilMs_ || !aProcessIsFree();
    // POLLRDHUP: a listening socket shut down for reading stays "readable"
    // while a non-blocking accept only answers EAGAIN; it can serve no more.
    std::vector<pollfd> watched = {{acceptPaused ? -1 : listenSocket_, POLLIN | POLLRDHUP, 0},
                                   {stop_.watchFd(), POLLIN, 0},
                                   {processes_.childEventsFd(), POLLIN, 0}};
    std::vector<ServingSlot>& slots = processes_.slots();
    for (const ServingSlot& slot : slots) watched.push_back({slot.channel.get(), POLLIN, 0});
    for (const Held& held : held_) watched.push_back({held.connection->fd(), POLLIN, 0});
    for (const Draining& draining : draining_) watched.push_back({draining.socket.get(), POLLIN, 0});
    watched.push_back({control_.get(), POLLIN, 0});
    watched.push_back({successor_.get(), POLLIN, 0});
    watched.push_back({succession_.ready.get(), POLLIN, 0});
    for (const Predecessor& older : predecessors_) watched.push_back({older.link.get(), POLLIN, 0});
    const int timeout = pollTimeout();
    if (retryOnEintr([&] { return ::poll(watched.data(), watched.size(), stopRequested() ? 0 : timeout); }) < 0) {
        logErrorQuietly(std::string("Waiting for a connection failed: ") + std::strerror(errno));
        return false;
    }
    stop_.note(watched[1].revents);
    ready.stop = stopRequested() || stop_.alreadySeen();
    if (!acceptPaused && (watched[0].revents & (POLLRDHUP | POLLERR | POLLHUP | POLLNVAL)) != 0 &&
        !stopRequested()) {
        logErrorQuietly("The listening socket cannot accept any more connections");
        return false;
    }
    ready.listener = watched[0].revents != 0;
    ready.childEvents = watched[2].revents != 0;
    std::size_t at = 3;
    for (std::size_t index = 0; index < slots.size(); ++index, ++at) {
        if (watched[at].revents != 0) ready.channels.push_back(index);
    }
    for (const Held& held : held_) {
        if (watched[at++].revents != 0 || held.connection->hasBufferedInput()) {
            ready.connections.push_back(held.connection.get());
        }
    }
    for (const Draining& draining : draining_) {
        if (watched[at++].revents != 0) ready.draining.push_back(draining.socket.get());
    }
    ready.control = watched[at++].revents != 0;
    ready.successor = watched[at++].revents != 0;
    ready.reloadCommand = watched[at++].revents != 0;
    for (std::size_t index = 0; index < predecessors_.size(); ++index, ++at) {
        if (watched[at].revents != 0) ready.predecessors.push_back(index);
    }
    return true;
}

// New connections are taken only while a serving process is free for their
// requests: while every process is busy, they wait in the socket's queue,
// where a restart through a socket that a service manager holds keeps them
// for the next agent. A connection accepted would be the stopping agent's
// to serve by its stop deadline, behind a long request.
bool Intake::aProcessIsFree() const {
    std::size_t free = 0;
    for (const ServingSlot& slot : processes_.slots()) {
        if (slot.pid >= 0 && !slot.busy && slot.channel.valid()) ++free;
    }
    return free > keyed_.size();
}

// Reading one may close others or hand them on: each is looked up again
// when its turn comes.
void Intake::readReady(const std::vector<const FastCgiConnection*>& ready) {
    for (const FastCgiConnection* connection : ready) {
        const std::size_t index = indexOf(connection);
        if (index < held_.size()) advance(index, false);
    }
}

// A connection whose deadline passed is given a last read first: its bytes
// may have arrived since the loop looked.
void Intake::giveUpLate() {
    const long long now = deadline::nowMs();
    std::vector<const FastCgiConnection*> late;
    for (const Held& held : held_) {
        if (held.deadlineMs <= now) late.push_back(held.connection.get());
    }
    for (const FastCgiConnection* connection : late) {
        const std::size_t index = indexOf(connection);
        if (index >= held_.size() || advance(index, true)) continue;
        // A kept connection that is idle simply ends.
        if (connection->served() == 0 || connection->carriesRequest()) {
            refusals_.refused("request not complete in time",
                              RequestError::kPrefix + connection->notCompleteText(settings_.clientTimeout));
        }
        remove(index);
    }
}

std::size_t Intake::indexOf(const FastCgiConnection* connection) const {
    for (std::size_t index = 0; index < held_.size(); ++index) {
        if (held_[index].connection.get() == connection) return index;
    }
    return held_.size();
}

void Intake::remove(std::size_t index) { held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index)); }
