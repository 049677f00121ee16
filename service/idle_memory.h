// Memory a serving process keeps from one request for the next: the escaped
// output blocks of an exec and the mapping of the last large body. It saves
// fresh pages while requests come one after another, but an idle process
// would otherwise hold an exceptional answer's memory for good (up to a
// quarter of a gigabyte each). It is given back once the process has had no
// request for a few seconds.
#pragma once

class IdleMemory {
public:
    // How long a process waits after its last request before it gives the
    // memory back.
    static constexpr long long kIdleMs = 5000;

    // A request ended at nowMs (milliseconds of a monotonic clock).
    void requestEnded(long long nowMs);
    // Milliseconds until the memory is due back; -1 when nothing is held.
    int msUntilDue(long long nowMs) const;
    // Gives the memory back when the process has been idle long enough;
    // true when it did.
    bool releaseIfIdle(long long nowMs);

private:
    long long lastRequestMs_ = 0;
    bool held_ = false;
};

// Frees the spare output blocks and the spare body mapping, and returns the
// freed heap to the system.
void releaseKeptMemory();
