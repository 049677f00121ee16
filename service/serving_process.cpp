#include "service/serving_process.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "protocol/refusal.h"
#include "request/connection_deadline.h"
#include "request/fastcgi_connection.h"
#include "request/request_fcgi.h"
#include "runtime/errors.h"
#include "runtime/fd.h"
#include "runtime/heartbeat.h"
#include "runtime/log.h"
#include "service/channel.h"
#include "service/idle_memory.h"
#include "service/request_report.h"
#include "service/service_status.h"
#include "service/stop_signal.h"

namespace {

// One failing request must never end the agent: whatever the handler throws
// goes to the log and, unchanged, to the client; a client that is gone gets
// nothing and its connection is given up.
// log: the process's context, which the handler carries from one request to
// the next.
void serveOneRequest(FastCgiConnection& connection, const HandlerSettings& settings, LogContext& log) {
    const CloseAfterAnswer removedDirectories;
    RequestFCGI request(connection);
    RequestReport report(request);
    connection.beginServing();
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

// What becomes of the connection after its answer. The rest of a body that
// was not read and has arrived already is dropped here, so that a kept
// connection goes back idle; after a refusal whose body was not read the
// connection is not kept. The intake drops whatever still comes of a body
// on a connection that closes.
GivenBack afterAnswer(FastCgiConnection& connection) {
    if (connection.broken()) return GivenBack::Nothing;
    const bool refused = connection.answerStatus() >= 400;
    if (connection.state() == FastCgiConnection::State::Kept && (!refused || connection.bodyEnded()) &&
        connection.dropEndedRequestTail()) {
        return GivenBack::Kept;
    }
    return connection.startDrain() ? GivenBack::Drain : GivenBack::Nothing;
}

class ServingFromChannel {
public:
    ServingFromChannel(int channel, const HandlerSettings& settings)
        : channel_(channel), settings_(settings), stop_(settings.limits.stopFd, settings.limits.stopTimeout) {
        limits_.clientTimeout = settings.clientTimeout;
        limits_.stop = &stop_;
    }

    void run() {
        for (;;) {
            if (!waitForRequest()) return;
            ChannelMessage message;
            try {
                message = receiveMessage(channel_);
            } catch (const std::exception& error) {
                // The intake learns of it from the end of the channel and
                // starts another process.
                logErrorQuietly(LogContext(), error.what());
                return;
            }
            if (message.kind == ChannelMessage::Kind::Closed) return;
            if (message.kind != ChannelMessage::Kind::Request || !message.socket.valid()) continue;
            if (!serve(std::move(message))) return;
        }
    }

private:
    // False when the channel has closed or failed. The stop is not the end:
    // the intake may still have requests that began before it.
    bool waitForRequest() {
        for (;;) {
            pollfd watched[2] = {{channel_, POLLIN, 0}, {stop_.watchFd(), POLLIN, 0}};
            const int due = idleMemory_.msUntilDue(deadline::nowMs());
            const int ready = pollWithHeartbeat(watched, 2, due);
            if (ready < 0 && errno != EINTR) {
                logErrorQuietly(LogContext(), std::string("Waiting for a request failed: ") + std::strerror(errno));
                return false;
            }
            if (ready > 0) stop_.note(watched[1].revents);
            idleMemory_.releaseIfIdle(deadline::nowMs());
            if (ready > 0 && watched[0].revents != 0) return true;
        }
    }

    bool serve(ChannelMessage message) {
        GivenBack givenBack = GivenBack::Nothing;
        std::string buffered;
        {
            FastCgiConnection connection(std::move(message.socket), limits_, message.request);
            serveOneRequest(connection, settings_, log_);
            noteRequestServed();
            idleMemory_.requestEnded(deadline::nowMs());
            givenBack = afterAnswer(connection);
            if (givenBack == GivenBack::Kept) buffered = connection.takeBuffered();
            if (!sendDone(channel_, givenBack, connection.fd(), buffered)) {
                logErrorQuietly(log_, std::string("Unable to tell the intake that a request is done: ") +
                                          std::strerror(errno));
                return false;
            }
        }
        return true;
    }

    int channel_;
    const HandlerSettings& settings_;
    StopDeadline stop_;
    ConnectionLimits limits_;
    // Carried from one request to the next: a request's first lines name the
    // transaction of the one before, as they always have.
    LogContext log_;
    IdleMemory idleMemory_;
};

}  // namespace

void serveFromChannel(int channel, const HandlerSettings& settings) {
    // The log is held open from here on: a process that later runs out of
    // descriptors can still say so. A log that cannot be set up now is tried
    // again by the first line, which reports it.
    try {
        Logger::instance();
    } catch (...) {
    }
    ServingFromChannel(channel, settings).run();
}
