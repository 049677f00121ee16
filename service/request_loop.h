// Serves FastCGI requests one at a time until accepting fails, then closes the
// socket and removes the socket file and the pid file.
#pragma once

#include <string>

void serveRequests(int listenSocket, const std::string& socketPath, const std::string& pidFile);
