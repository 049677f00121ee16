// The service manager's watchdog and the agent's other periodic duties to the
// host (the metrics file), for the two kinds of process: the supervisor and
// a serving process under it.
//
// WATCHDOG=1 goes to the service manager only from the supervisor, only
// while its loop runs: the watchdog tells of the loop that owns every
// connection. A serving process shows a sign of life from every wait it
// makes (runtime/heartbeat.h), a utility's run included; one that holds a
// request and shows none for stallAllowedMs is ended and replaced by the
// supervisor, and the service goes on. Nothing here throws once prepared.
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

// A serving process under the supervisor: its waits show its signs of life
// on the status board, and it counts in its own slot.
void beginDutiesInServingProcess(unsigned slot);

// The supervisor: how long its loop may wait before duties are due (-1:
// none), the duties themselves, and the metrics file's last writing.
int msUntilSupervisorDuties();
void runSupervisorDuties(unsigned servingProcesses);
void endSupervisorDuties(unsigned servingProcesses);

// At a reload. The new agent, started by the reload and not by the service
// manager, learns the watchdog's interval from the agent it replaces; that
// one leaves the watchdog and the metrics file to the new agent from the
// hand-over on.
void takeOverWatchdog(long long intervalMs);
void handOverHostDuties();

// How long a serving process that holds a request may show no sign of life
// before it is ended: the watchdog's interval, at least 10 s; 60 s without a
// watchdog.
long long stallAllowedMs();
