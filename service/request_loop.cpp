#include "service/request_loop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "protocol/handler.h"
#include "request/fastcgi_connection.h"
#include "request/request_fcgi.h"
#include "runtime/errors.h"
#include "runtime/fd.h"
#include "runtime/heartbeat.h"
#include "runtime/layout.h"
#include "runtime/log.h"
#include "service/request_report.h"
#include "service/service_status.h"
#include "service/stop_signal.h"

namespace {

using Clock = std::chrono::steady_clock;

// The log reports its own failures by throwing; inside a catch handler that
// would end the process, and a lost line is the lesser harm.
void logErrorQuietly(const std::string& message) {
    try {
        logError(message);
    } catch (...) {
    }
}

// The statuses a refusal may carry; nullptr for any other, which is answered
// as 500.
const char* reasonPhrase(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return nullptr;
    }
}

// A refusal before the header would reach the client as a bare text, which
// web servers turn into a gateway error or, worse, a success.
void sendRefusalHeader(RequestFCGI& request, int status) {
    if (request.headerSent()) return;
    if (reasonPhrase(status) == nullptr) status = 500;
    request.print("Status: %d %s\r\nContent-type: text/plain\r\n\r\n", status, reasonPhrase(status));
}

void refuse(RequestFCGI& request, int status, const char* text) {
    sendRefusalHeader(request, status);
    request.print("%s", text);
}

// One failing request must never end the agent: whatever the handler throws
// goes to the log and, unchanged, to the client; a client that is gone gets
// nothing and its connection is given up.
void serveOneRequest(FastCgiConnection& connection, const HandlerSettings& settings) {
    RequestFCGI request(connection);
    RequestReport report(request);
    try {
        if (connection.variablesTooLarge()) {
            throw RequestError(formatString("Request variables larger than %zu bytes",
                                            FastCgiConnection::kMaxVariablesSize),
                               400);
        }
        handleRequest(request, settings);
    } catch (const ClientGone& gone) {
        logErrorQuietly(gone.loggedText());
        report.clientGone();
        connection.abandon();
        return;
    } catch (const RequestError& error) {
        logErrorQuietly(error.loggedText());
        report.failed(error.httpStatus());
        refuse(request, error.httpStatus(), error.what());
    } catch (const std::exception& error) {
        logErrorQuietly(error.what());
        report.failed(500);
        refuse(request, 500, error.what());
    } catch (...) {
        logErrorQuietly("Unknown exception caught");
        report.failed(500);
        refuse(request, 500, "[AGENT][SYSTEM ERROR]: unknown error");
    }
    connection.endRequest();
}

// Reads the next request of a connection and serves it. False when the
// connection is done with: closed by its client, broken, or failed.
bool serveNextRequest(FastCgiConnection& connection, const HandlerSettings& settings) {
    try {
        switch (connection.readRequest()) {
            case FastCgiConnection::Next::Request:
                break;
            case FastCgiConnection::Next::Closed:
                return false;
            case FastCgiConnection::Next::NotYet:
                return !stopRequested();
        }
    } catch (const ClientGone& gone) {
        logErrorQuietly(gone.loggedText());
        return false;
    } catch (const RequestError& error) {
        // The stop came while the variables were still arriving.
        logErrorQuietly(error.loggedText());
        if (connection.requestBegun()) {
            RequestFCGI request(connection);
            refuse(request, error.httpStatus(), error.what());
            connection.endRequest();
        }
        return false;
    } catch (const std::exception& error) {
        logErrorQuietly(std::string("FastCGI connection closed: ") + error.what());
        return false;
    }
    serveOneRequest(connection, settings);
    noteRequestServed();
    if (connection.keepConnection() && !connection.broken() && !stopRequested()) return true;
    connection.drainBeforeClose();
    return false;
}

// Connections kept by their web server, waiting for their next request.
struct KeptConnection {
    std::unique_ptr<FastCgiConnection> connection;
    Clock::time_point idleUntil;
};

class KeptConnections {
public:
    explicit KeptConnections(unsigned clientTimeout) : clientTimeout_(clientTimeout) {}

    bool empty() const { return kept_.empty(); }
    std::size_t size() const { return kept_.size(); }
    FastCgiConnection& at(std::size_t index) { return *kept_[index].connection; }

    // The longest idle one goes when there are too many.
    void keep(std::unique_ptr<FastCgiConnection> connection) {
        if (kept_.size() >= fastcgi::kMaxConns) kept_.erase(kept_.begin());
        const Clock::time_point until =
            clientTimeout_ == 0 ? Clock::time_point::max() : Clock::now() + std::chrono::seconds(clientTimeout_);
        kept_.push_back({std::move(connection), until});
    }

