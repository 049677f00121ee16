// Answers to the management records of a FastCGI connection (request id 0):
// FCGI_GET_VALUES gets the values this responder knows, any other type
// FCGI_UNKNOWN_TYPE. Each answer is one whole record, whatever was asked.
#pragma once

#include <string>

namespace fastcgi {

// The content of FCGI_GET_VALUES_RESULT for the content of FCGI_GET_VALUES:
// each known name asked for, once, in the order first asked. Its size is
// bounded by the three known names, never by the request. ProtocolError for
// malformed content.
std::string answerGetValues(const std::string& content);

// The whole record that answers a management record of type with content.
std::string answerManagementRecord(unsigned type, const std::string& content);

}  // namespace fastcgi
