// Root-only start-up steps: the FastCGI listening socket, its owner and mode,
// detaching, the pid file. Failures raise CriticalError.
#pragma once

#include <string>

int openListenSocket(const std::string& path, int backlog);
// Mode -1 leaves the mode as the bind made it.
void setSocketPermissions(const std::string& path, const std::string& owner,
                          const std::string& group, int mode);
// Returns only in the detached child; the parent exits with status 0.
void daemonize();
// Writes getpid() without a line feed; silently skips a file it cannot open.
void writePidFile(const std::string& path);
