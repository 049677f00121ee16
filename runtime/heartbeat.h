// A process that has to show it is alive (the service manager's watchdog)
// or has work due every few seconds (the metrics file) gets a duty that its
// waits run at least every interval. Every wait that may last long, on a
// client, a lock, a utility or the next connection, goes through
// pollWithHeartbeat, so that a long utility or a quiet hour never counts as
// a hang, while a stopped or stuck process stops running its duty.
//
// Without a duty pollWithHeartbeat is poll(2) and costs nothing more.
#pragma once

#include <poll.h>

// Must not throw. nullptr: no duty.
using HeartbeatDuty = void (*)() noexcept;

// The duty and the longest wait between two runs of it, in milliseconds.
void setHeartbeat(HeartbeatDuty duty, int intervalMs);

// Runs the duty now, when there is one.
void heartbeat() noexcept;

// poll(2) with the same arguments and results, cut into waits of at most the
// interval with the duty run after each; returns 0 only once timeoutMs has
// passed (-1: never), -1 with errno on a failure or EINTR, as poll does.
int pollWithHeartbeat(pollfd* fds, nfds_t count, int timeoutMs);
