#include "service/listen_socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcgiapp.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/errors.h"
#include "runtime/fd.h"

namespace {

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

// Request handlers start programs; none of them should inherit the listener.
// Non-blocking: every serving process waits in poll, and those that lose a
// connection to another must come back from accept at once.
void setListenerFlags(int fd, const std::string& path) {
    const int descriptorFlags = fcntl(fd, F_GETFD);
    const int statusFlags = fcntl(fd, F_GETFL);
    if (descriptorFlags == -1 || fcntl(fd, F_SETFD, descriptorFlags | FD_CLOEXEC) == -1 || statusFlags == -1 ||
        fcntl(fd, F_SETFL, statusFlags | O_NONBLOCK) == -1) {
        throw CriticalError("Unable to initialize listen socket: " + path);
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

}  // namespace

int openListenSocket(const std::string& path, int backlog) {
    if (FCGX_Init() != 0) throw CriticalError("Unable to initialize FastCGI library");
    int fd = FCGX_OpenSocket(path.c_str(), backlog);
    if (fd < 0) throw CriticalError("Unable to initialize listen socket: " + path);
    try {
        setListenerFlags(fd, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

void setSocketPermissions(const std::string& path, const std::string& owner, const std::string& group,
                          int mode) {
    uid_t uid = resolveOwner(owner);
    gid_t gid = resolveGroup(group);
    // The socket's directory may be one others can write: a link put in the
    // socket's place between the bind and here must not lead root's chown or
    // chmod to another file.
    if (lchown(path.c_str(), uid, gid) != 0) {
        throw CriticalError(std::string("Cannot chown socket: ") + std::strerror(errno));
    }
    if (mode == -1) return;
    if (fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW) != 0) {
        throw CriticalError(std::string("Cannot chmod socket: ") + std::strerror(errno));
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

void writePidFile(const std::string& path) {
    // Written as root, perhaps in a directory others can write: a symbolic
    // link planted at the path must not make root truncate its target.
    FileDescriptor file(retryOnEintr(
        [&] { return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666); }));
    if (!file.valid()) return;
    writeQuietly(file.get(), std::to_string(getpid()));
}
