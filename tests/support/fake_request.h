// An in-memory Request for tests of the protocol and security code: request
// variables from a map (absent ones are missing), a body string, and the
// client's answer collected in output. connection is what connectionFd()
// names (a socketpair end, for a test of a client that hangs up); bodyReads
// counts the calls that read the body.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>

#include "request/request.h"
#include "runtime/errors.h"

class FakeRequest : public Request {
public:
    std::map<std::string, std::string> headers;
    std::string body;
    std::string output;
    int connection = -1;
    int bodyReads = 0;

    FakeRequest(const std::string& method, const std::string& query) {
        headers["REQUEST_METHOD"] = method;
        headers["QUERY_STRING"] = query;
    }

    void setBody(const std::string& data) {
        body = data;
        headers["CONTENT_LENGTH"] = std::to_string(data.size());
    }

    int print(const char* format, ...) override __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        char* text = nullptr;
        int length = vasprintf(&text, format, args);
        va_end(args);
        if (length < 0) return -1;
        output.append(text, static_cast<std::size_t>(length));
        free(text);
        return length;
    }

    std::string getHeader(const std::string& name) override {
        auto found = headers.find(name);
        if (found == headers.end()) throw RequestError("Cannot get header: " + name);
        return found->second;
    }

    char* getContent() override {
        ++bodyReads;
        if (!contentRead_) {
            std::size_t declared = parseContentLength(getHeader("CONTENT_LENGTH"));
            content_ = body.substr(0, std::min<std::size_t>(declared, body.size()));
            contentRead_ = true;
        }
        return content_.data();
    }

    std::size_t contentSize() const override { return content_.size(); }

    std::size_t readContent(char* buffer, std::size_t size) override {
        ++bodyReads;
        if (!streamStarted_) {
            remaining_ = parseContentLength(getHeader("CONTENT_LENGTH"));
            streamStarted_ = true;
        }
        std::size_t available = std::min<std::size_t>(remaining_, body.size() - std::min(position_, body.size()));
        std::size_t count = std::min(size, available);
        body.copy(buffer, count, position_);
        position_ += count;
        remaining_ -= count;
        return count;
    }

    void write(const char* data, std::size_t size) override { output.append(data, size); }

    int connectionFd() const override { return connection; }

private:
    std::string content_;
    bool contentRead_ = false;
    bool streamStarted_ = false;
    std::size_t position_ = 0;
    std::size_t remaining_ = 0;
};
