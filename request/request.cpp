#include "request/request.h"

#include <boost/lexical_cast.hpp>
#include <cstdlib>
#include <cstring>

#include "request/query.h"
#include "runtime/errors.h"

Request::~Request() = default;

void Request::sendHeader(const char* block) {
    print("%s", block);
    headerSent_ = true;
    static const char kStatus[] = "Status: ";
    if (std::strncmp(block, kStatus, sizeof kStatus - 1) == 0) {
        answerStatus_ = static_cast<int>(std::strtol(block + sizeof kStatus - 1, nullptr, 10));
    }
}

void Request::parse() {
    std::string method = getHeader("REQUEST_METHOD");
    if (method != "POST" && method != "PUT") {
        throw RequestError("Invalid HTTP request: wrong request method " + method, 405);
    }
    std::string query = getHeader("QUERY_STRING");
    // Attached before parsing so that getParam works even when the query
    // string turns out to be unparsable.
    params_ = std::make_unique<ParamMap>();
    parseQueryString(*params_, query);
    for (auto& param : *params_) {
        param.second = urlDecode(param.second);
    }
}

std::string Request::getParam(const char* name, const char* /*method*/) {
    if (!params_) throw RequestError("Request parameters is empty");
    return (*params_)[name];
}

unsigned long parseContentLength(const std::string& value) {
    // The conversion would wrap "-1" around to the largest length instead of
    // refusing it.
    if (value.find('-') != std::string::npos) {
        throw RequestError("Invalid CONTENT_LENGTH: " + value);
    }
    return boost::lexical_cast<unsigned long>(value);
}
