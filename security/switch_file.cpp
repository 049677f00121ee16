#include "security/switch_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "runtime/log.h"

bool isSwitchedOnByFile(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) == 0) return true;
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return false;
    // Not knowing is no reason to let a client in: stay on, and tell the
    // operator why every request is now refused.
    logError("Unable to look up " + path + ": " + std::strerror(error) + "; the check it switches on stays on");
    return true;
}
