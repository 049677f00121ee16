#include "service/watchdog.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <systemd/sd-daemon.h>
#include <time.h>

#include "runtime/heartbeat.h"
#include "service/metrics.h"
#include "service/service_status.h"

namespace {

// The metrics file's duty comes at this interval when there is no watchdog.
constexpr int kMetricsHeartbeatMs = 1000;
// A heartbeat this often is cheap; more often would only cost.
constexpr long long kShortestHeartbeatMs = 10;

long long watchdogMs = 0;
std::int64_t lastPingMs = INT64_MIN / 2;
// When the supervisor next looks at the serving processes for the watchdog.
std::int64_t nextWatchdogCheckMs = 0;
std::unique_ptr<MetricsFile> metricsFile;

std::int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A quarter of the interval: three pings may be lost before the manager acts.
long long pingIntervalMs() { return std::max(kShortestHeartbeatMs, watchdogMs / 4); }

void pingWatchdogIfDue() {
    if (watchdogMs <= 0) return;
    const std::int64_t now = monotonicMs();
    if (now - lastPingMs < pingIntervalMs()) return;
    lastPingMs = now;
    notifyService("WATCHDOG=1");
}

bool metricsEnabled() { return metricsFile && metricsFile->enabled(); }

int heartbeatIntervalMs() {
    long long interval = metricsEnabled() ? kMetricsHeartbeatMs : 0;
    if (watchdogMs > 0) interval = interval == 0 ? pingIntervalMs() : std::min(interval, pingIntervalMs());
    return static_cast<int>(interval);
}

// The heartbeat runs in every wait, a request's included. The metrics file
// is written only from the serving loop's own waits, between requests: a
// request's waits are its own, and a slow disk must not stretch them.
void dutiesAlone() noexcept {
    pingWatchdogIfDue();
    if (metricsEnabled() && !requestInFlight()) metricsFile->writeIfDue(1);
}

void dutiesInServingProcess() noexcept { showSignOfLife(); }

}  // namespace

void prepareHostDuties(const std::string& path, unsigned workers) {
    std::uint64_t usec = 0;
    // Unset whether or not the watchdog is meant for this process.
    if (sd_watchdog_enabled(1, &usec) > 0) watchdogMs = static_cast<long long>(usec / 1000);
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
    makeMetricsBoard(workers);
    metricsFile = std::make_unique<MetricsFile>(path, static_cast<long long>(std::time(nullptr)));
}

bool watchdogEnabled() { return watchdogMs > 0; }

long long watchdogIntervalMs() { return watchdogMs; }

long long silenceAllowedMs() { return watchdogMs / 2; }

void beginDutiesAlone() {
    setHeartbeat(dutiesAlone, heartbeatIntervalMs());
    heartbeat();
}

void endDutiesAlone() {
    setHeartbeat(nullptr, 0);
    if (metricsEnabled()) metricsFile->write(1);
}

void beginDutiesInServingProcess(unsigned slot) {
    takeMetricsSlot(slot);
    // The file is the supervisor's to write.
    metricsFile.reset();
    setHeartbeat(watchdogMs > 0 ? dutiesInServingProcess : nullptr, watchdogMs > 0 ? heartbeatIntervalMs() : 0);
    showSignOfLife();
}

int msUntilSupervisorDuties() {
    long long until = -1;
    if (watchdogMs > 0) until = std::max<long long>(0, nextWatchdogCheckMs - monotonicMs());
    if (metricsEnabled()) {
        const long long metrics = metricsFile->msUntilDue();
        until = until < 0 ? metrics : std::min(until, metrics);
    }
    return static_cast<int>(until);
}

void runSupervisorDuties(bool everyServingProcessAlive, unsigned servingProcesses) {
    if (watchdogMs > 0 && monotonicMs() >= nextWatchdogCheckMs) {
        if (everyServingProcessAlive) pingWatchdogIfDue();
        // A silent process is looked at again soon: it may only be slow.
        nextWatchdogCheckMs = everyServingProcessAlive ? lastPingMs + pingIntervalMs()
                                                       : monotonicMs() + std::min(100LL, pingIntervalMs());
    }
    if (metricsEnabled()) metricsFile->writeIfDue(servingProcesses);
}

void endSupervisorDuties(unsigned servingProcesses) {
    if (metricsEnabled()) metricsFile->write(servingProcesses);
}
