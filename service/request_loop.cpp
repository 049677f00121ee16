#include "service/request_loop.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <vector>

#include "protocol/handler.h"
#include "protocol/refusal.h"
#include "request/connection_deadline.h"
#include "request/fastcgi_connection.h"
#include "request/request_fcgi.h"
#include "runtime/errors.h"
#include "runtime/fd.h"
#include "runtime/heartbeat.h"
#include "runtime/layout.h"
#include "runtime/log.h"
#include "security/front_end_key.h"
#include "service/idle_memory.h"
#include "service/metrics.h"
#include "service/request_report.h"
#include "service/service_status.h"
#include "service/stop_signal.h"

namespace {

// Connections one process reads at once before their requests are complete;
// past it the one waiting longest is given up.
constexpr std::size_t kMaxWaiting = 256;
// Out of descriptors, accepting rests this long: the connections in the
// intake end or complete meanwhile, and the queue waits in the kernel.
constexpr long long kAcceptPauseMs = 1000;
// Connections accepted per wake-up. Beside other serving processes one: a
// process soon busy with a request should not sit on connections that an
// idle one could have taken.
constexpr unsigned kAcceptBatchAlone = 16;
// A connection with nothing read from it goes from a process that gets busy
// to an idle one at most this often: a silent one must not travel with every
// request.
constexpr unsigned kMostHandOffs = 2;

// The reasons of refusals before the front-end key is proven.
const char* const kTooLarge = "Request variables too large";
const char* const kKeyCheckFailed = "front-end key check failed";
const char* const kKeyFileError = "front-end key file cannot be read";
const char* const kBadRecords = "malformed FastCGI records";
const char* const kGoneEarly = "client gone before its request was complete";
const char* const kNotInTime = "request not complete in time";
const char* const kTooMany = "too many connections waiting";
const char* const kStopped = "request not complete at the stop";
const char* const kNoDescriptors = "no resources left to accept";

// The log reports its own failures by throwing; inside a catch handler that
// would end the process, and a lost line is the lesser harm.
void logErrorQuietly(const LogContext& log, const std::string& message) {
    try {
        logError(log, message);
    } catch (...) {
    }
}

void logErrorQuietly(const std::string& message) { logErrorQuietly(LogContext(), message); }

// One failing request must never end the agent: whatever the handler throws
// goes to the log and, unchanged, to the client; a client that is gone gets
// nothing and its connection is given up.
// log: the process's context, which the handler carries from one request to
// the next.
void serveOneRequest(FastCgiConnection& connection, RequestFCGI& request, const HandlerSettings& settings,
                     LogContext& log) {
    const CloseAfterAnswer removedDirectories;
    RequestReport report(request);
    try {
        handleRequest(request, settings, log);
    } catch (const ClientGone& gone) {
        logErrorQuietly(log, gone.loggedText());
        report.clientGone();
        connection.abandon();
        return;
    } catch (const RequestError& error) {
        logErrorQuietly(log, error.loggedText());
        report.failed(error.httpStatus());
        sendRefusal(request, error.httpStatus(), error.what());
    } catch (const std::exception& error) {
        logErrorQuietly(log, error.what());
        report.failed(500);
        sendRefusal(request, 500, error.what());
    } catch (...) {
        logErrorQuietly(log, "Unknown exception caught");
        report.failed(500);
        sendRefusal(request, 500, "[AGENT][SYSTEM ERROR]: unknown error");
    }
    connection.endRequest();
    if (!connection.answerLostReason().empty()) report.answerLost(connection.answerLostReason());
}

// A connection in the intake: its request's variables must be complete by
// deadlineMs (the client timeout from its accept, or from its last answer
// for a kept one). Records it sends meanwhile, management ones included,
// do not move it.
struct Waiting {
    std::unique_ptr<FastCgiConnection> connection;
    long long deadlineMs;
    unsigned handOffs;
};

class ServingLoop {
public:
    ServingLoop(int listenSocket, const HandlerSettings& settings, const HandOffQueue* handOff)
        : listenSocket_(listenSocket),
          settings_(keyCheckedAtIntake(settings)),
          sharedListener_(handOff != nullptr),
          handOffSending_(handOff != nullptr ? handOff->sending.get() : -1),
          handOffReceiving_(handOff != nullptr ? handOff->receiving.get() : -1),
          stop_(settings.limits.stopFd, settings.limits.stopTimeout) {
        limits_.clientTimeout = settings.clientTimeout;
        limits_.stop = &stop_;
    }

