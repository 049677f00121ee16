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
// A serving process shows a sign of life at least this often without a
// watchdog, for the supervisor to tell a stall from slow work.
constexpr int kLifeSignMs = 1000;
// How long a serving process that holds a request may show no sign of life:
// without a watchdog, and at least, with one.
constexpr long long kStallWithoutWatchdogMs = 60000;
constexpr long long kShortestStallMs = 10000;

long long watchdogMs = 0;
// Handed over to the agent that replaced this one.
bool dutiesHandedOver = false;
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

long long stallAllowedMs() {
    return watchdogMs > 0 ? std::max(watchdogMs, kShortestStallMs) : kStallWithoutWatchdogMs;
}

void beginDutiesInServingProcess(unsigned slot) {
    takeMetricsSlot(slot);
    // The file is the supervisor's to write.
    metricsFile.reset();
    setHeartbeat(dutiesInServingProcess, watchdogMs > 0 ? static_cast<int>(std::min<long long>(pingIntervalMs(), kLifeSignMs))
                                                        : kLifeSignMs);
    showSignOfLife();
}

void takeOverWatchdog(long long intervalMs) {
    if (intervalMs > 0) watchdogMs = intervalMs;
}

void handOverHostDuties() { dutiesHandedOver = true; }

int msUntilSupervisorDuties() {
    if (dutiesHandedOver) return -1;
    long long until = -1;
    if (watchdogMs > 0) until = std::max<long long>(0, nextWatchdogCheckMs - monotonicMs());
    if (metricsEnabled()) {
        const long long metrics = metricsFile->msUntilDue();
        until = until < 0 ? metrics : std::min(until, metrics);
    }
    return static_cast<int>(until);
}

void runSupervisorDuties(unsigned servingProcesses) {
    if (dutiesHandedOver) return;
    if (watchdogMs > 0 && monotonicMs() >= nextWatchdogCheckMs) {
        pingWatchdogIfDue();
        nextWatchdogCheckMs = lastPingMs + pingIntervalMs();
    }
    if (metricsEnabled()) metricsFile->writeIfDue(servingProcesses);
}

void endSupervisorDuties(unsigned servingProcesses) {
    if (dutiesHandedOver) return;
    if (metricsEnabled()) metricsFile->write(servingProcesses);
}
