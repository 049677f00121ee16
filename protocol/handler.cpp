#include "protocol/handler.h"

#include <string>

#include "protocol/exec.h"
#include "protocol/put.h"
#include "protocol/transaction.h"
#include "request/request.h"
#include "runtime/errors.h"
#include "runtime/log.h"
#include "security/access_key.h"
#include "security/client_cert.h"
#include "security/front_end_key.h"

namespace {

void verifyClientCertificate(Request& request) {
    if (!isClientCheckEnabled()) return;
    logInfo("Verifying client connection...");
    if (!isTrustedClient(request)) reportSystemError("Untrusted client connection", 403);
    logInfo("Trusted client connection");
}

// false when the client was refused; the 401 block is then the whole answer.
bool acceptAccessKey(Request& request) {
    if (!isAccessKeyRequired()) return true;
    logInfo("Checking access key");
    try {
        checkAccessKey(request.getHeader("HTTP_AUTHORIZATION"));
    } catch (const RequestError& refusal) {
        request.sendHeader("Status: 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"agent\"\r\n\r\n");
        logInfo(std::string("Auth failed: ") + refusal.what());
        return false;
    }
    return true;
}

// A body over the limit is refused before a byte of it is read. A length
// that is missing or no number is left to the action, which refuses it as
// it always has.
void refuseOversizedBody(Request& request, std::size_t maxBody) {
    if (maxBody == 0) return;
    unsigned long declared = 0;
    try {
        declared = parseContentLength(request.getHeader("CONTENT_LENGTH"));
    } catch (const std::exception&) {
        return;
    }
    if (declared <= maxBody) return;
    reportSystemError(
        formatString("Request body too large: %lu bytes declared, at most %zu allowed", declared, maxBody), 413);
}

}  // namespace

void handleRequest(Request& request, const HandlerSettings& settings) {
    // Before anything else: a stranger on the socket learns nothing more.
    verifyFrontEnd(request);
    request.parse();
    verifyClientCertificate(request);
    if (!acceptAccessKey(request)) return;

    const std::string transactionId = request.getParam("transactionId", "GET");
    const std::string action = request.getParam("action", "GET");
    // Started before anything can take the id's lock, so that every way out
    // releases it.
    const TransactionScope transaction;
    // Refusals that choose the answer's status come before its header.
    if (action == "exec") refuseOversizedBody(request, settings.maxBody);
    const LockWait wait{request.connectionFd(), settings.limits.stopFd, settings.lockTimeout, settings.limits.stopTimeout};
    if (settings.severalProcesses && !action.empty()) waitForTransaction(transactionId, wait);

    request.sendHeader("Content-type: text/html\n\n");
    if (action.empty()) reportSystemError("action is empty");

    // Started before the action is looked at: an unknown action also gets one.
    startTransaction(transactionId, settings.severalProcesses, wait);
    if (action == "exec") {
        execAction(request, settings.limits);
    } else if (action == "put") {
        // The stored file stays in the transaction for the requests that follow.
        putAction(request, settings.limits);
        return;
    } else if (action == "test") {
        request.print("OK");
    } else {
        reportSystemError("Unknown action: " + action);
    }
    // The answer is complete: an error text behind it would spoil it, so a
    // failure to clear only reaches the log.
    clearTransactionAfterAnswer();
}
