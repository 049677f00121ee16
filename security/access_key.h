// Access-key check, on unless <internal>/auth is confirmed absent. The file
// holds lines "user:realm:md5hex(user:realm:password)"; the client sends HTTP
// Basic credentials. Every refusal is a RequestError, which the handler turns
// into the 401 block.
#pragma once

#include <string>

// False only when nothing stands at the path of auth (lstat: ENOENT,
// ENOTDIR). Anything there, a symbolic link to nothing included, switches the
// check on; a path that cannot be looked up (EACCES, ELOOP...) keeps it on,
// with an ERROR log line naming it and the reason.
bool isAccessKeyRequired();

// Returns when a line of the user matches; throws RequestError otherwise. A
// key file that is not a readable regular file (a link to one is followed)
// admits nobody: it is logged at ERROR (unless it is simply gone) and the
// refusal is that of an unknown user.
void checkAccessKey(const std::string& authorizationHeader);

// md5Hex(user ":" realm ":" password) equals digest, compared in constant time.
bool matchesAccessKey(const std::string& user, const std::string& realm,
                      const std::string& digest, const std::string& password);

// 32 lowercase hexadecimal digits of the MD5 digest of text up to its first NUL.
std::string md5Hex(const std::string& text);
