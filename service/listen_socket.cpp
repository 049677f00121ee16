#include "service/listen_socket.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "runtime/errors.h"
#include "runtime/fd.h"

namespace {

const char* const kTakeOverFailed = "Unable to take over the passed socket: ";

// A whole decimal text is taken as the id itself, so ids without an account
// (a web server's uid inside a container, say) work too.
bool parseWholeNumber(const std::string& text, long& number) {
    char* end = nullptr;
    number = std::strtol(text.c_str(), &end, 10);
    return *end == '\0';
}

uid_t resolveOwner(const std::string& owner) {
    if (owner.empty()) return 0;
    long number = 0;
    if (parseWholeNumber(owner, number)) return static_cast<uid_t>(number);
    const passwd* account = getpwnam(owner.c_str());
    if (account == nullptr) throw CriticalError("Cannot find user name " + owner);
    return account->pw_uid;
}

gid_t resolveGroup(const std::string& group) {
    if (group.empty()) return 0;
    long number = 0;
    if (parseWholeNumber(group, number)) return static_cast<gid_t>(number);
    const struct group* entry = getgrnam(group.c_str());
    if (entry == nullptr) throw CriticalError("Cannot find group name " + group);
    return entry->gr_gid;
}

bool socketAddressOf(const std::string& path, sockaddr_un& address) {
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Request handlers start programs; none of them should inherit the listener.
// Non-blocking: every serving process waits in poll, and those that lose a
// connection to another must come back from accept at once.
bool setListenerFlags(int fd) {
    const int descriptorFlags = fcntl(fd, F_GETFD);
    const int statusFlags = fcntl(fd, F_GETFL);
    return descriptorFlags != -1 && fcntl(fd, F_SETFD, descriptorFlags | FD_CLOEXEC) != -1 && statusFlags != -1 &&
           fcntl(fd, F_SETFL, statusFlags | O_NONBLOCK) != -1;
}

std::string boundPathOf(int fd) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "an unknown address";
    const std::size_t pathLength = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
    if (pathLength == 0 || address.sun_path[0] == '\0') return "no path";
    return std::string(address.sun_path, strnlen(address.sun_path, pathLength));
}

std::string environmentText(const char* value) { return value == nullptr ? "unset" : "\"" + std::string(value) + "\""; }

// True when something accepts connections on the socket at path; a queue
// that is full still belongs to a listener.
bool someoneAccepts(const std::string& path) {
    sockaddr_un address{};
    if (!socketAddressOf(path, address)) return false;
    FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.valid()) return false;
    const int result = retryOnEintr(
        [&] { return ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address); });
    return result == 0 || errno == EAGAIN;
}

// The queue the kernel allows at most: a larger backlog would be cut to it.
int systemBacklog() {
    std::ifstream file("/proc/sys/net/core/somaxconn");
    long value = 0;
    if (file >> value && value > 0 && value <= INT_MAX) return static_cast<int>(value);
    return SOMAXCONN;
}

int backlogOf(unsigned configured) {
    if (configured == 0) return systemBacklog();
    return configured > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(configured);
}

// The permission bits come from the umask at bind, so the file never exists
// with other bits; the umask is the process's own again right after.
int bindWithMode(int fd, const sockaddr_un& address, int mode) {
    const bool setsMode = mode != -1;
    const mode_t previous = setsMode ? umask(static_cast<mode_t>(~mode) & 0777) : 0;
    const int result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bindErrno = errno;
    if (setsMode) umask(previous);
    errno = bindErrno;
    return result;
}

bool sameFile(const std::string& path, dev_t device, ino_t inode) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == device &&
           info.st_ino == inode;
}

// Between the bind and listen a connection is refused, never let in with
// the wrong owner or mode: the owner is set before listen. The socket's
// directory may be one others can write: a link put in the socket's place
// must not lead root's chown or chmod to another file.
void finishSocketFile(const std::string& path, uid_t uid, gid_t gid, int mode) {
    if (lchown(path.c_str(), uid, gid) != 0) {
        throw CriticalError(std::string("Cannot chown socket: ") + std::strerror(errno));
    }
    // The umask covers the permission bits only.
    if (mode == -1 || (mode & 07000) == 0) return;
    if (fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW) != 0) {
        throw CriticalError(std::string("Cannot chmod socket: ") + std::strerror(errno));
    }
}

void redirectOnto(int from, int target) {
    if (retryOnEintr([&] { return dup2(from, target); }) == -1) throw CriticalError("cannot open /dev/null");
}

// A pid file that cannot be written is not worth stopping the agent for.
void writeQuietly(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t count = retryOnEintr([&] { return ::write(fd, text.data() + written, text.size() - written); });
        if (count < 0) return;
        written += static_cast<std::size_t>(count);
    }
}

[[noreturn]] void refuseNonRegularPidFile(const std::string& path) {
    throw StartupRefused(path + " is not a regular file");
}

