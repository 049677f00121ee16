// How the agent learns that it is told to stop (SIGTERM or SIGINT): the
// handler marks the stop and writes one byte into a pipe that nobody reads
// back, so the read end stays readable from then on. Loops poll it next to
// the listening socket, and the process runner takes it as the stopFd of its
// limits. Everything else happens outside the handler.
//
// The handlers restart interrupted calls: a request in flight reads its body
// and writes its answer undisturbed; only poll (never restarted by the
// kernel) and the pipe tell of the stop.
#pragma once

#include <csignal>

// Makes the pipe and installs the handlers. Call before the FastCGI library
// is initialised: it leaves a handler it finds in place. CriticalError on
// failure.
void installStopHandlers();

// Readable once a stop was asked for; the pipe's read end, never drained.
int stopFd();
bool stopRequested();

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