    ServingEnd run();

private:
    static HandlerSettings keyCheckedAtIntake(HandlerSettings settings) {
        settings.frontEndVerified = true;
        return settings;
    }
    enum class Wakeup { Ready, Stop, Failure };

    // ready gets the connections that have something to read.
    Wakeup waitForWork(bool& listenerReady, bool& handedOffReady, std::vector<const FastCgiConnection*>& ready);
    void readReady(const std::vector<const FastCgiConnection*>& ready);
    void giveUpLate();
    enum class Accepted { One, NoneNow, ListenerFailed };
    bool acceptConnections();
    Accepted acceptOne();
    void makeRoom();
    void admit(std::unique_ptr<FastCgiConnection> connection, long long deadlineMs, unsigned handOffs);
    bool takeHandedOff();
    void handOffUntouched();
    // Reads what has arrived; serves or drops the connection at index when
    // it is done with the intake. False when it stays.
    bool advance(std::size_t index, bool untilDrained);
    void serve(std::unique_ptr<FastCgiConnection> connection);
    bool keepAfterAnswer(FastCgiConnection& connection, bool refused);
    void refuseBeforeKey(FastCgiConnection& connection, RequestFCGI& request, const std::string& reason,
                         const RequestError& refusal);
    void keep(std::unique_ptr<FastCgiConnection> connection);
    std::size_t keptCount() const;
    bool closeOldestIdleKept();
    void finishAtStop();
    void closeIdleKept();
    void giveUpAtStop(Waiting& waiting);
    long long earliestDeadline() const;
    void remove(std::size_t index);
    std::size_t indexOf(const FastCgiConnection* connection) const;

