// Access-key check, on when <internal>/auth exists. The file holds lines
// "user:realm:md5hex(user:realm:password)"; the client sends HTTP Basic
// credentials. Every refusal is a RequestError (no log line of its own).
#pragma once

#include <string>

bool isAccessKeyRequired();

// Returns when a line of the user matches; throws RequestError otherwise.
void checkAccessKey(const std::string& authorizationHeader);

// md5Hex(user ":" realm ":" password) equals digest, compared in constant time.
bool matchesAccessKey(const std::string& user, const std::string& realm,
                      const std::string& digest, const std::string& password);

// 32 lowercase hexadecimal digits of the MD5 digest of text up to its first NUL.
std::string md5Hex(const std::string& text);
