// Front-end key: proof that a request came through the site's own nginx or
// Apache and not from any other process that can reach the socket (on a
// hosting server, customers' scripts often run as the socket's owner, and the
// client certificate is only a parameter that anyone can copy). On unless
// nothing stands at <internal>/front_end_key nor at
// <internal>/front_end_key.next; then every request must carry the FastCGI
// parameter KVA_FRONT_END_KEY holding exactly the bytes of one of them.
//
// The second file lets the key change without refusing anyone: while it
// exists, the front ends may send either key, so they can be given the new
// one one after the other before it replaces the old one (a rename of
// front_end_key.next onto front_end_key, which leaves no moment without a
// key). Either file alone switches the check on: removing front_end_key while
// front_end_key.next stays leaves only the next key valid.
//
// Each key file must be a regular file at its path (a symbolic link there is
// not followed and reads as unreadable) of at most 4096 bytes. A key file that
// cannot be read, or is empty, admits nobody; the other one still admits its
// key. What was read is kept while the file watch (runtime/file_watch.h)
// reports no change of the path or of the file; where it cannot say, both
// files are looked up for every request and read again whenever the file at
// the path is not the one read before (another inode, size, time, mode or
// owner). Either way a new key takes effect with the next request, whether
// it was renamed into place or written over the old one. Neither a
// file's key nor the sent one ever reaches the log or the answer.
#pragma once

#include <optional>
#include <string>

#include "security/switch_file.h"

class Request;

constexpr const char* kFrontEndKeyFileName = "front_end_key";
constexpr const char* kNextFrontEndKeyFileName = "front_end_key.next";
constexpr const char* kFrontEndKeyParameter = "KVA_FRONT_END_KEY";

// Returns when neither key file stands at its path (lstat: ENOENT, ENOTDIR:
// the check is off) or the request's KVA_FRONT_END_KEY equals the contents of
// a key file. Throws RequestError "Untrusted front end" with status 403
// otherwise, whose logged text names the reason: no parameter, a key that
// matches no key file, or no key file that admits anyone because each is
// empty or cannot be looked up or read (those also get an ERROR line naming
// the file and the system's reason, which go to errors instead of the log
// when it is given). Reads nothing of the request but that one parameter.
void verifyFrontEnd(Request& request, ErrorLines errors = nullptr);

// The same check for a KVA_FRONT_END_KEY already taken from the request's
// variables: nothing when the request carries none.
void verifyFrontEndKey(const std::optional<std::string>& sent, ErrorLines errors = nullptr);

// True when sent holds the same bytes as key and key is not empty: an empty
// key admits nobody. Compares SHA-256 digests of both in constant time, so
// the time taken tells neither where they differ nor how long the key is.
// False, with an ERROR line, when a digest cannot be computed.
bool frontEndKeyMatches(const std::string& sent, const std::string& key);
