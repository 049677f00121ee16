// Request over a libfcgi request record. The record belongs to the request
// loop and outlives this object; the body buffer and the parameter map belong
// to this object.
#pragma once

#include <fcgiapp.h>
#include <string>

#include "request/request.h"

class RequestFCGI : public Request {
public:
    explicit RequestFCGI(FCGX_Request* record);
    ~RequestFCGI() override;

    int print(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    std::string getHeader(const std::string& name) override;
    const char* getContent() override;
    std::size_t contentSize() const override;
    std::size_t readContent(char* buffer, std::size_t size) override;
    void write(const char* data, std::size_t size) override;
    int connectionFd() const override { return record_->ipcFd; }

private:
    // Reads CONTENT_LENGTH on the first call of getContent or readContent.
    void startBody();
    // Up to size (at most INT_MAX) bytes from the input stream; fewer only at
    // its end.
    std::size_t readInput(char* buffer, std::size_t size);
    // Reads and drops the rest of the input stream.
    void drainInput();

    FCGX_Request* record_;
    std::string body_;
    bool bodyRead_ = false;
    bool lengthKnown_ = false;
    unsigned long remaining_ = 0;
};
