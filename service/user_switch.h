// Giving up root for good. Every failure is reported with printSystemError and
// ends the process with status 1.
#pragma once

#include <sys/types.h>

// Returns 0, and only when the switch succeeded.
int p_setuid(const char* name, int changeToHome, int allowRoot);

// Fills the non-null results from the user database; -1 for a missing account.
int getUserIds(const char* name, uid_t* uid, gid_t* gid, const char** home);
