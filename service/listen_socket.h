// Root-only start-up steps: the FastCGI listening socket (made here, or taken
// over from the service manager that holds it across restarts), the stale
// socket file, detaching, the pid file.
//
// Failures that leave nothing to clean up and must not look like an ordinary
// end raise StartupRefused (exit status 1); the others CriticalError.
#pragma once

#include <stdexcept>
#include <string>
#include <sys/types.h>

#include "runtime/fd.h"

class StartupRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The listening socket, close-on-exec and non-blocking. Start-up owns it.
struct Listener {
    int fd = -1;
    // Passed in by whoever started the agent: its file is never removed,
    // chowned, chmodded or replaced.
    bool inherited = false;
    // The socket file this agent bound; only that one is ever removed.
    dev_t device = 0;
    ino_t inode = 0;
};

// Who may connect: owner and group (a name or a decimal id, "" for root) and
// the mode (-1: as the umask makes it).
struct SocketAccess {
    std::string owner;
    std::string group;
    int mode = -1;
};

// The socket on descriptor 3 when the environment says (LISTEN_PID = this
// process, LISTEN_FDS = 1, as systemd passes sockets) that one was passed to
// this process; a Listener with fd -1 when the environment says nothing.
// Anything else passed (another process's variables, more descriptors, a
// descriptor that is not a listening Unix stream socket bound to path) raises
// StartupRefused. The variables are gone from the environment afterwards.
Listener takeOverPassedSocket(const std::string& path);

// Makes way for a new socket at path: nothing there, or a socket nobody
// accepts on, which is removed. StartupRefused when anything else stands
// there ("<path> is not a socket"), when an agent serves on it ("another
// agent serves on <path>"), or when it cannot be removed.
void removeStaleSocket(const std::string& path);

// Binds a new socket at path whose file has access's owner, group and mode
// before anyone can connect, and listens with backlog (0: the system's
// somaxconn). CriticalError on failure, with nothing left at path.
Listener openListenSocket(const std::string& path, unsigned backlog, const SocketAccess& access);

// Closes the socket and removes its file when path still names the file this
// agent bound. Quiet: whatever cannot be removed stays.
void closeListener(Listener& listener, const std::string& path);

// Returns only in the detached child; the parent exits with status 0.
void daemonize();
// Opens the pid file for writing, before detaching: made when missing
// (permissions from the umask), left as it is until writePidFile. Anything
// but a regular file at the path (a symbolic link, a dangling one included, a
// directory, a FIFO, a socket, a device) raises StartupRefused "<path> is not
// a regular file"; it is never opened through a link and never waited on. An
// invalid descriptor, and no report, for an empty path or a file that cannot
// be opened for another reason (a missing directory, no permission).
FileDescriptor openPidFile(const std::string& path);
// Replaces the file's content with getpid() without a line feed and closes
// it; does nothing with an invalid descriptor, and reports nothing.
void writePidFile(FileDescriptor file);
// Removes the pid file only while it still holds this process's id: another
// agent started on the same paths may have written its own since.
void removePidFileIfOwn(const std::string& path);
