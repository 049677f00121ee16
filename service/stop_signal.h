// How the agent learns that it is told to stop (SIGTERM or SIGINT): the
// handler marks the stop and writes one byte into a pipe that nobody reads
// back, so the read end stays readable from then on. Loops poll it next to
// the listening socket, and the process runner takes it as the stopFd of its
// limits. Everything else happens outside the handler.
//
// At the stop the handler also drops the process's copy of the listening
// socket (see dropListenerOnStop), so that no connection waits in a queue
// nobody will accept from: every process that holds a copy drops it at once,
// also one busy with a request, not after the request.
//
// The handlers restart interrupted calls: a request in flight reads its body
// and writes its answer undisturbed; only poll (never restarted by the
// kernel) and the pipe tell of the stop.
#pragma once

#include <csignal>
#include <sys/types.h>

// Makes the pipe and installs the handlers, first thing at start-up, so that
// a stop during start-up is not lost. CriticalError on failure.
void installStopHandlers();

// Readable once a stop was asked for; the pipe's read end, never drained.
int stopFd();
bool stopRequested();

// From now on a stop puts /dev/null in place of the listening socket's
// descriptor listenFd (the number stays valid for the loops, which see the
// stop before they would use it). When the agent holds the last copy of the
// socket, its queue goes with it and clients are refused at once; when a
// service manager holds another, the queue stays for the next agent.
// CriticalError when /dev/null cannot be opened.
void dropListenerOnStop(int listenFd);

// In a serving process, which holds no listening socket: a stop drops none.
void forgetListenerOnStop();

// From now on a stop also removes the socket file at path while it is still
// the one with device and inode, so that clients fail at once instead of
// connecting to a socket nobody listens on. path is copied.
void removeSocketFileOnStop(const char* path, dev_t device, ino_t inode);
// Forgets the file given to removeSocketFileOnStop (serving processes leave it
// to the supervisor).
void keepSocketFileOnStop();

// From now on a stop tells the service manager on the datagram socket
// notifyFd (connected) that the agent stops; -1 turns it off.
void announceStopTo(int notifyFd);

// From the first stop on, SIGALRM (default action: the process ends) comes
// after seconds: the last resort against a client that stalls the request in
// flight without end. 0 turns it off.
void armLastResortOnStop(unsigned seconds);

// In a process just forked with the stop signals blocked: a pipe and a mark
// of its own, so that its stops and its parent's are told apart. Returns
// false when no pipe could be made.
bool renewStopPipe();

// The stop signals and SIGCHLD, for blocking them around a fork.
sigset_t stopAndChildSignals();

// How long a serving process may take beyond the stop timeout: the runner
// sends SIGKILL 5 s after its SIGTERM, and the answer must still be written.
constexpr unsigned kStopGraceSeconds = 15;
