// The layers below runProgram. Failures are tarvo::SystemError carrying errno.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "process/runner.h"

// Receives one chunk (size > 0) read from a child's pipe.
using ReadCallback = void (*)(const char* data, ssize_t size, void* context);

// Collects the child's output and error into the two strings. input is only
// read, never copied.
int forkExecvToStrings(std::string_view input, std::string& output, std::string& error,
                       const std::string& path, char* const argv[], const EnvAdditions& env,
                       const RunLimits& limits = RunLimits(), int directoryFd = -1,
                       RunUsage* usage = nullptr);

// The same, with the output handed to onOutput as it is read.
int forkExecvToSink(std::string_view input, const OutputSink& onOutput, std::string& error,
                    const std::string& path, char* const argv[], const EnvAdditions& env,
                    const RunLimits& limits = RunLimits(), int directoryFd = -1, RunUsage* usage = nullptr);

// Creates the three pipes, fills the input pipe, starts the child, moves data
// until every parent end is closed, reaps the child. Returns the exit status
// or -1. input is consumed as far as it was written. The callbacks get only
// what fits the limits; a run that the limits ended throws ETIME or EMSGSIZE
// once its group is gone. A child that closes its input before all of it was
// written ends the feeding only: output and error are still read to their
// end, then EPIPE is thrown once the child is reaped.
int forkExecvGetOutErr(std::string& input, ReadCallback onOutput, ReadCallback onError,
                       const std::string& path, char* const argv[], const EnvAdditions& env,
                       void* context, const RunLimits& limits = RunLimits(), int directoryFd = -1);

// Starts the child in a process group of its own, and in the cgroup
// cgroupFd from its start unless that is -1: through the agent's own clone3
// child when that gives the same child (else through posix_spawn outside a
// cgroup), and by fork otherwise or when that child failed before its exec,
// so that the forked child reports the failure on the pipes. The child wires
// stdin/stdout/stderr, enters directoryFd (unless -1), restores the default
// SIGPIPE, closes every descriptor above 2, sets env and execs. Returns the
// child's pid, which is its group's. The agent's own working directory never
// changes.
pid_t forkExecvPipes(int inFd, int outFd, int errFd, const std::string& path,
                     char* const argv[], const EnvAdditions& env, int directoryFd = -1,
                     int cgroupFd = -1);

// Drains fd into callback. true: nothing more for now (EAGAIN); false: end of file.
bool readToCallback(int fd, ReadCallback callback, void* context);

// Writes as much of text as fd accepts and erases what was written.
void writeToString(int fd, std::string& text);

// dup2(fd, target) and close(fd). When they are the same, only clears
// close-on-exec, so that target survives an exec either way. -1 on failure.
int dup2Custom(int fd, int target);