    int listenSocket_;
    // The intake checks every request's front-end key before the handler
    // sees it: the handler need not check it again.
    const HandlerSettings settings_;
    bool sharedListener_;
    // The queue between the serving processes, or -1 for a process alone.
    int handOffSending_;
    int handOffReceiving_;
    StopDeadline stop_;
    ConnectionLimits limits_;
    RefusalLog refusals_;
    // Carried from one request to the next: a request's first lines name the
    // transaction of the one before, as they always have.
    LogContext log_;
    std::vector<Waiting> waiting_;
    long long acceptPausedUntilMs_ = 0;
    IdleMemory idleMemory_;
};

ServingEnd ServingLoop::run() {
    for (;;) {
        bool listenerReady = false;
        bool handedOffReady = false;
        std::vector<const FastCgiConnection*> ready;
        switch (waitForWork(listenerReady, handedOffReady, ready)) {
            case Wakeup::Stop:
                finishAtStop();
                return ServingEnd::Stopped;
            case Wakeup::Failure:
                return ServingEnd::AcceptFailed;
            case Wakeup::Ready:
                break;
        }
        // New connections first: a web server's request is complete with its
        // connection, while the connections waiting have shown they are slow.
        // Those another process handed over have waited longest of all.
        if (handedOffReady && !stopRequested()) takeHandedOff();
        if (listenerReady && !stopRequested() && !acceptConnections()) return ServingEnd::AcceptFailed;
        readReady(ready);
        giveUpLate();
        idleMemory_.releaseIfIdle(deadline::nowMs());
    }
}

long long ServingLoop::earliestDeadline() const {
    long long earliest = deadline::kNever;
    for (const Waiting& waiting : waiting_) earliest = std::min(earliest, waiting.deadlineMs);
    return earliest;
}

// A stop that comes while the loop waits must end the wait: poll is never
// restarted after a handler, and the stop pipe stays readable, so a stop
// that came just before the call is seen as well.
ServingLoop::Wakeup ServingLoop::waitForWork(bool& listenerReady, bool& handedOffReady,
                                             std::vector<const FastCgiConnection*>& ready) {
    const bool acceptPaused = deadline::nowMs() < acceptPausedUntilMs_;
    // POLLRDHUP: a listening socket shut down for reading stays "readable"
    // while a non-blocking accept only answers EAGAIN; it can serve no more.
    std::vector<pollfd> watched = {{acceptPaused ? -1 : listenSocket_, POLLIN | POLLRDHUP, 0}, {stopFd(), POLLIN, 0}};
    bool buffered = false;
    for (const Waiting& waiting : waiting_) {
        watched.push_back({waiting.connection->fd(), POLLIN, 0});
        buffered = buffered || waiting.connection->hasBufferedInput();
    }
    // Out of descriptors, a handed-off connection could not be received.
    watched.push_back({acceptPaused ? -1 : handOffReceiving_, POLLIN, 0});
    long long until = earliestDeadline();
    if (acceptPaused) until = std::min(until, acceptPausedUntilMs_);
    int timeout = buffered ? 0 : deadline::pollTimeout(until);
    for (const int due : {refusals_.flush(), idleMemory_.msUntilDue(deadline::nowMs())}) {
        if (due >= 0 && (timeout < 0 || due < timeout)) timeout = due;
    }
    for (;;) {
        if (stopRequested()) return Wakeup::Stop;
        if (pollWithHeartbeat(watched.data(), watched.size(), timeout) >= 0) break;
        if (errno != EINTR) {
            logErrorQuietly(std::string("Waiting for a connection failed: ") + std::strerror(errno));
            return Wakeup::Failure;
        }
    }
    if (watched[1].revents != 0 || stopRequested()) return Wakeup::Stop;
    if ((watched[0].revents & (POLLRDHUP | POLLERR | POLLHUP | POLLNVAL)) != 0) {
        logErrorQuietly("The listening socket cannot accept any more connections");
        return Wakeup::Failure;
    }
    listenerReady = watched[0].revents != 0;
    handedOffReady = watched.back().revents != 0;
    for (std::size_t index = 0; index < waiting_.size(); ++index) {
        const FastCgiConnection* connection = waiting_[index].connection.get();
        if (watched[index + 2].revents != 0 || connection->hasBufferedInput()) ready.push_back(connection);
    }
    return Wakeup::Ready;
}

// Serving one may close or keep others: each is looked up again when its
// turn comes.
void ServingLoop::readReady(const std::vector<const FastCgiConnection*>& ready) {
    for (const FastCgiConnection* connection : ready) {
        const std::size_t index = indexOf(connection);
        if (index < waiting_.size()) advance(index, false);
    }
}

// A connection whose deadline passed is given a last read first: its bytes
// may have arrived while the process was busy with a request.
void ServingLoop::giveUpLate() {
    const long long now = deadline::nowMs();
    std::vector<const FastCgiConnection*> late;
    for (const Waiting& waiting : waiting_) {
        if (waiting.deadlineMs <= now) late.push_back(waiting.connection.get());
    }
    for (const FastCgiConnection* connection : late) {
        const std::size_t index = indexOf(connection);
        if (index >= waiting_.size() || advance(index, true)) continue;
        // A kept connection that is idle simply ends.
        if (!connection->served() || connection->carriesRequest()) {
            refusals_.refused(kNotInTime, RequestError::kPrefix + connection->notCompleteText(settings_.clientTimeout));
        }
        remove(index);
    }
}

std::size_t ServingLoop::indexOf(const FastCgiConnection* connection) const {
    for (std::size_t index = 0; index < waiting_.size(); ++index) {
        if (waiting_[index].connection.get() == connection) return index;
    }
    return waiting_.size();
}

bool ServingLoop::advance(std::size_t index, bool untilDrained) {
    FastCgiConnection& connection = *waiting_[index].connection;
    try {
        switch (connection.readRequest(untilDrained)) {
            case FastCgiConnection::Next::NotYet:
                return false;
            case FastCgiConnection::Next::Closed:
                remove(index);
                return true;
            case FastCgiConnection::Next::Request:
                break;
        }
    } catch (const ClientGone& gone) {
        refusals_.refused(kGoneEarly, gone.loggedText());
        remove(index);
        return true;
    } catch (const std::exception& error) {
        refusals_.refused(kBadRecords, std::string("FastCGI connection closed: ") + error.what());
        remove(index);
        return true;
    }
    std::unique_ptr<FastCgiConnection> complete = std::move(waiting_[index].connection);
    remove(index);
    serve(std::move(complete));
    return true;
}

void ServingLoop::remove(std::size_t index) { waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(index)); }

