// The service manager's watchdog and the agent's other periodic duties to the
// host (the metrics file), for the three kinds of process: the supervisor,
// a serving process under it, and the only process when it serves alone.
//
// WATCHDOG=1 goes to the service manager only from the process it knows,
// only while that process runs its own loop, and only while every serving
// process has shown a sign of life within half the watchdog's interval. A
// serving process shows one from every wait it makes (runtime/heartbeat.h),
// a utility's run included, so a long utility never stops the watchdog; a
// stopped or stuck process does. Nothing here throws once prepared.
#pragma once

#include <string>

// As root before anything forks: reads WATCHDOG_USEC and WATCHDOG_PID and
// removes them from the environment (no utility may speak to the service
// manager in the agent's name), makes the metrics board and notes the start
// time. metricsFile "" writes no metrics. CriticalError when no shared
// memory can be had.
void prepareHostDuties(const std::string& metricsFile, unsigned workers);

// Whether the service manager asked for the watchdog, and its interval.
bool watchdogEnabled();
long long watchdogIntervalMs();

// The only process: its waits ping the watchdog, and those between requests
// (never a request's own) write the metrics file; the end writes the file a
// last time.
void beginDutiesAlone();
void endDutiesAlone();

// A serving process under the supervisor: its waits show its signs of life
// on the status board, and it counts in its own slot.
void beginDutiesInServingProcess(unsigned slot);

// The supervisor: how long its loop may wait before duties are due (-1:
// none), the duties themselves, and the metrics file's last writing.
int msUntilSupervisorDuties();
void runSupervisorDuties(bool everyServingProcessAlive, unsigned servingProcesses);
void endSupervisorDuties(unsigned servingProcesses);

// How long a serving process may be silent while the watchdog is still fed.
long long silenceAllowedMs();
