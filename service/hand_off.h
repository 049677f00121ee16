// Connections passed between the serving processes of one agent. Every
// serving process accepts on the shared listener, and a process about to
// serve a request is busy until it has answered: the other connections it
// has accepted and not read from yet (and its idle kept ones) would wait for
// it while another process may be idle. It hands them to the queue here
// instead, whose next reader, an idle process, takes them over.
//
// The queue is one SOCK_SEQPACKET pair made before the serving processes
// are forked; every one of them holds both ends: a message (the deadline,
// how often the connection was handed over, the descriptor) is sent on one and
// received by exactly one process on the other. Descriptors still in the
// queue when the last holder ends are closed by the kernel.
#pragma once

#include "runtime/fd.h"

struct HandOffQueue {
    FileDescriptor sending;
    FileDescriptor receiving;
};

// A new queue, both ends non-blocking and closed on exec. Throws
// SystemError when the system refuses one.
HandOffQueue makeHandOffQueue();

// Passes socket on with its deadline (monotonic milliseconds: one clock for
// every process) and the number of times it has been handed over, this one
// included. False when it cannot go now (the queue is full, or too many
// descriptors are in flight): the caller keeps the connection. The caller's
// descriptor stays its own to close.
bool handOffConnection(int sending, int socket, long long deadlineMs, unsigned handOffs);

struct HandedOff {
    FileDescriptor socket;  // invalid when nothing was waiting
    long long deadlineMs = 0;
    unsigned handOffs = 0;
};

// The next connection in the queue, if any, without waiting; another process
// may have taken it first.
HandedOff takeHandedOffConnection(int receiving);