    std::unique_ptr<FastCgiConnection> take(std::size_t index) {
        std::unique_ptr<FastCgiConnection> connection = std::move(kept_[index].connection);
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(index));
        return connection;
    }

    // Milliseconds until the first idle bound, -1 for none; 0 when one has
    // a request waiting in its buffer already.
    int pollTimeout() const {
        Clock::time_point first = Clock::time_point::max();
        for (const KeptConnection& kept : kept_) {
            if (kept.connection->hasBufferedInput()) return 0;
            first = std::min(first, kept.idleUntil);
        }
        if (first == Clock::time_point::max()) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
    }

    void closeIdleTooLong() {
        const Clock::time_point now = Clock::now();
        kept_.erase(std::remove_if(kept_.begin(), kept_.end(), [&](const KeptConnection& kept) {
                        return kept.idleUntil <= now && !kept.connection->hasBufferedInput();
                    }),
                    kept_.end());
    }

    void closeAll() { kept_.clear(); }

private:
    unsigned clientTimeout_;
    std::vector<KeptConnection> kept_;
};

// A request a web server has already sent on a connection it kept is served
// before the process stops: it was meant for this process, and a web server
// does not send a POST again on another connection. Idle ones are closed.
void serveRequestsAlreadySent(KeptConnections& kept, const HandlerSettings& settings) {
    for (std::size_t index = kept.size(); index-- > 0;) {
        std::unique_ptr<FastCgiConnection> connection = kept.take(index);
        pollfd watched = {connection->fd(), POLLIN, 0};
        const bool sent = connection->hasBufferedInput() || retryOnEintr([&] { return ::poll(&watched, 1, 0); }) > 0;
        if (sent) serveNextRequest(*connection, settings);
    }
}

enum class Wakeup { Ready, Stop, Failure };

// A stop that comes while the loop waits must end the wait: poll is never
// restarted after a handler, and the stop pipe stays readable, so a stop that
// came just before the call is seen as well. ready gets, per kept
// connection, whether it has something to read.
Wakeup waitForWork(int listenSocket, KeptConnections& kept, bool& listenerReady, std::vector<bool>& ready) {
    std::vector<pollfd> watched = {{listenSocket, POLLIN | POLLRDHUP, 0}, {stopFd(), POLLIN, 0}};
    for (std::size_t index = 0; index < kept.size(); ++index) watched.push_back({kept.at(index).fd(), POLLIN, 0});
    for (;;) {
        if (stopRequested()) return Wakeup::Stop;
        // POLLRDHUP: a listening socket shut down for reading stays
        // "readable" while a non-blocking accept only answers EAGAIN; it can
        // serve no more.
        if (pollWithHeartbeat(watched.data(), watched.size(), kept.pollTimeout()) >= 0) break;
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
    ready.assign(kept.size(), false);
    for (std::size_t index = 0; index < kept.size(); ++index) {
        ready[index] = watched[index + 2].revents != 0 || kept.at(index).hasBufferedInput();
    }
    return Wakeup::Ready;
}

// Several processes wake up for one connection: those that lose it go back
// to waiting, as they do for a client that gave up before it was accepted.
bool nothingToAccept(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED || error == EPROTO;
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

ServingEnd serveRequests(int listenSocket, const HandlerSettings& settings) {
    ConnectionLimits limits;
    limits.clientTimeout = settings.clientTimeout;
    limits.stopFd = settings.limits.stopFd;
    limits.stopTimeout = settings.limits.stopTimeout;
    KeptConnections kept(settings.clientTimeout);
    bool listenerReady = false;
    std::vector<bool> ready;
    for (;;) {
        switch (waitForWork(listenSocket, kept, listenerReady, ready)) {
            case Wakeup::Stop:
                serveRequestsAlreadySent(kept, settings);
                return ServingEnd::Stopped;
            case Wakeup::Failure:
                return ServingEnd::AcceptFailed;
            case Wakeup::Ready:
                break;
        }
        // From the last, so that the indexes of those before stay valid.
        for (std::size_t index = ready.size(); index-- > 0;) {
            if (!ready[index]) continue;
            std::unique_ptr<FastCgiConnection> connection = kept.take(index);
            if (serveNextRequest(*connection, settings)) kept.keep(std::move(connection));
        }
        kept.closeIdleTooLong();
        if (!listenerReady || stopRequested()) continue;
        FileDescriptor accepted(::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!accepted.valid()) {
            const int error = errno;
            // A stop between the wait and accept has put /dev/null in the
            // listener's place.
            if (nothingToAccept(error) || stopRequested()) continue;
            if ((error == EMFILE || error == ENFILE) && !kept.empty()) {
                kept.take(0);
                continue;
            }
            logErrorQuietly(std::string("Accepting a connection failed: ") + std::strerror(error));
            return ServingEnd::AcceptFailed;
        }
        auto connection = std::make_unique<FastCgiConnection>(std::move(accepted), limits);
        if (serveNextRequest(*connection, settings)) kept.keep(std::move(connection));
    }
}
