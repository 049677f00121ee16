#include "service/request_report.h"

#include <string>

#include "request/request.h"
#include "runtime/journal.h"
#include "runtime/log.h"
#include "service/metrics.h"

namespace {

// Before parse, or for a query that did not parse, there is nothing to read.
std::string parameterOf(Request& request, const char* name) {
    try {
        return request.getParam(name, "GET");
    } catch (...) {
        return std::string();
    }
}

// What the front ends log for a request whose client went away before its
// answer was complete; the status the answer began with never reached it.
constexpr int kClientGoneStatus = 499;

// A refusal's status is only the answer's while no header went out.
int refusalStatus(int status) { return status == 400 || status == 403 || status == 405 || status == 413 ||
                                        status == 503 ? status : 500; }

}  // namespace

RequestReport::RequestReport(Request& request)
    : request_(request), started_(std::chrono::steady_clock::now()) {
    noteRequestStarted();
}

int RequestReport::answeredStatus() const {
    if (request_.headerSent() || !failed_) return request_.answerStatus();
    return refusalStatus(failedStatus_);
}

void RequestReport::answerLost(const std::string& reason) {
    clientGone_ = true;
    try {
        logError(LogContext{parameterOf(request_, "transactionId"), parameterOf(request_, "action")}, reason);
    } catch (...) {
        // The log reports its own failures by throwing: the count stands.
    }
}

RequestReport::~RequestReport() {
    try {
        const long long durationUsec =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_).count();
        const int status = answeredStatus();
        const std::string action = parameterOf(request_, "action");
        noteRequestEnded(countedActionOf(action), failed_ && status < 400 ? 500 : status, clientGone_,
                         durationUsec);
        if (!journalEnabled()) return;
        const std::string transactionId = parameterOf(request_, "transactionId");
        const std::string message =
            clientGone_ ? std::string("Request ended: the client is gone")
                        : formatString("Request answered with status %d", status);
        RequestEntry entry;
        entry.message = message;
        entry.status = clientGone_ ? kClientGoneStatus : status;
        entry.durationUsec = durationUsec;
        sendJournalEntry(requestJournalFields({transactionId, action}, entry));
    } catch (...) {
        // Out of memory for the entry: the log file has the request.
    }
}
