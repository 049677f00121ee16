#include "service/request_loop.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcgiapp.h>
#include <iostream>
#include <memory>
#include <poll.h>
#include <unistd.h>

#include "protocol/handler.h"
#include "request/request_fcgi.h"
#include "runtime/errors.h"
#include "runtime/layout.h"
#include "runtime/log.h"
#include "service/service_status.h"
#include "service/stop_signal.h"

namespace {

// The log reports its own failures by throwing; inside a catch handler that
// would end the process, and a lost line is the lesser harm.
void logErrorQuietly(const std::string& message) {
    try {
        logError(message);
    } catch (...) {
    }
}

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
        case 503:
            return "Service Unavailable";
        default:
            return "Internal Server Error";
    }
}

// A refusal before the header would reach the client as a bare text, which
// web servers turn into a gateway error or, worse, a success.
void sendRefusalHeader(FCGX_Request& record, const RequestFCGI* request, int status) {
    if (request != nullptr && request->headerSent()) return;
    if (status != 400 && status != 403 && status != 405 && status != 413 && status != 503) status = 500;
    FCGX_FPrintF(record.out, "Status: %d %s\r\nContent-type: text/plain\r\n\r\n", status, reasonPhrase(status));
}

// One failing request must never end the agent: whatever the handler throws
// goes to the log and, unchanged, to the client.
void serveOneRequest(FCGX_Request& record, const HandlerSettings& settings) {
    std::unique_ptr<RequestFCGI> request;
    try {
        request = std::make_unique<RequestFCGI>(&record);
        handleRequest(*request, settings);
    } catch (const RequestError& error) {
        logErrorQuietly(error.loggedText());
        sendRefusalHeader(record, request.get(), error.httpStatus());
        FCGX_FPrintF(record.out, "%s", error.what());
    } catch (const std::exception& error) {
        logErrorQuietly(error.what());
        sendRefusalHeader(record, request.get(), 500);
        FCGX_FPrintF(record.out, "%s", error.what());
    } catch (...) {
        logErrorQuietly("Unknown exception caught");
        sendRefusalHeader(record, request.get(), 500);
        FCGX_FPrintF(record.out, "%s", "[AGENT][SYSTEM ERROR]: unknown error");
    }
}

enum class Wakeup { Connection, Stop, Failure };

// A stop that comes while the loop waits must end the wait: poll is never
// restarted after a handler, and the stop pipe stays readable, so a stop that
// came just before the call is seen as well.
Wakeup waitForConnectionOrStop(int listenSocket) {
    // POLLRDHUP: a listening socket shut down for reading stays "readable"
    // while a non-blocking accept only answers EAGAIN; it can serve no more.
    pollfd watched[2] = {{listenSocket, POLLIN | POLLRDHUP, 0}, {stopFd(), POLLIN, 0}};
    for (;;) {
        if (stopRequested()) return Wakeup::Stop;
        if (::poll(watched, 2, -1) >= 0) break;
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
    return Wakeup::Connection;
}

// The library answers a failed accept with the negated errno. Another process
// may have taken the connection (EAGAIN), or the client gave up before the
// request began (the library then tries the next one, which may be none).
bool nothingToAccept(int result) { return result == -EAGAIN || result == -EWOULDBLOCK || result == -EINTR; }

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
    FCGX_Request record;
    if (FCGX_InitRequest(&record, listenSocket, 0) != 0) {
        logErrorQuietly("Failed to initialze FCGI request");
        std::exit(1);
    }
    for (;;) {
        switch (waitForConnectionOrStop(listenSocket)) {
            case Wakeup::Stop:
                return ServingEnd::Stopped;
            case Wakeup::Failure:
                return ServingEnd::AcceptFailed;
            case Wakeup::Connection:
                break;
        }
        const int accepted = FCGX_Accept_r(&record);
        if (nothingToAccept(accepted)) continue;
        // A stop between the wait and accept has put /dev/null in the
        // listener's place.
        if (accepted != 0 && stopRequested()) return ServingEnd::Stopped;
        if (accepted != 0) {
            logErrorQuietly(std::string("Accepting a connection failed: ") +
                            (accepted < 0 && accepted > -4096 ? std::strerror(-accepted) : "unknown error"));
            return ServingEnd::AcceptFailed;
        }
        serveOneRequest(record, settings);
        FCGX_Finish_r(&record);
        noteRequestServed();
    }
}
