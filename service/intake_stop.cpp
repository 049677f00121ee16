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
