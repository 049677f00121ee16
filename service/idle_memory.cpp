#include "service/idle_memory.h"

#include <malloc.h>

#include <algorithm>
#include <climits>

#include "protocol/json_writer.h"
#include "request/request_fcgi.h"

void IdleMemory::requestEnded(long long nowMs) {
    lastRequestMs_ = nowMs;
    held_ = true;
}

int IdleMemory::msUntilDue(long long nowMs) const {
    if (!held_) return -1;
    const long long due = lastRequestMs_ + kIdleMs - nowMs;
    return static_cast<int>(std::clamp<long long>(due, 0, INT_MAX));
}

bool IdleMemory::releaseIfIdle(long long nowMs) {
    if (msUntilDue(nowMs) != 0) return false;
    releaseKeptMemory();
    held_ = false;
    return true;
}

void releaseKeptMemory() {
    giveBackEscapedTextPool();
    giveBackSpareBodyMapping();
    // The heap's free chunks (the answer's gathering block, the variables)
    // sit among chunks in use: the heap keeps their pages until it is
    // trimmed.
    malloc_trim(0);
}
