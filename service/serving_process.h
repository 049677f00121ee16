// A serving process: it only executes. It waits on its channel for a keyed
// request from the intake, answers it and tells the intake it is done,
// giving the connection back when the web server keeps it or the rest of an
// unread body still has to be dropped. It ends when the intake closes the
// channel (the stop, or the supervisor's end).
#pragma once

#include "protocol/handler.h"

// Needs initLayoutOrExit (startup) first. Returns when the channel closes.
void serveFromChannel(int channel, const HandlerSettings& settings);
