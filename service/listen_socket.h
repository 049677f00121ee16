// Root-only start-up steps: the FastCGI listening socket, its owner and mode,
// detaching, the pid file. Failures raise CriticalError.
#pragma once

#include <string>

// The listening socket, close-on-exec and non-blocking.
int openListenSocket(const std::string& path, int backlog);
// Mode -1 leaves the mode as the bind made it. A symbolic link at path is
// never followed.
void setSocketPermissions(const std::string& path, const std::string& owner,
                          const std::string& group, int mode);
// Returns only in the detached child; the parent exits with status 0.
void daemonize();
// Writes getpid() without a line feed; silently skips a file it cannot open,
// a symbolic link included.
void writePidFile(const std::string& path);
