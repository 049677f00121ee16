#include "process/clone_child.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The kernel's struct clone_args up to its cgroup field (version 2, 88
// bytes), spelled out here: <linux/sched.h> and the C library's <sched.h>
// do not go together everywhere.
struct CloneArguments {
    std::uint64_t flags;
    std::uint64_t pidfd;
    std::uint64_t childTid;
    std::uint64_t parentTid;
    std::uint64_t exitSignal;
    std::uint64_t stack;
    std::uint64_t stackSize;
    std::uint64_t tls;
    std::uint64_t setTid;
    std::uint64_t setTidSize;
    std::uint64_t cgroup;
};
static_assert(sizeof(CloneArguments) == 88, "clone_args version 2");

constexpr std::uint64_t kCloneVm = 0x00000100;
constexpr std::uint64_t kCloneVfork = 0x00004000;
constexpr std::uint64_t kCloneClearSighand = 0x100000000ULL;
constexpr std::uint64_t kCloneIntoCgroup = 0x200000000ULL;

#ifndef SYS_clone3
#define SYS_clone3 435
#endif

CloneArguments argumentsFor(std::uint64_t flags, int cgroupFd) {
    CloneArguments arguments{};
    arguments.flags = flags;
    arguments.exitSignal = SIGCHLD;
    if (cgroupFd >= 0) {
        arguments.flags |= kCloneIntoCgroup;
        arguments.cgroup = static_cast<std::uint64_t>(cgroupFd);
    }
    return arguments;
}

pid_t reap(pid_t pid) {
    int status = 0;
    pid_t result;
    do {
        result = waitpid(pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    return result;
}

}  // namespace

pid_t forkIntoCgroup(int cgroupFd) {
    CloneArguments arguments = argumentsFor(0, cgroupFd);
    return static_cast<pid_t>(syscall(SYS_clone3, &arguments, sizeof arguments));
}

// A child that shares the agent's memory cannot return from the system
// call's C wrapper: it would run on, and overwrite, the stack frames of the
// suspended parent. It starts on a stack of its own in the few instructions
// below, which call the child's function and end the child with its result.
// Builds with the address sanitizer keep a forked child: the sanitizer's
// bookkeeping does not expect a second process on the same memory.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KVA_SHARED_MEMORY_CHILD 1

extern "C" long kvaCloneOnOwnStack(CloneArguments* arguments, std::size_t size, int (*run)(void*), void* context);

asm(R"(
    .text
    .p2align 4
    .hidden kvaCloneOnOwnStack
    .type kvaCloneOnOwnStack, @function
kvaCloneOnOwnStack:
    .cfi_startproc
    movq %rdx, %r8
    movq %rcx, %r9
    movl $435, %eax
    syscall
    testq %rax, %rax
    jz 1f
    ret
1:
    .cfi_undefined rip
    xorl %ebp, %ebp
    movq %r9, %rdi
    callq *%r8
    movl %eax, %edi
    movl $231, %eax
    syscall
    hlt
    .cfi_endproc
    .size kvaCloneOnOwnStack, .-kvaCloneOnOwnStack
)");

#endif

namespace {

#ifdef KVA_SHARED_MEMORY_CHILD

// The child's calls need little: no call below searches a path or copies the
// arguments. The guard page below it turns an overflow into the child's own
// SIGSEGV instead of a write into the agent's memory.
constexpr std::size_t kChildStack = 64 * 1024;

struct ChildStack {
    void* base = nullptr;
};

// Made once per process and kept: mapping a fresh stack per start is a part
// of what posix_spawn costs.
void* childStack() {
    static ChildStack stack;
    if (stack.base != nullptr) return stack.base;
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t guard = page > 0 ? static_cast<std::size_t>(page) : 4096;
    void* mapped = mmap(nullptr, kChildStack + guard, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    if (mprotect(mapped, guard, PROT_NONE) != 0) {
        munmap(mapped, kChildStack + guard);
        return nullptr;
    }
    stack.base = static_cast<char*>(mapped) + guard;
    return stack.base;
}

// What the child reads and writes in the parent's memory. The parent is
// suspended until the child has exec'd or ended, so nothing here races.
struct ChildTask {
    const ProgramStart* start;
    volatile int failure;
};

bool writeZeroOomScore() {
    const int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, "0", 1) == 1;
    close(fd);
    return written;
}

// Every call here is async-signal-safe. A failure is left for the parent
// and ends the child: the parent then starts the program the other way,
// which repeats the failing step and reports it on the pipes as always.
int startProgram(void* context) {
    ChildTask& task = *static_cast<ChildTask*>(context);
    const ProgramStart& start = *task.start;
    const auto fail = [&task]() {
        task.failure = errno != 0 ? errno : EIO;
        _exit(127);
    };
    if (start.resetBrokenPipe) {
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        if (sigaction(SIGPIPE, &defaults, nullptr) != 0) fail();
    }
    // The pipe ends are above 2, so dup2 always makes a new descriptor,
    // without close-on-exec; the originals go with the rest below.
    if (dup2(start.inFd, STDIN_FILENO) < 0 || dup2(start.outFd, STDOUT_FILENO) < 0 ||
        dup2(start.errFd, STDERR_FILENO) < 0) {
        fail();
    }
    if (start.directoryFd >= 0 && fchdir(start.directoryFd) != 0) fail();
    // A vfork child's score is its own: the kernel does not pass it on to
    // the parent that shares the memory.
    if (start.agentOomScore != 0 && !writeZeroOomScore() && start.agentOomScore < 0) fail();
    if (setpgid(0, 0) != 0) fail();
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) fail();
    execve(start.path, start.argv, start.envp);
    fail();
    return 127;
}

int exitAtOnce(void*) { _exit(0); }

// No such child in this process from the first refusal on: a kernel
// without clone3 or one of its flags, or a filter that denies it.
bool sharedMemoryChildRefused = false;

bool isRefusal(int error) { return error == ENOSYS || error == EINVAL || error == EPERM; }

pid_t cloneSharingMemory(int cgroupFd, int (*run)(void*), void* context) {
    void* stack = childStack();
    if (stack == nullptr) return -1;
    CloneArguments arguments = argumentsFor(kCloneVm | kCloneVfork | kCloneClearSighand, cgroupFd);
    arguments.stack = reinterpret_cast<std::uintptr_t>(stack);
    arguments.stackSize = kChildStack;
    const long result = kvaCloneOnOwnStack(&arguments, sizeof arguments, run, context);
    if (result < 0) {
        errno = static_cast<int>(-result);
        return -1;
    }
    return static_cast<pid_t>(result);
}

#endif

}  // namespace

pid_t cloneProgram(const ProgramStart& start) {
#ifdef KVA_SHARED_MEMORY_CHILD
    if (sharedMemoryChildRefused) return 0;
    ChildTask task{&start, 0};
    const pid_t pid = cloneSharingMemory(start.cgroupFd, startProgram, &task);
    if (pid < 0) {
        if (isRefusal(errno)) sharedMemoryChildRefused = true;
        return 0;
    }
    if (task.failure == 0) return pid;
    reap(pid);
    return 0;
#else
    (void)start;
    return 0;
#endif
}

bool canStartIntoCgroup(int cgroupFd) {
#ifdef KVA_SHARED_MEMORY_CHILD
    const pid_t pid = cloneSharingMemory(cgroupFd, exitAtOnce, nullptr);
#else
    const pid_t pid = forkIntoCgroup(cgroupFd);
    if (pid == 0) _exit(0);
#endif
    if (pid < 0) return false;
    return reap(pid) == pid;
}