void ServingLoop::serve(std::unique_ptr<FastCgiConnection> connection) {
    handOffUntouched();
    bool refused = false;
    {
        RequestFCGI request(*connection);
        if (connection->variablesTooLarge()) {
            const RequestError tooLarge(
                formatString("Request variables larger than %zu bytes", FastCgiConnection::kMaxVariablesSize), 400);
            refuseBeforeKey(*connection, request, kTooLarge, tooLarge);
            return;
        }
        // The ERROR lines of a key file that cannot be read come with every
        // request: those of refused ones are limited like their refusals.
        std::vector<std::string> keyFileErrors;
        try {
            verifyFrontEnd(request, &keyFileErrors);
        } catch (const RequestError& error) {
            for (const std::string& line : keyFileErrors) refusals_.refused(kKeyFileError, line);
            // Each of its reasons (no key, a wrong one, a key file that
            // cannot be read) is counted on its own.
            const std::string& logged = error.loggedText();
            const std::size_t prefix = std::char_traits<char>::length(RequestError::kPrefix);
            refuseBeforeKey(*connection, request,
                            logged.compare(0, prefix, RequestError::kPrefix) == 0 ? logged.substr(prefix) : logged,
                            error);
            return;
        } catch (const std::exception& error) {
            for (const std::string& line : keyFileErrors) refusals_.refused(kKeyFileError, line);
            refuseBeforeKey(*connection, request, kKeyCheckFailed, RequestError(error.what(), 500));
            return;
        }
        for (const std::string& line : keyFileErrors) logErrorQuietly(line);
        serveOneRequest(*connection, request, settings_, log_);
        refused = connection->answerStatus() >= 400;
    }
    noteRequestServed();
    idleMemory_.requestEnded(deadline::nowMs());
    if (keepAfterAnswer(*connection, refused)) {
        keep(std::move(connection));
        return;
    }
    connection->drainBeforeClose(refused ? FastCgiConnection::Drain::Bounded : FastCgiConnection::Drain::Patient);
}

// The rest of a body that was not read is skipped: what has arrived of it at
// once, so that the kept connection counts as idle for the cap on kept ones
// (the next accept may come before the loop reads it again), the rest in
// the intake, within the client timeout; after a refusal it is not waited
// for at all. A client that has closed is not kept. At a stop the
// connection goes back as well: the next request may be on its way already,
// and the stop closes it at once when it is not.
bool ServingLoop::keepAfterAnswer(FastCgiConnection& connection, bool refused) {
    if (!connection.keepConnection() || connection.broken()) return false;
    if (refused && !connection.bodyEnded()) return false;
    return connection.dropEndedRequestTail();
}

// Nothing of such a request is read beyond its variables, and its answer
// never waits for its client.
void ServingLoop::refuseBeforeKey(FastCgiConnection& connection, RequestFCGI& request, const std::string& reason,
                                  const RequestError& refusal) {
    refusals_.refused(reason, refusal.loggedText());
    noteRefusedAtIntake(refusal.httpStatus());
    connection.sendWithoutWaiting();
    sendRefusal(request, refusal.httpStatus(), refusal.what());
    connection.endRequest();
    connection.drainBeforeClose(FastCgiConnection::Drain::Arrived);
}

std::size_t ServingLoop::keptCount() const {
    return static_cast<std::size_t>(std::count_if(waiting_.begin(), waiting_.end(),
                                                  [](const Waiting& waiting) { return waiting.connection->served(); }));
}

