// The account of one request from its arrival to its answer: its journal
// entry (KVA_STATUS and its duration) and its counts in the metrics, both
// written once, when the report ends with the request.
#pragma once

#include <chrono>
#include <string>

class Request;

class RequestReport {
public:
    explicit RequestReport(Request& request);
    RequestReport(const RequestReport&) = delete;
    RequestReport& operator=(const RequestReport&) = delete;
    ~RequestReport();

    // The request failed; status is what a refusal answers when no header
    // went out yet.
    void failed(int status) {
        failed_ = true;
        failedStatus_ = status;
    }
    // The client went away before its whole answer reached it (during the
    // body, or while the answer was written): counted as client_gone, and
    // the journal's KVA_STATUS says 499, not the status that was being sent.
    void clientGone() { clientGone_ = true; }
    // The answer went out but did not reach the client whole: clientGone,
    // and reason as the request's ERROR line, under its transaction id.
    void answerLost(const std::string& reason);

private:
    // The status the client got.
    int answeredStatus() const;

    Request& request_;
    std::chrono::steady_clock::time_point started_;
    bool failed_ = false;
    int failedStatus_ = 500;
    bool clientGone_ = false;
};
