#include "runtime/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/errors.h"
#include "runtime/fd.h"
#include "runtime/heartbeat.h"
#include "runtime/log.h"

namespace {

// Replaces the process umask for one scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = retryOnEintr([&] { return ::write(fd, data, size); });
        if (written < 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// A failure inside a removal. It is carried out of the walk first, so that
// every descriptor is given back before the failure is logged and reported.
struct RemovalFailure {
    std::string message;
};

[[noreturn]] void failRemoval(std::string message) {
    throw RemovalFailure{std::move(message)};
}

bool isDotOrDotDot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

bool sameEntry(const struct stat& first, const struct stat& second) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// An archive or a utility may leave directories that even their owner cannot
// list, enter or write (0555, 0000, ...). The agent made them, so it gives
// itself owner rwx back before emptying them. Directories of another owner
// keep their mode, and the change reaches the very directory that was seen,
// never the target of a link put in its place: it goes through an O_PATH
// descriptor, which needs no permission on the directory itself.
void openUpOwnDirectory(int parent, const char* name, const struct stat& seen) {
    if (!S_ISDIR(seen.st_mode) || seen.st_uid != ::geteuid() || (seen.st_mode & S_IRWXU) == S_IRWXU) return;
    FileDescriptor dir(
        retryOnEintr([&] { return ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    struct stat status;
    // Replaced since it was seen: the removal that follows reports what it finds.
    if (!dir.valid() || ::fstat(dir.get(), &status) != 0 || !sameEntry(status, seen) || status.st_uid != ::geteuid()) {
        return;
    }
    // fchmod refuses an O_PATH descriptor; its /proc link does not. A refusal
    // is left to the removal, which names the entry that stays (root needs
    // no mode at all, and nothing can change the mode of /proc's entries).
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(dir.get());
    const int ignored = ::chmod(byDescriptor.c_str(), (status.st_mode & 07777) | S_IRWXU);
    static_cast<void>(ignored);
}

// The directory name below parent, opened for its removal: never through a
// link, and never blocking on a FIFO that took its place.
FileDescriptor openDirectoryBelow(int parent, const char* name, const std::string& shown) {
    FileDescriptor dir(retryOnEintr(
        [&] { return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (!dir.valid()) failRemoval(formatString("Unable to open dir %s: %s\n", shown.c_str(), std::strerror(errno)));
    return dir;
}

// One directory of the walk below the top: its name in its parent and what
// it is, so that the way back up through ".." can be checked.
struct Level {
    std::string name;
    struct stat identity;
};

// The next subdirectory of dir that is left after its plain entries were
// unlinked, or "" when none is left. Read from the start every time: the
// walk closes a directory's stream whenever it goes down.
std::string unlinkEntriesUntilADirectory(int dir, const std::string& shown) {
    FileDescriptor forStream(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!forStream.valid()) failRemoval(formatString("Unable to open dir %s: %s\n", shown.c_str(), std::strerror(errno)));
    UniqueDir stream(::fdopendir(forStream.get()));
    if (!stream) failRemoval(formatString("Unable to open dir %s: %s\n", shown.c_str(), std::strerror(errno)));
    forStream.release();
    for (unsigned seen = 1;; ++seen) {
        // A tree of hundreds of thousands of files takes seconds: the
        // process shows that it is making progress, not stuck.
        if (seen % 256 == 0) heartbeat();
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (entry == nullptr) {
            if (errno != 0) failRemoval(formatString("Unable to read dir %s: %s\n", shown.c_str(), std::strerror(errno)));
            return std::string();
        }
        const char* name = entry->d_name;
        if (isDotOrDotDot(name)) continue;
        bool isDirectory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status;
            if (::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                failRemoval(formatString("Unable to check directory entry %s: %s\n", name, std::strerror(errno)));
            }
            isDirectory = S_ISDIR(status.st_mode);
        }
        if (isDirectory) {
            // Most directories a utility leaves are empty: one rmdir is then
            // their whole removal.
            if (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
            return name;
        }
        if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) {
            failRemoval(formatString("Unable to remove file %s: %s\n", name, std::strerror(errno)));
        }
    }
}

// Goes down into the subdirectory name of current, opened up when it is
// the agent's own.
FileDescriptor enterSubdirectory(int current, const std::string& name, std::vector<Level>& levels) {
    struct stat seen;
    if (::fstatat(current, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        failRemoval(formatString("Unable to check directory entry %s: %s\n", name.c_str(), std::strerror(errno)));
    }
    openUpOwnDirectory(current, name.c_str(), seen);
    FileDescriptor below = openDirectoryBelow(current, name.c_str(), name);
    struct stat identity;
    if (::fstat(below.get(), &identity) != 0) {
        failRemoval(formatString("Unable to check directory entry %s: %s\n", name.c_str(), std::strerror(errno)));
    }
    levels.push_back(Level{name, identity});
    return below;
}

// Back up from the emptied directory of the last level to its parent, which
// must be the very directory the walk came down from, and removes it there.
FileDescriptor leaveEmptiedDirectory(int current, const struct stat& parentIdentity, std::vector<Level>& levels) {
    const std::string name = levels.back().name;
    FileDescriptor parent(
        retryOnEintr([&] { return ::openat(current, "..", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC); }));
    struct stat status;
    if (!parent.valid() || ::fstat(parent.get(), &status) != 0) {
        failRemoval(formatString("Unable to open dir %s/..: %s\n", name.c_str(), std::strerror(errno)));
    }
    if (!sameEntry(status, parentIdentity)) {
        failRemoval(formatString("Unable to remove dir %s: it was moved during the removal\n", name.c_str()));
    }
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        failRemoval(formatString("Unable to remove dir %s: %s\n", name.c_str(), std::strerror(errno)));
    }
    levels.pop_back();
    return parent;
}

// Empties the open directory top. The walk holds two descriptors at most,
// however deep the tree: going down it keeps only the names of the levels
// and their identities, going up it opens ".." and checks that it is the
// directory it came from.
void removeContentsOrFail(int top, const std::string& shown) {
    struct stat topIdentity;
    if (::fstat(top, &topIdentity) != 0) {
        failRemoval(formatString("Unable to check directory entry %s: %s\n", shown.c_str(), std::strerror(errno)));
    }
    FileDescriptor current(::fcntl(top, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) failRemoval(formatString("Unable to open dir %s: %s\n", shown.c_str(), std::strerror(errno)));
    std::vector<Level> levels;
    for (;;) {
        const std::string& where = levels.empty() ? shown : levels.back().name;
        const std::string next = unlinkEntriesUntilADirectory(current.get(), where);
        if (!next.empty()) {
            current = enterSubdirectory(current.get(), next, levels);
            continue;
        }
        if (levels.empty()) return;
        const struct stat& parentIdentity = levels.size() > 1 ? levels[levels.size() - 2].identity : topIdentity;
        current = leaveEmptiedDirectory(current.get(), parentIdentity, levels);
    }
}

// The directory that top refers to, given owner rwx when it is the agent's.
void openUpOwnTop(int top) {
    struct stat status;
    if (::fstat(top, &status) != 0 || status.st_uid != ::geteuid() || (status.st_mode & S_IRWXU) == S_IRWXU) return;
    const int ignored = ::fchmod(top, (status.st_mode & 07777) | S_IRWXU);
    static_cast<void>(ignored);
}

void removeTreeOrFail(const std::string& path, bool removeSelf) {
    // A finished transaction's directory is mostly empty already: then one
    // rmdir is the whole removal.
    if (removeSelf && (::rmdir(path.c_str()) == 0 || errno == ENOENT)) return;
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return;
        failRemoval(formatString("Unable to check directory entry %s: %s\n", path.c_str(), std::strerror(errno)));
    }
    if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            failRemoval(formatString("Unable to unlink entry %s: %s\n", path.c_str(), std::strerror(errno)));
        }
        return;
    }
    openUpOwnDirectory(AT_FDCWD, path.c_str(), status);
    {
        const FileDescriptor top = openDirectoryBelow(AT_FDCWD, path.c_str(), path);
        removeContentsOrFail(top.get(), path);
    }
    if (removeSelf && ::rmdir(path.c_str()) != 0 && errno != ENOENT) {
        failRemoval(formatString("Unable to remove dir %s: %s\n", path.c_str(), std::strerror(errno)));
    }
}

}  // namespace

bool fileExists(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

std::string readFile(const std::string& path) {
    if (!fileExists(path))
        reportSystemError(formatString("Unable to read file '%s'. File does not exist.", path.c_str()));
    // Non-blocking, so that a FIFO put in place of a file cannot stall the agent.
    FileDescriptor fd(retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
    if (!fd.valid()) return "";
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t count = retryOnEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (count < 0) {
            reportSystemError(
                formatString("Unable to read file '%s'. Error occured: %s", path.c_str(), std::strerror(errno)));
        }
        if (count == 0) return content;
        content.append(buffer, static_cast<std::size_t>(count));
    }
}

void writeToFile(const std::string& path, const std::string& text) {
    FileDescriptor fd(
        retryOnEintr([&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666); }));
    if (!fd.valid()) return;
    writeAll(fd.get(), text.data(), text.size());
}

FILE* createFile(const std::string& path) {
    FileDescriptor fd;
    {
        ScopedUmask strict(077);
        fd.reset(retryOnEintr(
            [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); }));
    }
    if (!fd.valid()) {
        // ELOOP: O_NOFOLLOW met a symbolic link, which counts as an existing entry.
        if (errno == EEXIST || errno == ELOOP) {
            reportSystemError(formatString("Unable to create file '%s' - already exists", path.c_str()));
        }
        reportSystemError(
            formatString("Unable to create file '%s'. The reason: %s", path.c_str(), std::strerror(errno)));
    }
    FILE* file = ::fdopen(fd.get(), "w+b");
    if (file == nullptr) {
        const std::string reason = std::strerror(errno);
        fd.reset();
        ::unlink(path.c_str());
        reportSystemError(formatString("Unable to create file '%s'. The reason: %s", path.c_str(), reason.c_str()));
    }
    fd.release();
    return file;
}

namespace {

[[noreturn]] void refuseExistingFile(const LogContext& log, const std::string& path) {
    reportSystemError(log, formatString("Unable to create file '%s' - already exists", path.c_str()));
}

[[noreturn]] void reportUncreatedFile(const LogContext& log, const std::string& path, int error) {
    reportSystemError(log,
                      formatString("Unable to create file '%s'. The reason: %s", path.c_str(), std::strerror(error)));
}

}  // namespace

FileDescriptor createUnnamedFile(const LogContext& log, int directory, const std::string& name,
                                 const std::string& shown) {
    struct stat status;
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) refuseExistingFile(log, shown);
    if (errno != ENOENT) reportUncreatedFile(log, shown, errno);
    FileDescriptor fd;
    {
        ScopedUmask strict(077);
        fd.reset(retryOnEintr([&] { return ::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }));
    }
    if (!fd.valid()) reportUncreatedFile(log, shown, errno);
    return fd;
}

void linkUnnamedFile(const LogContext& log, const FileDescriptor& file, int directory, const std::string& name,
                     const std::string& shown) {
    // The /proc link works for every account; AT_EMPTY_PATH needs a
    // capability that the service account lacks, and serves where /proc is
    // not mounted.
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(file.get());
    if (::linkat(AT_FDCWD, byDescriptor.c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
    int error = errno;
    if (error == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
        if (::linkat(file.get(), "", directory, name.c_str(), AT_EMPTY_PATH) == 0) return;
        error = errno;
    }
    if (error == EEXIST) refuseExistingFile(log, shown);
    reportUncreatedFile(log, shown, error);
}

namespace {

// Every request makes its transaction directory: the common case of a
// missing directory under an existing parent costs one mkdir.
bool madeDirectoryAtOnce(const std::string& path) {
    ScopedUmask strict(077);
    return ::mkdir(path.c_str(), 0777) == 0;
}

// False when the path exists already, whatever it is.
bool createdDirectories(const std::string& path) {
    if (madeDirectoryAtOnce(path)) return true;
    if (fileExists(path)) return false;
    std::string failure;
    {
        ScopedUmask strict(077);
        try {
            boost::filesystem::create_directories(path);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    // Reported only now: the report writes the log, which must not be
    // created under the strict umask.
    if (!failure.empty()) {
        reportSystemError(formatString("Unable to makeDir %s. Error occured: %s\n", path.c_str(), failure.c_str()));
    }
    return true;
}

}  // namespace

void makeDir(const std::string& path) {
    if (!createdDirectories(path)) chmodPath(path, 0700);
}

void makeMissingDir(const std::string& path) {
    createdDirectories(path);
}

void chmodPath(const std::string& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0 && errno != ENOENT) {
        reportSystemError(
            formatString("Unable to chmod %s: The reason of failure: %s\n", path.c_str(), std::strerror(errno)));
    }
}

void removeTree(const std::string& path, bool removeSelf) {
    try {
        removeTreeOrFail(path, removeSelf);
    } catch (const RemovalFailure& failure) {
        reportSystemError(failure.message);
    }
}

void removeDirectoryContents(const LogContext& log, int directory, const std::string& shown) {
    try {
        openUpOwnTop(directory);
        removeContentsOrFail(directory, shown);
    } catch (const RemovalFailure& failure) {
        reportSystemError(log, failure.message);
    }
}
