// The files that switch a check on by their presence (rootchain.pem, auth,
// front_end_key). A check must never switch itself off because its file could
// not be looked up or read: only a confirmed absence turns it off, and a file
// that is there but cannot be read admits nobody.
#pragma once

#include <string>
#include <vector>

#include "runtime/fd.h"

// Where a check's ERROR lines go: nullptr, the log; otherwise they are
// appended here for a caller that decides itself how many of them to log.
using ErrorLines = std::vector<std::string>*;

// False only when lstat says nothing stands at the path: ENOENT, or ENOTDIR
// for a path through something that is not a directory. Whatever stands there
// switches the check on: a regular file, a directory, a FIFO, and a symbolic
// link whatever it leads to (a link to nothing included). Any other failure
// (EACCES, ELOOP, EIO...) is logged at ERROR with the path and the system's
// reason, and answers true: the check then runs, cannot read its file, and
// refuses the request.
// The answer is kept while the file watch (runtime/file_watch.h) says that
// nothing concerning the path changed; without a watch, or after a failed
// lookup, every call looks the path up.
bool isSwitchedOnByFile(const std::string& path, ErrorLines errors = nullptr);

// The same answer from lstat itself, never kept.
bool lookUpSwitchFile(const std::string& path, ErrorLines errors = nullptr);

enum class SwitchFileLinks {
    Follow,  // a link to a regular file is read as that file
    Refuse,  // the file itself must be a regular file at the path
};

// Opens the switch file at path for reading, close-on-exec and without
// waiting (a FIFO in its place must not hold the request). An invalid
// descriptor when it is not a regular file that can be opened: a link to
// nothing, a link when links are refused, a directory, a FIFO, a socket, a
// device, no permission... each logged at ERROR as "Unable to open <what>
// <path>: <reason>". Only a file that is gone since it was looked up is not
// logged: nothing stands there any more.
FileDescriptor openSwitchFile(const std::string& path, const std::string& what, SwitchFileLinks links,
                              ErrorLines errors = nullptr);
