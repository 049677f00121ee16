#include "service/user_switch.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "runtime/errors.h"

int getUserIds(const char* name, uid_t* uid, gid_t* gid, const char** home) {
    // getpwnam leaves errno alone for a missing account; a stale value would
    // otherwise show up as its cause.
    errno = 0;
    const passwd* account = getpwnam(name);
    if (account == nullptr) {
        printSystemError(0, "Unable to getpwnam for user %s", name);
        return -1;
    }
    if (uid != nullptr) *uid = account->pw_uid;
    if (gid != nullptr) *gid = account->pw_gid;
    if (home != nullptr) *home = account->pw_dir;
    return 0;
}

int p_setuid(const char* name, int changeToHome, int allowRoot) {
    uid_t uid = 0;
    gid_t gid = 0;
    const char* home = nullptr;
    if (getUserIds(name, &uid, &gid, &home) == -1) printSystemError(1, "User %s not found", name);
    // The home directory string lives in getpwnam's buffer: use it before
    // anything else looks up the user database (initgroups does).
    if (changeToHome != 0 && chdir(home) != 0) printSystemError(1, "Cannot chdir to %s homedir %s", name, home);
    if (allowRoot == 0 && uid == 0) printSystemError(1, "Cannot run as forbidden uid: %d\n", 0);
    // Groups first: only uid 0 may change them, and setuid gives that up for good.
    if (initgroups(name, gid) == -1) {
        printSystemError(1, "Unable to init new groups for user %s: %s", name, std::strerror(errno));
    }
    if (setgid(gid) != 0) printSystemError(1, "Failed to setgid: %d\n", static_cast<int>(gid));
    if (setuid(uid) != 0) printSystemError(1, "Failed to setuid: %d\n", static_cast<int>(uid));
    return 0;
}
