#include "service/request_loop.h"

#include <cstdlib>
#include <exception>
#include <fcgiapp.h>
#include <iostream>
#include <memory>
#include <unistd.h>

#include "protocol/handler.h"
#include "request/request_fcgi.h"
#include "runtime/errors.h"
#include "runtime/layout.h"
#include "runtime/log.h"

namespace {

// The log reports its own failures by throwing; inside a catch handler that
// would end the process, and a lost line is the lesser harm.
void logErrorQuietly(const std::string& message) {
    try {
        logError(message);
    } catch (...) {
    }
}

// Without a root there is no tmp or logs directory to work in, so the agent
// cannot serve anything: stop instead of answering every request with an error.
void initLayoutOrExit() {
    try {
        initAgentLayout();
    } catch (const std::exception& error) {
        logErrorQuietly(std::string("Unable to initialize the agent layout: ") + error.what());
        std::clog << "Unable to initialize the agent layout: " << error.what() << std::endl;
        std::exit(1);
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
        default:
            return "Internal Server Error";
    }
}

// A refusal before the header would reach the client as a bare text, which
// web servers turn into a gateway error or, worse, a success.
void sendRefusalHeader(FCGX_Request& record, const RequestFCGI* request, int status) {
    if (request != nullptr && request->headerSent()) return;
    if (status != 400 && status != 403 && status != 405) status = 500;
    FCGX_FPrintF(record.out, "Status: %d %s\r\nContent-type: text/plain\r\n\r\n", status, reasonPhrase(status));
}

// One failing request must never end the agent: whatever the handler throws
// goes to the log and, unchanged, to the client.
void serveOneRequest(FCGX_Request& record) {
    std::unique_ptr<RequestFCGI> request;
    try {
        request = std::make_unique<RequestFCGI>(&record);
        handleRequest(*request);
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

void removeAgentFiles(int listenSocket, const std::string& socketPath, const std::string& pidFile) {
    ::close(listenSocket);
    ::unlink(socketPath.c_str());
    if (!pidFile.empty()) ::unlink(pidFile.c_str());
}

}  // namespace

void serveRequests(int listenSocket, const std::string& socketPath, const std::string& pidFile) {
    FCGX_Request record;
    if (FCGX_InitRequest(&record, listenSocket, 0) != 0) {
        logErrorQuietly("Failed to initialze FCGI request");
        std::exit(1);
    }
    initLayoutOrExit();
    while (FCGX_Accept_r(&record) == 0) {
        serveOneRequest(record);
        FCGX_Finish_r(&record);
    }
    removeAgentFiles(listenSocket, socketPath, pidFile);
}
