/*
 * Keeps one duty and its interval in file-level state that setHeartbeat replaces. heartbeat runs
 * that duty, and pollWithHeartbeat cuts a poll into slices of at most the interval, running the
 * duty after each slice until something is ready, poll fails, or the deadline passes.
 */
#include "runtime/heartbeat.h"

#include <algorithm>
#include <cstdint>
#include <time.h>

namespace {

HeartbeatDuty currentDuty = nullptr;
int currentIntervalMs = 0;

std::int64_t monotonicUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

void setHeartbeat(HeartbeatDuty duty, int intervalMs) {
    // A non-positive interval stores no duty, so pollWithHeartbeat falls back to plain poll
    // instead of slicing by zero.
    currentDuty = intervalMs > 0 ? duty : nullptr;
    currentIntervalMs = intervalMs;
}

void heartbeat() noexcept {
    if (currentDuty != nullptr) currentDuty();
}

int pollWithHeartbeat(pollfd* fds, nfds_t count, int timeoutMs) {
    if (currentDuty == nullptr || timeoutMs == 0) return ::poll(fds, count, timeoutMs);
    const std::int64_t deadline = timeoutMs < 0 ? INT64_MAX : monotonicUs() + std::int64_t{timeoutMs} * 1000;
    for (;;) {
        // Rounded up, so that the whole wait is never shorter than asked.
        const std::int64_t leftMs = deadline == INT64_MAX ? currentIntervalMs : (deadline - monotonicUs() + 999) / 1000;
        // With timeoutMs 2500 and interval 1000, the slices are 1000, 1000, then about 500.
        const int slice = static_cast<int>(std::clamp<std::int64_t>(leftMs, 0, currentIntervalMs));
        const int ready = ::poll(fds, count, slice);
        heartbeat();
        // A negative ready (failure or EINTR) also ends the wait.
        if (ready != 0 || (deadline != INT64_MAX && monotonicUs() >= deadline)) return ready;
    }
}
