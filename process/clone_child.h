// The agent's own child for a program: clone3 with the address space shared
// until the exec (CLONE_VM | CLONE_VFORK, on a small stack of its own), every
// handler the agent installed reset by the kernel in the same call
// (CLONE_CLEAR_SIGHAND), and, when given, the command's cgroup entered from
// the first instruction on (CLONE_INTO_CGROUP). The child resets only what
// the agent changed (the ignored SIGPIPE, the OOM score, the descriptors, the
// directory, the process group), with async-signal-safe calls only, and
// reports a failure as an error number in memory the parent reads. Internal
// to the process runner; nothing here throws.
#pragma once

#include <sys/types.h>

struct ProgramStart {
    int inFd = -1;           // above 2, as are outFd and errFd
    int outFd = -1;
    int errFd = -1;
    int directoryFd = -1;    // -1: the agent's own working directory
    const char* path = nullptr;   // holds a slash: no search
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int agentOomScore = 0;   // the child runs at 0; only a shielded agent's must succeed
    bool resetBrokenPipe = false;  // the agent ignores SIGPIPE, which exec would keep
    int cgroupFd = -1;       // -1: the agent's own cgroup
};

// The pid of a child that has exec'd the program, or 0 when none was
// started: this build or kernel has no such child, or the child failed
// before its exec (then it is reaped already). On 0 the caller starts the
// program the way that reports a failure on the pipes.
pid_t cloneProgram(const ProgramStart& start);

// fork(), with the child in cgroupFd from its start. The child continues as
// after fork(); only async-signal-safe calls and _exit are fit for it, as it
// skips the C library's own preparations for fork. -1 with errno on failure.
pid_t forkIntoCgroup(int cgroupFd);

// Whether children can be started into cgroupFd in this process: starts one
// that exits at once and reaps it. errno holds the reason when false.
bool canStartIntoCgroup(int cgroupFd);
