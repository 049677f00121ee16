// Front-end key: proof that a request came through the site's own nginx or
// Apache and not from any other process that can reach the socket (on a
// hosting server, customers' scripts often run as the socket's owner, and the
// client certificate is only a parameter that anyone can copy). On unless
// <internal>/front_end_key is confirmed absent; then every request must carry
// the FastCGI parameter KVA_FRONT_END_KEY holding exactly the file's bytes.
//
// The file is read for every request, so a new key takes effect with the next
// one. Neither the file's key nor the sent one ever reaches the log or the
// answer.
#pragma once

#include <string>

class Request;

constexpr const char* kFrontEndKeyFileName = "front_end_key";
constexpr const char* kFrontEndKeyParameter = "KVA_FRONT_END_KEY";

// Returns when the key file is confirmed absent (ENOENT, ENOTDIR: the check is
// off) or the request's KVA_FRONT_END_KEY equals its contents. Throws
// RequestError "Untrusted front end" with status 403 otherwise, whose logged
// text names the reason: no parameter, a key that does not match, an empty
// key file, or a key file that cannot be looked up or read (those also get an
// ERROR line naming the file and the system's reason). Reads nothing of the
// request but that one parameter.
void verifyFrontEnd(Request& request);

// True when sent holds the same bytes as key and key is not empty: an empty
// key admits nobody. Compares SHA-256 digests of both in constant time, so
// the time taken tells neither where they differ nor how long the key is.
// False, with an ERROR line, when a digest cannot be computed.
bool frontEndKeyMatches(const std::string& sent, const std::string& key);
