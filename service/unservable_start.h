// An agent that cannot serve what it was given (its options), started by a
// service manager that holds the listening socket for it.
//
// Such a manager starts the agent again for every connection that waits in
// its socket's queue. An agent that exits without touching the queue is
// started again at once, until the manager gives the socket up, and the web
// server then fails every request without a word of why. So the connections
// are answered instead: each with 503 and the one-line reason, and the agent
// keeps answering new ones for a few seconds before it exits, so that a busy
// front end starts it at most every few seconds.
#pragma once

#include <string>

// True when a service manager started the agent (NOTIFY_SOCKET or
// INVOCATION_ID in the environment): its standard error is the journal, and
// a usage table there would only bury the reason.
bool startedByServiceManager();

// How long the agent answers the socket's connections before it exits.
inline constexpr long long kUnservableLingerMs = 3000;

// When the environment says that a listening socket was passed to this
// process (LISTEN_PID = this process, LISTEN_FDS = 1, a listening Unix
// stream socket on descriptor 3), answers every connection that waits or
// comes within lingerMs: the FastCGI answer "Status: 503" with reason as its
// body, to the request the connection begins. Returns at once otherwise.
// Never throws; a connection that cannot be answered is closed.
void answerWaitingAsUnservable(const std::string& reason, long long lingerMs = kUnservableLingerMs);