// The kept connection waiting longest with nothing of a request on it,
// neither read nor arrived; a connection that carries one is never closed
// to make room.
bool ServingLoop::closeOldestIdleKept() {
    for (std::size_t index = 0; index < waiting_.size(); ++index) {
        const FastCgiConnection& connection = *waiting_[index].connection;
        if (!connection.served() || connection.carriesRequest()) continue;
        pollfd arrived = {connection.fd(), POLLIN, 0};
        if (retryOnEintr([&] { return ::poll(&arrived, 1, 0); }) != 0) continue;
        remove(index);
        return true;
    }
    return false;
}

void ServingLoop::keep(std::unique_ptr<FastCgiConnection> connection) {
    if (keptCount() >= fastcgi::kMaxConns) closeOldestIdleKept();
    waiting_.push_back({std::move(connection), deadline::afterSeconds(settings_.clientTimeout), 0});
}

// False when the listening socket has failed.
bool ServingLoop::acceptConnections() {
    const unsigned batch = sharedListener_ ? 1 : kAcceptBatchAlone;
    for (unsigned accepted = 0; accepted < batch && !stopRequested(); ++accepted) {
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

// Several processes wake up for one connection: those that lose it go back
// to waiting, as they do for a client that gave up before it was accepted.
bool nothingToAccept(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED || error == EPROTO;
}

// Out of descriptors or memory, the connections held end or complete
// meanwhile, and the queue waits in the kernel.
bool outOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

ServingLoop::Accepted ServingLoop::acceptOne() {
    FileDescriptor accepted(::accept4(listenSocket_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (accepted.valid()) {
        admit(std::make_unique<FastCgiConnection>(std::move(accepted), limits_),
              deadline::afterSeconds(settings_.clientTimeout), 0);
        return Accepted::One;
    }
    const int error = errno;
    // A stop between the wait and accept has put /dev/null in the listener's
    // place.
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

// The one that has waited longest goes, an idle kept one first.
void ServingLoop::makeRoom() {
    if (waiting_.size() < kMaxWaiting || closeOldestIdleKept()) return;
    const auto oldest = std::min_element(waiting_.begin(), waiting_.end(), [](const Waiting& a, const Waiting& b) {
        return a.deadlineMs < b.deadlineMs;
    });
    refusals_.refused(kTooMany,
                      formatString("%zu connections wait for their requests; the oldest is closed", waiting_.size()));
    waiting_.erase(oldest);
}

// A web server sends its request with the connection: it is often complete
// at once.
void ServingLoop::admit(std::unique_ptr<FastCgiConnection> connection, long long deadlineMs, unsigned handOffs) {
    makeRoom();
    waiting_.push_back({std::move(connection), deadlineMs, handOffs});
    advance(waiting_.size() - 1, false);
}

// False when nothing was waiting in the queue (or another process was
// quicker).
bool ServingLoop::takeHandedOff() {
    if (handOffReceiving_ < 0) return false;
    HandedOff taken = takeHandedOffConnection(handOffReceiving_);
    if (!taken.socket.valid()) return false;
    admit(std::make_unique<FastCgiConnection>(std::move(taken.socket), limits_), taken.deadlineMs, taken.handOffs);
    return true;
}

// About to be busy with a request: the accepted connections of which nothing
// has been read yet go to a process that is free to read them, with their
// deadlines: a web server may have connected a moment before it sent its
// request. Those with part of a request read stay (what was read cannot go
// with them), and so do kept connections and those handed over often enough
// already, which would otherwise travel with every request. A connection the
// queue cannot take now stays too.
void ServingLoop::handOffUntouched() {
    if (handOffSending_ < 0) return;
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                  [&](const Waiting& waiting) {
                                      const FastCgiConnection& connection = *waiting.connection;
                                      return !connection.served() && !connection.carriesRequest() &&
                                             waiting.handOffs < kMostHandOffs &&
                                             handOffConnection(handOffSending_, connection.fd(), waiting.deadlineMs,
                                                               waiting.handOffs + 1);
                                  }),
                   waiting_.end());
}

// Requests that are on their way are served until the one stop deadline of
// the process: a web server does not send a POST again on another
// connection. Connections with nothing of a request on them are closed at
// once; whatever is not complete by the deadline is given up.
void ServingLoop::finishAtStop() {
    stop_.note(POLLIN);
    std::vector<const FastCgiConnection*> all;
    for (const Waiting& waiting : waiting_) all.push_back(waiting.connection.get());
    for (const FastCgiConnection* connection : all) {
        const std::size_t index = indexOf(connection);
        if (index < waiting_.size()) advance(index, true);
    }
    closeIdleKept();
    // A process that ends leaves nothing in the queue: another one that
    // handed connections over takes them back after its request, if it is
    // the last.
    while (deadline::nowMs() < stop_.deadlineMs()) {
        while (takeHandedOff()) closeIdleKept();
        if (waiting_.empty()) break;
        std::vector<pollfd> watched;
        std::vector<const FastCgiConnection*> watchedConnections;
        bool buffered = false;
        for (const Waiting& waiting : waiting_) {
            watched.push_back({waiting.connection->fd(), POLLIN, 0});
            watchedConnections.push_back(waiting.connection.get());
            buffered = buffered || waiting.connection->hasBufferedInput();
        }
        watched.push_back({handOffReceiving_, POLLIN, 0});
        const int ready = pollWithHeartbeat(watched.data(), watched.size(),
                                            buffered ? 0 : deadline::pollTimeout(stop_.deadlineMs()));
        if (ready < 0 && errno != EINTR) break;
        for (std::size_t at = 0; at < watchedConnections.size(); ++at) {
            const std::size_t index = indexOf(watchedConnections[at]);
            if (index >= waiting_.size()) continue;
            if ((ready > 0 && watched[at].revents != 0) || waiting_[index].connection->hasBufferedInput()) {
                advance(index, false);
            }
        }
        // Kept again after an answer given meanwhile.
        closeIdleKept();
    }
    for (Waiting& waiting : waiting_) giveUpAtStop(waiting);
    waiting_.clear();
    refusals_.flush();
}

// Kept connections with nothing of a next request on them, neither read nor
// arrived. A connection not served yet stays until the stop deadline: its web
// server connected to send a request that may still be on its way, and once
// accepted it cannot go back to the socket's queue for the next agent.
void ServingLoop::closeIdleKept() {
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                  [](const Waiting& waiting) {
                                      const FastCgiConnection& connection = *waiting.connection;
                                      if (!connection.served() || connection.carriesRequest()) return false;
                                      pollfd arrived = {connection.fd(), POLLIN, 0};
                                      return retryOnEintr([&] { return ::poll(&arrived, 1, 0); }) == 0;
                                  }),
                   waiting_.end());
}

void ServingLoop::giveUpAtStop(Waiting& waiting) {
    FastCgiConnection& connection = *waiting.connection;
    if (!connection.carriesRequest()) return;
    const RequestError stopped(connection.stoppedText(), 503);
    refusals_.refused(kStopped, stopped.loggedText());
    if (!connection.requestBegun()) return;
    RequestFCGI request(connection);
    connection.sendWithoutWaiting();
    sendRefusal(request, stopped.httpStatus(), stopped.what());
    connection.endRequest();
}

}  // namespace

void initLayoutOrExit() {
    try {
        initAgentLayout();
    } catch (const std::exception& error) {
        logErrorQuietly(std::string("Unable to initialize the agent layout: ") + error.what());
        std::clog << "Unable to initialize the agent layout: " << error.what() << std::endl;
        std::exit(1);
    }
}

ServingEnd serveRequests(int listenSocket, const HandlerSettings& settings, const HandOffQueue* handOff) {
    // The log is held open from here on: a process that later runs out of
    // descriptors can still say so. A log that cannot be set up now is tried
    // again by the first line, which reports it.
    try {
        Logger::instance();
    } catch (...) {
    }
    ServingLoop loop(listenSocket, settings, handOff);
    return loop.run();
}
