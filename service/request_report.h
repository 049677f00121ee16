// The account of one request from its arrival to its answer: its journal
// entry (KVA_STATUS and its duration) and its counts in the metrics, both
// written once, when the report ends with the request.
#pragma once

#include <chrono>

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
    void clientGone() { clientGone_ = true; }

private:
    // The status the client got.
    int answeredStatus() const;

    Request& request_;
    std::chrono::steady_clock::time_point started_;
    bool failed_ = false;
    int failedStatus_ = 500;
    bool clientGone_ = false;
};
