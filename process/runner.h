// The one way the agent starts a program: a child in a process group of its
// own (and in a cgroup of its own where commands get one: process/cgroup.h),
// with pipes for its standard input, output and error, fed and drained
// together until every pipe is closed, then reaped. Synchronous; a run ends
// early only under the limits its caller sets.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log.h"

// Variables set in the child, in ascending name order, on top of the agent's
// environment.
using EnvAdditions = std::map<std::string, std::string>;

// Receives a program's standard output piece by piece as it is read.
using OutputSink = std::function<void(const char* data, std::size_t size)>;

// What may end a run early. The defaults end nothing but an output that a JSON
// string could not hold.
struct RunLimits {
    unsigned commandTimeout = 0;   // seconds; 0: no limit
    std::size_t maxOutput = 0;     // bytes of output and error together; 0: no limit of its own
    int stopFd = -1;               // turns readable when the agent is stopping; -1: never
    unsigned stopTimeout = 30;     // seconds a run may go on once stopFd is readable
};

// Where a program runs: the directory it starts in, as an open descriptor
// that stays the caller's (-1: the agent's own working directory), and the
// context of the log line of a failure.
struct RunPlace {
    int directoryFd = -1;
    LogContext log;
};

// What a run cost, and its time from start to reap. In a cgroup of its own
// the CPU time is the whole cgroup's, every process the program started
// included; elsewhere it is what wait4 reports for the program together with
// the children it waited for.
struct RunUsage {
    long long durationUsec = 0;
    long long cpuUsec = 0;     // user + system
    long long maxRssKib = 0;   // the largest of the program and its children, from wait4
    long long memoryPeakBytes = -1;  // the cgroup's memory.peak; -1 where there is none
};

// Runs path with args as its whole argument vector (the caller chooses
// args[0]), writes input (only read, never copied) to its standard input and
// appends its standard output and error to output and error. Returns the exit status (0-255), -1 for a
// child ended by a signal, or the errno value when the runner itself failed;
// then error is replaced by "A fatal error has occured: %s\nThe program has put
// on stderr the following:\n%s" and one ERROR line is logged. A directory
// that the child cannot enter is such a failure of the child: status 1. Never throws a
// system error.
//
// Up to one pipeful of input is in the pipe before the child starts, so a
// program that exits without reading an input that fits still gets its own
// result; only input that was still to be written when the program closed its
// end gives EPIPE. Even then output and error hold everything the program
// wrote: they are read to their end before EPIPE is reported, so the answer
// is the same on every run.
//
// A run that outlives commandTimeout, or stopTimeout once stopFd turned
// readable, gives ETIME; one whose output or error passes INT_MAX bytes, or
// whose output and error together pass maxOutput, gives EMSGSIZE and is never
// a success, whatever the program's status. Such a run is ended: SIGTERM to
// its group, SIGKILL 5 s later when anything still holds the pipes or the
// program has not exited, to the group and to the run's cgroup where it has
// one, which leaves nothing it started. The pipes are drained until closed
// (a holder that left the group and has no cgroup to end it is waited for 5 s
// more, then given up), output and error keep what was collected within the
// limits, and nothing of the group (of the cgroup, where there is one) is
// left on return.
// usage, when given, gets the run's cost also when the run failed; zeros
// when no program was started.
// A fatal error text is shortened, at the end of the program's stderr, to at
// most INT_MAX bytes and, when set, maxOutput bytes (never below the text's
// own fixed start).
int runProgram(const std::string& path, const std::vector<std::string>& args,
               std::string_view input, std::string& output, std::string& error,
               const EnvAdditions& env, const RunLimits& limits = RunLimits(),
               const RunPlace& place = RunPlace(), RunUsage* usage = nullptr);

// The same run, with the standard output handed to onOutput as it is read
// instead of collected: a caller that keeps it in another form (escaped for
// the answer) never holds it twice. onOutput gets exactly what the string
// would have received, within the same limits.
int runProgram(const std::string& path, const std::vector<std::string>& args,
               std::string_view input, const OutputSink& onOutput, std::string& error,
               const EnvAdditions& env, const RunLimits& limits = RunLimits(),
               const RunPlace& place = RunPlace(), RunUsage* usage = nullptr);
