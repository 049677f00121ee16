// The serving loop of one process: FastCGI requests, one at a time, until the
// agent is told to stop or accepting fails. It leaves the socket and its files
// to the caller.
#pragma once

#include "protocol/handler.h"

// Fixes the agent's layout from the working directory; without it there is
// nothing to serve, so a failure is reported on standard error and in the log
// where it can be written, and the process ends with status 1.
void initLayoutOrExit();

enum class ServingEnd {
    Stopped,         // stopFd() turned readable; the request in flight was answered
    AcceptFailed,    // the listening socket failed; logged
};

// Serves on listenSocket, which must be non-blocking: several processes may
// wake up for one connection, and those that lose it must go back to waiting
// for the stop as well. settings go to every request; the stopFd of their
// limits should be stopFd(). Needs initLayoutOrExit first.
ServingEnd serveRequests(int listenSocket, const HandlerSettings& settings);
