// The files that switch a check on by their presence (rootchain.pem, auth).
// A check must never switch itself off because its file could not be looked
// up: only a confirmed absence turns it off.
#pragma once

#include <string>

// False only when stat (following symbolic links) says the file is not there:
// ENOENT, or ENOTDIR for a path through something that is not a directory.
// Any other failure (EACCES, ELOOP, EIO...) is logged at ERROR with the path
// and the system's reason, and answers true: the check then runs, cannot read
// its file, and refuses the request.
bool isSwitchedOnByFile(const std::string& path);
