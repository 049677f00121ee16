#include "protocol/handler.h"

#include <optional>
#include <string>

#include "protocol/exec.h"
#include "protocol/put.h"
#include "protocol/transaction.h"
#include "request/request.h"
#include "runtime/errors.h"
#include "runtime/file_watch.h"
#include "runtime/log.h"
#include "security/access_key.h"
#include "security/client_cert.h"
#include "security/front_end_key.h"

namespace {

void verifyClientCertificate(Request& request, const LogContext& log) {
    if (!isClientCheckEnabled()) return;
    logInfo(log, "Verifying client connection...");
    if (!isTrustedClient(request)) reportSystemError(log, "Untrusted client connection", 403);
    logInfo(log, "Trusted client connection");
}

// false when the client was refused; the 401 block is then the whole answer.
bool acceptAccessKey(Request& request, const LogContext& log) {
    if (!isAccessKeyRequired()) return true;
    logInfo(log, "Checking access key");
    try {
        checkAccessKey(request.getHeader("HTTP_AUTHORIZATION"));
    } catch (const RequestError& refusal) {
        request.sendHeader("Status: 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"agent\"\r\n\r\n");
        logInfo(log, std::string("Auth failed: ") + refusal.what());
        return false;
    }
    return true;
}

// A body over the limit is refused before a byte of it is read. A length
// that is missing or no number is left to the action, which refuses it as
// it always has.
void refuseOversizedBody(Request& request, std::size_t maxBody, const LogContext& log) {
    if (maxBody == 0) return;
    unsigned long declared = 0;
    try {
        declared = parseContentLength(request.getHeader("CONTENT_LENGTH"));
    } catch (const std::exception&) {
        return;
    }
    if (declared <= maxBody) return;
    reportSystemError(
        log, formatString("Request body too large: %lu bytes declared, at most %zu allowed", declared, maxBody), 413);
}

// Shows the context's transaction when the request ends, however it ends.
class ShownTransaction {
public:
    ShownTransaction(const HandlerSettings& settings, const LogContext& log)
        : show_(settings.showTransaction), log_(log) {}
    ShownTransaction(const ShownTransaction&) = delete;
    ShownTransaction& operator=(const ShownTransaction&) = delete;
    ~ShownTransaction() { show(); }

    void show() const noexcept {
        if (show_ != nullptr) show_(log_.transactionId);
    }

private:
    void (*show_)(const std::string&) noexcept;
    const LogContext& log_;
};

}  // namespace

void handleRequest(Request& request, const HandlerSettings& settings, LogContext& log) {
    log.action.clear();
    // One look at what changed on disk serves the checks and the start of
    // the transaction, which follow each other without waiting (a wait for
    // the transaction looks again after each pause). The action may run for
    // long: it looks for itself.
    std::optional<NoticedFileChanges> noticed(std::in_place);
    // Before anything else: a stranger on the socket learns nothing more.
    if (!settings.frontEndVerified) verifyFrontEnd(request);
    request.parse();
    verifyClientCertificate(request, log);
    if (!acceptAccessKey(request, log)) return;

    const std::string transactionId = request.getParam("transactionId", "GET");
    const std::string action = request.getParam("action", "GET");
    log.action = action;
    // Refusals that choose the answer's status come before its header.
    if (action == "exec") refuseOversizedBody(request, settings.maxBody, log);
    const LockWait wait{request.connectionFd(), settings.limits.stopFd, settings.lockTimeout, settings.limits.stopTimeout};
    TransactionLock early;
    if (!action.empty()) early = waitForTransaction(transactionId, wait, log);

    request.sendHeader("Content-type: text/html\n\n");
    if (action.empty()) reportSystemError(log, "action is empty");

    const ShownTransaction shown(settings, log);
    // Started before the action is looked at: an unknown action also gets one.
    Transaction transaction(transactionId, log, wait, std::move(early));
    noticed.reset();
    shown.show();
    if (action == "exec") {
        execAction(request, transaction, settings.limits);
    } else if (action == "put") {
        // The stored file stays in the transaction for the requests that follow.
        putAction(request, transaction, settings.limits);
        return;
    } else if (action == "test") {
        request.print("OK");
    } else {
        reportSystemError(log, "Unknown action: " + action);
    }
    // The answer is complete: an error text behind it would spoil it, so a
    // failure to clear only reaches the log.
    transaction.clearAfterAnswer();
}
