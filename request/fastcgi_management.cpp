/*
 * Builds the reply to a management record: FCGI_GET_VALUES gets back the names this responder
 * knows, each once, and any other type gets an FCGI_UNKNOWN_TYPE record naming it.
 */
#include "request/fastcgi_management.h"

#include <algorithm>

#include "request/fastcgi_codec.h"

namespace fastcgi {

namespace {

// The values of FCGI_MAX_CONNS, FCGI_MAX_REQS and FCGI_MPXS_CONNS; "" for a
// name this responder does not know.
std::string knownValue(const std::string& name) {
    if (name == "FCGI_MAX_CONNS") return std::to_string(kMaxConns);
    if (name == "FCGI_MAX_REQS") return "1";
    if (name == "FCGI_MPXS_CONNS") return "0";
    return "";
}

}  // namespace

std::string answerGetValues(const std::string& content) {
    Pairs known;
    for (const auto& asked : decodePairs(content)) {
        const std::string value = knownValue(asked.first);
        if (value.empty()) continue;
        // A linear scan is enough because known holds at most three names, so a request repeating
        // one name many times still gets it once.
        const bool answered =
            std::any_of(known.begin(), known.end(), [&](const auto& pair) { return pair.first == asked.first; });
        if (!answered) known.emplace_back(asked.first, value);
    }
    return encodePairs(known);
}

std::string answerManagementRecord(unsigned type, const std::string& content) {
    if (type == kGetValues) return encodeRecord(kGetValuesResult, 0, answerGetValues(content));
    // The FCGI_UNKNOWN_TYPE body is eight bytes: the type's low byte first, then seven zero bytes.
    std::string body(8, '\0');
    body[0] = static_cast<char>(type);
    return encodeRecord(kUnknownType, 0, body);
}

}  // namespace fastcgi
