// The serving loop of one process, until the agent is told to stop or the
// listening socket fails. It leaves the socket and its files to the caller.
//
// The intake: every connection the process has accepted is read in one poll
// loop, so that a connection costs a descriptor and a small buffer, never the
// process, until its request's variables are complete and carry the front-end
// key. Only then is the request handed to the handler, which has the process
// to itself until it is answered. Connections kept by their web server go
// back to the intake between their requests.
#pragma once

#include "protocol/handler.h"
#include "service/hand_off.h"

// Fixes the agent's layout from the working directory; without it there is
// nothing to serve, so a failure is reported on standard error and in the log
// where it can be written, and the process ends with status 1.
void initLayoutOrExit();

enum class ServingEnd {
    Stopped,       // stopFd() turned readable; what was in flight was answered or given up by the stop deadline
    AcceptFailed,  // the listening socket failed; logged
};

// Serves on listenSocket, which must be non-blocking: several processes may
// wake up for one connection, and those that lose it must go back to waiting
// for the stop as well. settings go to every request; the stopFd of their
// limits should be stopFd(). handOff: other serving processes accept on the
// same socket and share this queue, so each takes one connection per wake-up
// and leaves the rest to them, and hands its untouched connections over when
// it gets busy (see hand_off.h); null for a process alone. Needs
// initLayoutOrExit first.
ServingEnd serveRequests(int listenSocket, const HandlerSettings& settings, const HandOffQueue* handOff);
