#include "security/switch_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "runtime/file_watch.h"
#include "runtime/log.h"

namespace {

bool somethingStandsAt(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// Why open failed, in the operator's terms where the system's text would
// mislead: a link to nothing says "No such file or directory" of a path that
// ls shows, and O_NOFOLLOW says "Too many levels of symbolic links" of one.
std::string openFailure(int error, SwitchFileLinks links) {
    if (error == ENOENT) return "a symbolic link to nothing";
    if (error == ELOOP && links == SwitchFileLinks::Refuse) return "a symbolic link, not a regular file";
    if (error == ENXIO) return "not a regular file";
    return std::strerror(error);
}

void reportError(ErrorLines errors, const std::string& message) {
    if (errors == nullptr) {
        logError(message);
    } else {
        errors->push_back(message);
    }
}

// A clear answer of lstat, kept while the watch's stamp of the path stays the
// same. A lookup that failed is never kept: its ERROR line comes with every
// request.
struct KeptSwitch {
    WatchStamp stamp = kUnknownStamp;
    bool on = false;
};

std::map<std::string, KeptSwitch>& keptSwitches() {
    static std::map<std::string, KeptSwitch> kept;
    return kept;
}

bool keepSwitch(const std::string& path, WatchStamp stamp, bool on) {
    if (stamp == kUnknownStamp) {
        keptSwitches().erase(path);
    } else {
        keptSwitches()[path] = KeptSwitch{stamp, on};
    }
    return on;
}

// Not knowing is no reason to let a client in: stay on, and tell the
// operator why every request is now refused.
bool switchedOnDespite(const std::string& path, int error, ErrorLines errors) {
    reportError(errors,
                "Unable to look up " + path + ": " + std::strerror(error) + "; the check it switches on stays on");
    return true;
}

}  // namespace

bool isSwitchedOnByFile(const std::string& path, ErrorLines errors) {
    const WatchStamp stamp = watchStamp(path, WatchFor::Name);
    const auto kept = keptSwitches().find(path);
    if (stamp != kUnknownStamp && kept != keptSwitches().end() && kept->second.stamp == stamp) return kept->second.on;
    struct stat status;
    if (::lstat(path.c_str(), &status) == 0) return keepSwitch(path, stamp, true);
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return keepSwitch(path, stamp, false);
    keptSwitches().erase(path);
    return switchedOnDespite(path, error, errors);
}

bool lookUpSwitchFile(const std::string& path, ErrorLines errors) {
    struct stat status;
    if (::lstat(path.c_str(), &status) == 0) return true;
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return false;
    return switchedOnDespite(path, error, errors);
}

FileDescriptor openSwitchFile(const std::string& path, const std::string& what, SwitchFileLinks links,
                              ErrorLines errors) {
    const int noFollow = links == SwitchFileLinks::Refuse ? O_NOFOLLOW : 0;
    FileDescriptor file(retryOnEintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | noFollow); }));
    if (!file.valid()) {
        const int error = errno;
        // Removed between the lookup and now: the check stays on for this
        // request, but nothing is wrong with the installation.
        if (error == ENOENT && !somethingStandsAt(path)) return file;
        reportError(errors, "Unable to open " + what + " " + path + ": " + openFailure(error, links));
        return file;
    }
    struct stat status;
    if (::fstat(file.get(), &status) != 0) {
        reportError(errors, "Unable to open " + what + " " + path + ": " + std::strerror(errno));
        return FileDescriptor();
    }
    if (!S_ISREG(status.st_mode)) {
        reportError(errors, "Unable to open " + what + " " + path + ": not a regular file");
        return FileDescriptor();
    }
    return file;
}
