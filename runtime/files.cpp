#include "runtime/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>

#include "runtime/errors.h"
#include "runtime/fd.h"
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

// A failure inside removeTree. It is carried out of the recursion first, so
// that every level gives back its working directory and descriptors before
// the failure is logged and reported.
struct RemovalFailure {
    std::string message;
};

[[noreturn]] void failRemoval(std::string message) {
    throw RemovalFailure{std::move(message)};
}

// Brings the process back into a saved directory when the scope ends early;
// restore() is the checked way out.
class ReturnToDirectory {
public:
    explicit ReturnToDirectory(FileDescriptor saved) : saved_(std::move(saved)) {}
    ReturnToDirectory(const ReturnToDirectory&) = delete;
    ReturnToDirectory& operator=(const ReturnToDirectory&) = delete;
    ~ReturnToDirectory() {
        if (!saved_.valid()) return;
        const int savedErrno = errno;
        const int ignored = ::fchdir(saved_.get());
        static_cast<void>(ignored);
        errno = savedErrno;
    }

    void restore() {
        if (::fchdir(saved_.get()) != 0 || saved_.close() != 0) {
            failRemoval(formatString("Unable to restore & close current dir: %s\n", std::strerror(errno)));
        }
    }

private:
    FileDescriptor saved_;
};

bool isDotOrDotDot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

void removeTreeOrFail(const std::string& path, bool removeSelf);

// Entry names are relative: the working directory is the directory read.
void removeEntries(DIR* dir, const std::string& path) {
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0)
                failRemoval(formatString("Unable to read dir %s: %s\n", path.c_str(), std::strerror(errno)));
            return;
        }
        const char* name = entry->d_name;
        if (isDotOrDotDot(name)) continue;
        bool isDirectory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status;
            if (::lstat(name, &status) != 0) {
                if (errno == ENOENT) continue;
                failRemoval(formatString("Unable to check directory entry %s: %s\n", name, std::strerror(errno)));
            }
            isDirectory = S_ISDIR(status.st_mode);
        }
        if (!isDirectory) {
            if (::unlink(name) != 0 && errno != ENOENT) {
                failRemoval(formatString("Unable to remove file %s: %s\n", name, std::strerror(errno)));
            }
            continue;
        }
        removeTreeOrFail(name, true);
    }
}

// Works from inside the directory so that no long path names are built.
void removeDirectoryContents(const std::string& path) {
    FileDescriptor saved(retryOnEintr([] { return ::open(".", O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
    if (!saved.valid()) {
        failRemoval(formatString("Unable to get file descriptor of current dir: %s\n", std::strerror(errno)));
    }
    UniqueDir dir(::opendir(path.c_str()));
    if (!dir) failRemoval(formatString("Unable to open dir %s: %s\n", path.c_str(), std::strerror(errno)));
    {
        ReturnToDirectory back(std::move(saved));
        if (::chdir(path.c_str()) != 0) {
            failRemoval(formatString("Unable to change dir %s: %s\n", path.c_str(), std::strerror(errno)));
        }
        removeEntries(dir.get(), path);
        back.restore();
    }
    if (dir.close() != 0) failRemoval(formatString("Unable to close dir %s: %s\n", path.c_str(), std::strerror(errno)));
}

// A finished transaction's directory is mostly empty already: then one
// rmdir is the whole removal.
bool removedEmptyDirectory(const std::string& path) {
    return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

// An archive or a utility may leave directories that even their owner cannot
// list, enter or write (0555, 0000, ...). The agent made them, so it gives
// itself owner rwx back before emptying them. Directories of another owner
// keep their mode, and the change reaches the very directory that lstat saw,
// never the target of a link put in its place: it goes through an O_PATH
// descriptor, which needs no permission on the directory itself.
void openUpOwnDirectory(const std::string& path, const struct stat& seen) {
    if (!S_ISDIR(seen.st_mode) || seen.st_uid != ::geteuid() || (seen.st_mode & S_IRWXU) == S_IRWXU) return;
    FileDescriptor dir(
        retryOnEintr([&] { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    struct stat status;
    // Replaced since lstat: the removal that follows reports what it finds.
    if (!dir.valid() || ::fstat(dir.get(), &status) != 0 || status.st_dev != seen.st_dev ||
        status.st_ino != seen.st_ino || status.st_uid != ::geteuid()) {
        return;
    }
    // fchmod refuses an O_PATH descriptor; its /proc link does not. A refusal
    // is left to the removal, which names the entry that stays (root needs
    // no mode at all, and nothing can change the mode of /proc's entries).
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(dir.get());
    const int ignored = ::chmod(byDescriptor.c_str(), (status.st_mode & 07777) | S_IRWXU);
    static_cast<void>(ignored);
}

void removeTreeOrFail(const std::string& path, bool removeSelf) {
    if (removeSelf && removedEmptyDirectory(path)) return;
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
    openUpOwnDirectory(path, status);
    removeDirectoryContents(path);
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

[[noreturn]] void refuseExistingFile(const std::string& path) {
    reportSystemError(formatString("Unable to create file '%s' - already exists", path.c_str()));
}

[[noreturn]] void reportUncreatedFile(const std::string& path, int error) {
    reportSystemError(formatString("Unable to create file '%s'. The reason: %s", path.c_str(), std::strerror(error)));
}

FileDescriptor createUnnamedFile(const std::string& directory, const std::string& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) == 0) refuseExistingFile(path);
    if (errno != ENOENT) reportUncreatedFile(path, errno);
    FileDescriptor fd;
    {
        ScopedUmask strict(077);
        fd.reset(retryOnEintr([&] { return ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }));
    }
    if (!fd.valid()) reportUncreatedFile(path, errno);
    return fd;
}

void linkUnnamedFile(const FileDescriptor& file, const std::string& path) {
    // The /proc link works for every account; AT_EMPTY_PATH needs a
    // capability that the service account lacks, and serves where /proc is
    // not mounted.
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(file.get());
    if (::linkat(AT_FDCWD, byDescriptor.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
    int error = errno;
    if (error == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
        if (::linkat(file.get(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return;
        error = errno;
    }
    if (error == EEXIST) refuseExistingFile(path);
    reportUncreatedFile(path, error);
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

void changeDir(const std::string& path) {
    if (::chdir(path.c_str()) != 0) reportSystemError(formatString("Unable to change current dir to %s", path.c_str()));
}

void removeTree(const std::string& path, bool removeSelf) {
    try {
        removeTreeOrFail(path, removeSelf);
    } catch (const RemovalFailure& failure) {
        reportSystemError(failure.message);
    }
}