// O_NONBLOCK: a FIFO put in the pid file's place must not hold the end.
std::string readSmallFile(const std::string& path) {
    FileDescriptor file(
        retryOnEintr([&] { return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (!file.valid()) return "";
    char buffer[32];
    const ssize_t count = retryOnEintr([&] { return ::read(file.get(), buffer, sizeof buffer); });
    return count <= 0 ? "" : std::string(buffer, static_cast<std::size_t>(count));
}

}  // namespace

Listener takeOverPassedSocket(const std::string& path) {
    const char* pidText = std::getenv("LISTEN_PID");
    const char* countText = std::getenv("LISTEN_FDS");
    if (pidText == nullptr && countText == nullptr) return Listener{};
    const std::string ownPid = std::to_string(getpid());
    if (pidText == nullptr || ownPid != pidText) {
        throw StartupRefused(kTakeOverFailed + std::string("LISTEN_PID is ") + environmentText(pidText) +
                             ", not this process's id " + ownPid);
    }
    if (countText == nullptr || std::string(countText) != "1") {
        throw StartupRefused(kTakeOverFailed + std::string("LISTEN_FDS is ") + environmentText(countText) +
                             ", not one socket");
    }
    // Removes the variables: no utility may take the socket for its own.
    if (sd_listen_fds(1) != 1) throw StartupRefused(kTakeOverFailed + std::string("no socket on descriptor 3"));
    const int fd = SD_LISTEN_FDS_START;
    if (sd_is_socket_unix(fd, SOCK_STREAM, -1, nullptr, 0) <= 0) {
        throw StartupRefused(kTakeOverFailed + std::string("descriptor 3 is not a Unix stream socket"));
    }
    if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) {
        throw StartupRefused(kTakeOverFailed + std::string("descriptor 3 does not listen"));
    }
    if (sd_is_socket_unix(fd, SOCK_STREAM, 1, path.c_str(), 0) <= 0) {
        throw StartupRefused(kTakeOverFailed + std::string("descriptor 3 is bound to ") + boundPathOf(fd) +
                             ", not " + path);
    }
    if (!setListenerFlags(fd)) {
        throw StartupRefused(kTakeOverFailed + std::string("descriptor 3: ") + std::strerror(errno));
    }
    Listener listener;
    listener.fd = fd;
    listener.inherited = true;
    return listener;
}

void removeStaleSocket(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return;
        throw StartupRefused("removing old socket " + path + " failed:" + std::strerror(errno));
    }
    // Root removes what stands at the path: a typing error in --socket must
    // not cost a file.
    if (!S_ISSOCK(info.st_mode)) throw StartupRefused(path + " is not a socket");
    if (someoneAccepts(path)) throw StartupRefused("another agent serves on " + path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw StartupRefused("removing old socket " + path + " failed:" + std::strerror(errno));
    }
}

Listener openListenSocket(const std::string& path, unsigned backlog, const SocketAccess& access) {
    const uid_t uid = resolveOwner(access.owner);
    const gid_t gid = resolveGroup(access.group);
    const std::string failed = "Unable to initialize listen socket: " + path;
    sockaddr_un address{};
    if (!socketAddressOf(path, address)) throw CriticalError(failed);
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid() || bindWithMode(fd.get(), address, access.mode) != 0) throw CriticalError(failed);

    Listener listener;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) throw CriticalError(failed);
    listener.device = info.st_dev;
    listener.inode = info.st_ino;
    try {
        finishSocketFile(path, uid, gid, access.mode);
        if (::listen(fd.get(), backlogOf(backlog)) != 0) throw CriticalError(failed);
    } catch (...) {
        if (sameFile(path, listener.device, listener.inode)) ::unlink(path.c_str());
        throw;
    }
    listener.fd = fd.release();
    return listener;
}

void closeListener(Listener& listener, const std::string& path) {
    if (listener.fd >= 0) ::close(listener.fd);
    listener.fd = -1;
    if (!listener.inherited && listener.inode != 0 && sameFile(path, listener.device, listener.inode)) {
        ::unlink(path.c_str());
    }
}

void daemonize() {
    pid_t child = fork();
    if (child == -1) throw CriticalError("Failed to fork");
    if (child != 0) std::exit(0);

    if (setsid() == -1) throw CriticalError("setsid() failed");
    FileDescriptor devNull(retryOnEintr([] { return open("/dev/null", O_RDWR | O_CLOEXEC); }));
    if (!devNull.valid()) throw CriticalError("cannot open /dev/null");
    // Start-up made sure 0-2 were open, so this descriptor lies above them.
    // dup2 clears close-on-exec on the copies: the standard streams stay
    // /dev/null for the programs the agent starts.
    for (int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) redirectOnto(devNull.get(), target);
}

FileDescriptor openPidFile(const std::string& path) {
    if (path.empty()) return FileDescriptor();
    // Opened as root, perhaps in a directory others can write: a symbolic
    // link planted at the path must not make root write into its target, a
    // FIFO must not leave root waiting for a reader, and opening a device can
    // do things of its own, so anything but a regular file is refused before
    // it is opened.
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) refuseNonRegularPidFile(path);
    FileDescriptor file(retryOnEintr([&] {
        return open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    }));
    if (!file.valid()) {
        // Something took the path's place since the look-up: ELOOP for a
        // link, EISDIR for a directory, ENXIO for a FIFO nobody reads or a
        // socket.
        if (errno == ELOOP || errno == EISDIR || errno == ENXIO) refuseNonRegularPidFile(path);
        return file;
    }
    if (::fstat(file.get(), &info) != 0) return FileDescriptor();
    if (!S_ISREG(info.st_mode)) refuseNonRegularPidFile(path);
    return file;
}

void writePidFile(FileDescriptor file) {
    if (!file.valid()) return;
    if (::ftruncate(file.get(), 0) != 0) return;
    writeQuietly(file.get(), std::to_string(getpid()));
}

void removePidFileIfOwn(const std::string& path) {
    if (path.empty()) return;
    if (readSmallFile(path) == std::to_string(getpid())) ::unlink(path.c_str());
}
