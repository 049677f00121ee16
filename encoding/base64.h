// Lenient Base64 decoding (standard alphabet): white space is skipped, other
// bad symbols are reported on standard error and skipped, "=" ends the data,
// and a last group of any length gives its bytes. Never throws.
#pragma once

#include <string>

std::string base64Decode(const std::string& text);
