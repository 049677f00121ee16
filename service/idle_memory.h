// Memory a serving process keeps from one request for the next: the escaped
// output blocks of an exec and the mapping of the last large body. It saves
// fresh pages while requests come one after another, but an idle process
// would otherwise hold an exceptional answer's memory for good (up to 320 MiB
// each). Once the process has had no request for a few seconds its pages
// are given back lazily (runtime/kept_memory.h): the kernel takes them when
// it needs them, and until then the next large request finds them in place.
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

// Gives back the pages of the spare output blocks and of the spare body
// mapping lazily, and returns the heap's free pages to the system.
void releaseKeptMemory();
