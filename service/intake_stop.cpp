#include <poll.h>

#include <algorithm>

#include "runtime/fd.h"
#include "runtime/log.h"
#include "service/intake.h"
#include "service/stop_signal.h"

namespace {

const char* const kStopped = "request not complete at the stop";
const char* const kNotStarted = "request not started at the stop";
// Beyond the serving processes' own bound, for the loop to see them end.
constexpr long long kStopSlackMs = 5000;

bool nothingArrived(int fd) {
    pollfd arrived = {fd, POLLIN, 0};
    return retryOnEintr([&] { return ::poll(&arrived, 1, 0); }) == 0;
}

}  // namespace

// The stop: nothing more is accepted (the signal handler has dropped the
// listener). Requests that have begun are read and served until the one
// stop deadline: a web server does not send a POST again on another
// connection. A connection that has sent nothing yet gets a short grace,
// for a request that is on its way, never the whole stop timeout; idle kept
// ones close at once. The serving processes learn of the stop too, so that
// their requests in flight end by the same deadline.
void Intake::beginStop() {
    if (stopping_) return;
    stopping_ = true;
    stop_.note(POLLIN);
    const long long now = deadline::nowMs();
    silentGraceUntilMs_ = std::min(now + kSilentGraceAtStopMs, stop_.deadlineMs());
    killAtMs_ = stop_.deadlineMs() + kStopGraceSeconds * 1000LL + kStopSlackMs;
    processes_.signalStop();
    stopOtherAgents();
    std::vector<const FastCgiConnection*> all;
    for (const Held& held : held_) all.push_back(held.connection.get());
    for (const FastCgiConnection* connection : all) {
        const std::size_t index = indexOf(connection);
        if (index < held_.size()) advance(index, true);
    }
    closeIdleAtStop();
}

// Kept connections with nothing of a next request on them, neither read nor
// arrived, and, once the grace is over, connections that have sent nothing.
void Intake::closeIdleAtStop() {
    const bool graceOver = deadline::nowMs() >= silentGraceUntilMs_;
    held_.erase(std::remove_if(held_.begin(), held_.end(),
                               [graceOver](const Held& held) {
                                   const FastCgiConnection& connection = *held.connection;
                                   if (connection.carriesRequest() || !nothingArrived(connection.fd())) return false;
                                   return connection.served() > 0 || graceOver;
                               }),
                held_.end());
}

// A complete request that waits while every process is busy would find none
// before the stop deadline when they run long requests: it could only be
// refused. Processes of their own serve such requests, within what is left
// of the stop timeout, at most as many as the agent has. True when any was
// started.
bool Intake::startProcessesForTheStop() {
    std::size_t free = 0;
    for (const ServingSlot& slot : processes_.slots()) {
        if (slot.pid >= 0 && !slot.busy && slot.channel.valid()) ++free;
    }
    if (keyed_.size() <= free || channelsClosed_) return false;
    const long long leftMs = stop_.deadlineMs() - deadline::nowMs();
    const std::size_t regular = processes_.slots().size() - startedForTheStop_;
    const std::size_t left = regular > startedForTheStop_ ? regular - startedForTheStop_ : 0;
    const unsigned allowed = static_cast<unsigned>(std::min(keyed_.size() - free, left));
    if (leftMs < 1000 || allowed == 0) return false;
    processes_.startForTheStop(allowed, static_cast<unsigned>(leftMs / 1000));
    startedForTheStop_ += allowed;
    return true;
}

bool Intake::stopFinished() const {
    return held_.empty() && keyed_.empty() && draining_.empty() && processes_.busy() == 0;
}

// Whatever is not complete by the stop deadline is given up; a request that
// is complete but found no serving process in time is answered as not
// started.
void Intake::giveUpAtStopDeadline() {
    for (Held& held : held_) giveUpAtStop(*held.connection);
    held_.clear();
    for (std::unique_ptr<FastCgiConnection>& connection : keyed_) {
        const RequestError notStarted("The request was not started: the agent is stopping", 503);
        refusals_.refused(kNotStarted, notStarted.loggedText());
        refuseUnstarted(*connection, notStarted);
    }
    keyed_.clear();
}

void Intake::giveUpAtStop(FastCgiConnection& connection) {
    if (!connection.carriesRequest()) return;
    const RequestError stopped(connection.stoppedText(), 503);
    refusals_.refused(kStopped, stopped.loggedText());
    if (!connection.requestBegun()) return;
    refuseUnstarted(connection, stopped);
}
