#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/log.h"
#include "security/front_end_key.h"
#include "service/intake.h"
#include "service/stop_signal.h"

namespace {

// Connections accepted per turn: the others in the loop get theirs too.
constexpr unsigned kAcceptBatch = 16;
// Out of descriptors, accepting rests this long: the connections held end
// or complete meanwhile, and the queue waits in the kernel.
constexpr long long kAcceptPauseMs = 1000;

const char* const kTooMany = "too many connections waiting";
const char* const kTooManyKept = "too many kept connections";
const char* const kUnkeyedTooLarge = "too many bytes of variables waiting for their key";
const char* const kNoDescriptors = "no resources left to accept";

// Nothing to take: a client that gave up before it was accepted, or a stop
// that has put /dev/null in the listener's place.
bool nothingToAccept(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED || error == EPROTO;
}

// Out of descriptors or memory, the connections held end or complete
// meanwhile, and the queue waits in the kernel.
bool outOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// The index of the connection held longest among those wanted;
// held.size() for none.
template <typename HeldConnections, typename Wanted>
std::size_t oldestOf(const HeldConnections& held, Wanted wanted) {
    std::size_t oldest = held.size();
    for (std::size_t index = 0; index < held.size(); ++index) {
        if (!wanted(*held[index].connection)) continue;
        if (oldest == held.size() || held[index].sinceMs < held[oldest].sinceMs) oldest = index;
    }
    return oldest;
}

bool nothingArrived(int fd) {
    pollfd arrived = {fd, POLLIN, 0};
    return retryOnEintr([&] { return ::poll(&arrived, 1, 0); }) == 0;
}

}  // namespace

// False when the listening socket has failed.
bool Intake::acceptConnections() {
    // A request that came complete with its connection may have taken the
    // last free process: the rest wait in the socket's queue.
    for (unsigned accepted = 0; accepted < kAcceptBatch && !stopRequested() && aProcessIsFree(); ++accepted) {
        switch (acceptOne()) {
            case Accepted::One:
                break;
            case Accepted::NoneNow:
                return true;
            case Accepted::ListenerFailed:
                return false;
        }
    }
    return true;
}

Intake::Accepted Intake::acceptOne() {
    FileDescriptor accepted(::accept4(listenSocket_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (accepted.valid()) {
        admit(std::make_unique<FastCgiConnection>(std::move(accepted), limits_, kFrontEndKeyParameter),
              deadline::afterSeconds(settings_.clientTimeout));
        return Accepted::One;
    }
    const int error = errno;
    if (nothingToAccept(error) || stopRequested()) return Accepted::NoneNow;
    if (!outOfResources(error)) {
        logErrorQuietly(std::string("Accepting a connection failed: ") + std::strerror(error));
        return Accepted::ListenerFailed;
    }
    if ((error == EMFILE || error == ENFILE) && closeOldestIdleKept()) return Accepted::One;
    acceptPausedUntilMs_ = deadline::nowMs() + kAcceptPauseMs;
    refusals_.refused(kNoDescriptors, std::string("Accepting a connection failed: ") + std::strerror(error) +
                                          "; accepting again in a second");
    return Accepted::NoneNow;
}

// A web server sends its request with the connection: it is often complete
// at once.
void Intake::admit(std::unique_ptr<FastCgiConnection> connection, long long deadlineMs) {
    makeRoom();
    held_.push_back({std::move(connection), deadlineMs, deadline::nowMs()});
    advance(held_.size() - 1, false);
}

std::size_t Intake::pendingCount() const {
    const std::size_t kept = keptCount();
    return held_.size() - kept + keyed_.size();
}

// Kept connections, idle or with part of a next request on them.
std::size_t Intake::keptCount() const {
    return static_cast<std::size_t>(
        std::count_if(held_.begin(), held_.end(), [](const Held& held) { return held.connection->served() > 0; }));
}

// The one that has waited longest goes, an idle kept one first; keyed
// requests waiting for a serving process never do.
void Intake::makeRoom() {
    if (pendingCount() < kMaxPending || closeOldestIdleKept()) return;
    const std::size_t oldest = oldestOf(held_, [](const FastCgiConnection& connection) {
        return connection.served() == 0;
    });
    if (oldest == held_.size()) return;
    refusals_.refused(kTooMany,
                      formatString("%zu connections wait for their requests; the oldest is closed", pendingCount()));
    remove(oldest);
}

// The kept connection waiting longest with nothing of a request on it,
// neither read nor arrived; a connection that carries one is never closed
// to make room.
bool Intake::closeOldestIdleKept() {
    for (std::size_t index = 0; index < held_.size(); ++index) {
        const FastCgiConnection& connection = *held_[index].connection;
        if (connection.served() == 0 || connection.carriesRequest() || !nothingArrived(connection.fd())) continue;
        remove(index);
        return true;
    }
    return false;
}

// Web servers keep at most so many connections each process would: the
// cap counts a kept connection that has sent part of a next request too.
// Beyond it an idle one goes, else the oldest whose next request has not
// begun.
void Intake::keepWithinKeptCap() {
    const std::size_t cap = std::size_t{fastcgi::kMaxConns} * processes_.slots().size();
    while (keptCount() > cap) {
        if (closeOldestIdleKept()) continue;
        const std::size_t oldest = oldestOf(held_, [](const FastCgiConnection& connection) {
            return connection.served() > 0 && !connection.requestBegun();
        });
        if (oldest == held_.size()) return;
        refusals_.refused(kTooManyKept,
                          formatString("%zu kept connections; the oldest without a request is closed", keptCount()));
        remove(oldest);
    }
}

// Variables that wait for their key cost memory that anyone who can reach
// the socket could claim: all of them together stay within the budget, the
// oldest given up beyond it.
void Intake::keepWithinUnkeyedBudget() {
    for (;;) {
        const auto unkeyed = [](const FastCgiConnection& connection) {
            return !connection.trusted() && connection.heldBytes() > 0;
        };
        std::size_t total = 0;
        for (const Held& held : held_) {
            if (unkeyed(*held.connection)) total += held.connection->heldBytes();
        }
        const std::size_t oldest = oldestOf(held_, unkeyed);
        if (total <= kUnkeyedBudget || oldest == held_.size()) return;
        refusals_.refused(kUnkeyedTooLarge,
                          formatString("Connections without their front-end key hold %zu bytes of variables; "
                                       "the oldest is closed",
                                       total));
        remove(oldest);
    }
}
