// More than one serving process (--workers N > 1). The first process, already
// running as the service account, only supervises: it forks N serving
// processes that accept on the one listening socket, starts another when one
// ends (sooner or later by how long the last one lived, so that one that dies
// at once cannot spin), and stops them all when it is told to stop.
//
// Serving processes take SIGTERM when the supervisor dies, however it dies, so
// that none goes on serving a socket nobody supervises; they then stop as for
// any other stop.
#pragma once

#include "protocol/handler.h"

// Every serving process serves with settings, its limits' stopFd replaced by
// its own. Runs until a stop is asked for (stopFd()) or a serving process reports that
// the listening socket failed; then sends SIGTERM to every serving process and
// waits for them at most settings.limits.stopTimeout + kStopGraceSeconds + 5 s, after
// which SIGKILL ends the rest. Logs every serving process that ends
// unexpectedly. Needs installStopHandlers and initLayoutOrExit first; leaves
// the socket and its files to the caller.
void superviseServingProcesses(int listenSocket, unsigned count, const HandlerSettings& settings);
