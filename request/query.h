// The query-string grammar and URL decoding of parameter values.
#pragma once

#include <map>
#include <string>

// Inserts every pair the grammar matches at the start of text (first value of
// a repeated name wins); RequestError "Cannot parse query string: " + text
// when the text does not start with a pair.
void parseQueryString(std::map<std::string, std::string>& params, const std::string& text);

// "%XX" gives the byte, "+" a blank, anything else stays.
std::string urlDecode(const std::string& value);
