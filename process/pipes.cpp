#include "process/pipes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <features.h>
#include <poll.h>
#include <string_view>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "process/cgroup.h"
#include "process/child_group.h"
#include "process/clone_child.h"
#include "process/oom_score.h"
#include "runtime/errors.h"
#include "runtime/fd.h"
#include "runtime/heartbeat.h"

namespace {

// One default pipe buffer: a full pipe is drained with one read.
constexpr size_t kReadChunk = 64 * 1024;
// Reads from one pipe before the loop looks at the others and at the clock
// again: a writer as fast as the reader would otherwise hold it for good.
constexpr size_t kReadsPerTurn = 16;
// The most a json-c string holds.
constexpr size_t kStringLimit = INT_MAX;

struct Pipe {
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
};

// Close-on-exec keeps every pipe out of programs started later; the child's
// own ends survive its exec only because dup2 places them on 0-2.
Pipe openPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throwSystemError("forkExecvGetOutErr: pipe() failed", errno);
    return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

void makeNonBlocking(const FileDescriptor& fd) {
    if (fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) {
        throwSystemError("forkExecvGetOutErr: fcntl(O_NONBLOCK) failed", errno);
    }
}

// The child reads input and writes output and error; only the parent's ends
// are non-blocking, the child's stay as programs expect them.
struct ChildPipes {
    Pipe input;
    Pipe output;
    Pipe error;
};

// A program that writes a lot fills a default pipe (64 KiB) sixteen times per
// MiB, and each time both processes are woken; a larger pipe moves a MiB per
// wake-up. Only a speed-up: where the system refuses (EPERM: the account's
// pipe memory is used up), the default size does as well.
void enlargePipe(const Pipe& pipe) {
    constexpr int kLargePipe = 1024 * 1024;
    if (fcntl(pipe.readEnd.get(), F_SETPIPE_SZ, kLargePipe) < 0 && errno != EPERM) {
        throwSystemError("forkExecvGetOutErr: fcntl(F_SETPIPE_SZ) failed", errno);
    }
}

ChildPipes openChildPipes() {
    ChildPipes pipes{openPipe(), openPipe(), openPipe()};
    makeNonBlocking(pipes.input.writeEnd);
    makeNonBlocking(pipes.output.readEnd);
    makeNonBlocking(pipes.error.readEnd);
    enlargePipe(pipes.output);
    return pipes;
}

// The parent's ends; each one is closed once its stream is finished.
struct ParentEnds {
    FileDescriptor input;
    FileDescriptor output;
    FileDescriptor error;

    bool anyOpen() const { return input.valid() || output.valid() || error.valid(); }
    void closeAll() {
        input.reset();
        output.reset();
        error.reset();
    }
};

struct Readiness {
    bool input = false;
    bool output = false;
    bool error = false;
    bool stop = false;
};

// Waits until an end or the stop descriptor is ready or the group's nearest
// deadline comes; without limits, that is a plain wait for the pipes.
Readiness waitForReadiness(const ParentEnds& ends, const ChildGroup& group) {
    pollfd watched[4];
    nfds_t count = 0;
    auto watch = [&](int fd, short events) {
        if (fd >= 0) watched[count++] = pollfd{fd, events, 0};
    };
    watch(ends.input.get(), POLLOUT);
    watch(ends.output.get(), POLLIN);
    watch(ends.error.get(), POLLIN);
    watch(group.watchedStopFd(), POLLIN);

    Readiness ready;
    if (pollWithHeartbeat(watched, count, group.pollTimeout()) < 0) {
        if (errno != EINTR) throwSystemError("forkExecvGetOutErr: poll() failed", errno);
        return ready;  // the caller looks at its deadlines and asks again
    }

    // Errors and hang-ups count as ready too: the read or write that follows
    // sees end of file or the error itself.
    for (nfds_t i = 0; i < count; ++i) {
        if (watched[i].revents == 0) continue;
        if (watched[i].fd == ends.input.get()) ready.input = true;
        if (watched[i].fd == ends.output.get()) ready.output = true;
        if (watched[i].fd == ends.error.get()) ready.error = true;
        if (watched[i].fd == group.watchedStopFd()) ready.stop = true;
    }
    return ready;
}

// What a run may collect: each stream at most a JSON string's worth, and both
// together at most maxOutput when it is set. Once a chunk does not fit,
// nothing more is taken: the run is over, and only its pipes are drained.
class OutputBudget {
public:
    explicit OutputBudget(size_t maxOutput) : room_(maxOutput > 0 ? maxOutput : SIZE_MAX) {}

    // How much of size bytes fits, for a stream that took `taken` so far.
    size_t admit(size_t& taken, size_t size) {
        if (exceeded_) return 0;
        const size_t admitted = std::min({size, kStringLimit - taken, room_});
        exceeded_ = admitted < size;
        taken += admitted;
        room_ -= admitted;
        return admitted;
    }

    bool exceeded() const { return exceeded_; }

private:
    size_t room_;
    bool exceeded_ = false;
};

// The caller's callback for one stream, behind the run's budget.
struct StreamSink {
    ReadCallback callback;
    void* context;
    OutputBudget* budget;
    size_t taken = 0;
};

void passWithinBudget(const char* data, ssize_t size, void* sinkContext) {
    StreamSink& sink = *static_cast<StreamSink*>(sinkContext);
    const size_t admitted = sink.budget->admit(sink.taken, static_cast<size_t>(size));
    if (admitted > 0 && sink.callback != nullptr) {
        sink.callback(data, static_cast<ssize_t>(admitted), sink.context);
    }
}

// Reads at most maxReads chunks. true: the pipe is still open; false: end of file.
bool readChunks(int fd, ReadCallback callback, void* context, size_t maxReads) {
    char buffer[kReadChunk];
    for (size_t reads = 0; reads < maxReads;) {
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count > 0) {
            if (callback != nullptr) callback(buffer, count, context);
            ++reads;
            continue;
        }
        if (count == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        throwSystemError("readToCallback failed", errno);
    }
    return true;
}

// Writes text from offset on as far as fd accepts, advancing offset. The
// input is never shifted while it is fed: erasing the written front of a
// large input after every pipe-full would copy it over and over. false when
// the reader has closed its end (EPIPE).
bool writePending(int fd, std::string_view text, size_t& offset) {
    while (offset < text.size()) {
        const ssize_t count = write(fd, text.data() + offset, text.size() - offset);
        if (count >= 0) {
            offset += static_cast<size_t>(count);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        if (errno == EPIPE) return false;
        throwSystemError("writeToString failed", errno);
    }
    return true;
}

// Feeding and draining happen in one loop so that a child that fills its
// output pipe before reading all its input cannot block us, nor we it. The
// loop ends when every holder of the output pipes (background grandchildren
// included) has closed them, not when the child exits; an ended group has
// them closed by its signals, and one that will not is given up. A child that
// stops reading only ends the feeding: what it wrote before, and writes
// after, is still read to its end, so the answer does not depend on which
// pipe the loop happened to look at first. Returns false when the input met
// a closed reader.
bool transferUntilClosed(ParentEnds& ends, std::string_view input, size_t& written,
                         StreamSink& output, StreamSink& error, ChildGroup& group) {
    bool inputTaken = true;
    while (ends.anyOpen() && !group.abandoned()) {
        const Readiness ready = waitForReadiness(ends, group);
        if (ready.stop) group.noticeStop();
        group.applyDeadlines();
        // The rest of an ended program's input is moot, and writing it
        // would only fail.
        if (group.ended()) ends.input.reset();
        if (ready.input && ends.input.valid()) {
            inputTaken = writePending(ends.input.get(), input, written);
            if (!inputTaken || written == input.size()) ends.input.reset();
        }
        if (ready.output && !readChunks(ends.output.get(), passWithinBudget, &output, kReadsPerTurn)) {
            ends.output.reset();
        }
        if (ready.error && !readChunks(ends.error.get(), passWithinBudget, &error, kReadsPerTurn)) {
            ends.error.reset();
        }
        if (output.budget->exceeded()) group.end(EMSGSIZE);  // one budget for both streams
    }
    return inputTaken;
}

int closeDescriptorsFrom3() {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    return close_range(3, ~0U, 0);
#else
    return static_cast<int>(syscall(SYS_close_range, 3U, ~0U, 0U));
#endif
}

// Nothing of the agent's (its FastCGI connection and socket, the log) may
// reach the program.
void closeInheritedDescriptors() {
    if (closeDescriptorsFrom3() == 0) return;
    if (errno != ENOSYS) {
        printSystemError(0, "forkExecvPipes: close_range() failed");
        _exit(1);
    }
    const int limit = getdtablesize();
    for (int fd = 3; fd < limit; ++fd) close(fd);
}

// Runs between fork and exec, so it never throws: every failure is reported
// on the pipes through printSystemError and ends the child with status 1.
// The child leaves through _exit, never exit: exit would run the agent's
// at-exit handlers and static destructors and flush copies of its stdio
// buffers from inside the child.
[[noreturn]] void execInChild(int inFd, int outFd, int errFd, const std::string& path,
                              char* const argv[], const EnvAdditions& env, int directoryFd,
                              int agentOomScore) {
    // The agent ignores SIGPIPE for its own writes, and an ignored signal
    // stays ignored across exec; programs expect the default.
    if (signal(SIGPIPE, SIG_DFL) == SIG_ERR) {
        printSystemError(0, "forkExecvPipes: signal() failed");
        _exit(1);
    }
    dup2Custom(inFd, STDIN_FILENO);
    dup2Custom(outFd, STDOUT_FILENO);
    dup2Custom(errFd, STDERR_FILENO);
    // Before the descriptors above 2 are closed: the directory is one of them.
    if (directoryFd >= 0 && fchdir(directoryFd) != 0) {
        printSystemError(0, "forkExecvPipes: fchdir() failed");
        _exit(1);
    }
    // Raising a shielded score to 0 is always allowed; lowering a raised one
    // may not be, and then the program keeps the agent's, which shields it
    // no more than the agent.
    if (agentOomScore < 0 && !resetChildOomScore()) {
        printSystemError(0, "forkExecvPipes: oom_score_adj failed");
        _exit(1);
    }
    if (agentOomScore > 0) (void)resetChildOomScore();
    // A group of its own, so that ending the run reaches whatever the
    // program starts in the background.
    if (setpgid(0, 0) != 0) {
        printSystemError(0, "forkExecvPipes: setpgid() failed");
        _exit(1);
    }
    closeInheritedDescriptors();
    for (const auto& [name, value] : env) {
        if (setenv(name.c_str(), value.c_str(), 1) != 0) {
            printSystemError(0, "forkExecvPipes: setenv() falied");
            _exit(1);
        }
    }
    execvp(path.c_str(), argv);
    const int execErrno = errno;
    const char* reason = strerror(execErrno);
    errno = execErrno;
    printSystemError(0, "forkExecvPipes: execv() failed: %s\n", reason);
    _exit(1);
}

// The environment a child gets once setenv has run for every addition, in
// name order: an existing variable is replaced in place, a new one appended.
std::vector<std::string> environmentWith(const EnvAdditions& env) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    for (const auto& [name, value] : env) {
        const std::string prefix = name + "=";
        auto existing = std::find_if(entries.begin(), entries.end(), [&](const std::string& entry) {
            return entry.compare(0, prefix.size(), prefix) == 0;
        });
        if (existing != entries.end()) {
            *existing = prefix + value;
        } else {
            entries.push_back(prefix + value);
        }
    }
    return entries;
}

// The environment as one block of "name=value" texts for execve, owned for
// the length of one start.
class EnvironmentBlock {
public:
    explicit EnvironmentBlock(const EnvAdditions& env) : entries_(environmentWith(env)) {
        pointers_.reserve(entries_.size() + 1);
        for (std::string& entry : entries_) pointers_.push_back(entry.data());
        pointers_.push_back(nullptr);
    }
    char* const* data() const { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

// The spawn path reproduces the forked child exactly only where the forked
// child would reach its exec with the same search path: no name setenv would
// refuse, no PATH of the command's own for a program without a slash, and
// pipe ends above the standard descriptors.
bool spawnMatchesForkedChild(int inFd, int outFd, int errFd, const std::string& path,
                             const EnvAdditions& env) {
    if (inFd <= STDERR_FILENO || outFd <= STDERR_FILENO || errFd <= STDERR_FILENO) return false;
    for (const auto& [name, value] : env) {
        if (name.empty() || name.find('=') != std::string::npos) return false;
    }
    return path.find('/') != std::string::npos || env.count("PATH") == 0;
}

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    bool ready;
    SpawnActions() : ready(posix_spawn_file_actions_init(&actions) == 0) {}
    ~SpawnActions() {
        if (ready) posix_spawn_file_actions_destroy(&actions);
    }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    bool ready;
    SpawnAttributes() : ready(posix_spawnattr_init(&attributes) == 0) {}
    ~SpawnAttributes() {
        if (ready) posix_spawnattr_destroy(&attributes);
    }
};

bool describeChild(SpawnActions& actions, SpawnAttributes& attributes, int inFd, int outFd, int errFd,
                   int directoryFd) {
    if (!actions.ready || !attributes.ready) return false;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    return posix_spawn_file_actions_adddup2(&actions.actions, inFd, STDIN_FILENO) == 0 &&
           posix_spawn_file_actions_adddup2(&actions.actions, outFd, STDOUT_FILENO) == 0 &&
           posix_spawn_file_actions_adddup2(&actions.actions, errFd, STDERR_FILENO) == 0 &&
           // Before the descriptors above 2 are closed: the directory is one of them.
           (directoryFd < 0 || posix_spawn_file_actions_addfchdir_np(&actions.actions, directoryFd) == 0) &&
           posix_spawn_file_actions_addclosefrom_np(&actions.actions, STDERR_FILENO + 1) == 0 &&
           posix_spawnattr_setsigdefault(&attributes.attributes, &defaults) == 0 &&
           posix_spawnattr_setpgroup(&attributes.attributes, 0) == 0 &&
           posix_spawnattr_setflags(&attributes.attributes,
                                    POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP) == 0;
}

// Starts the child without copying the agent's address space (posix_spawn
// shares it until the exec), which is most of the cost of a short command.
// Returns 0 whenever the forked child must do the work instead: on any
// failure, so that a program that cannot be executed is reported by that
// child on its pipes, exactly as always.
pid_t spawnChild(int inFd, int outFd, int errFd, const std::string& path, char* const argv[],
                 const EnvAdditions& env, int directoryFd) {
    if (!spawnMatchesForkedChild(inFd, outFd, errFd, path, env)) return 0;
    SpawnActions actions;
    SpawnAttributes attributes;
    if (!describeChild(actions, attributes, inFd, outFd, errFd, directoryFd)) return 0;
    const EnvironmentBlock environment(env);
    const UtilityOomScoreForSpawn oomScore;
    if (!oomScore.ready()) return 0;
    pid_t pid = 0;
    if (posix_spawnp(&pid, path.c_str(), &actions.actions, &attributes.attributes, argv, environment.data()) != 0) {
        return 0;
    }
    return pid;
}

// The agent's own child, started with one call and no search; 0 when the
// forked child must do the work (see spawnChild).
pid_t cloneChild(int inFd, int outFd, int errFd, const std::string& path, char* const argv[],
                 const EnvAdditions& env, int directoryFd, int cgroupFd) {
    if (!spawnMatchesForkedChild(inFd, outFd, errFd, path, env) || path.find('/') == std::string::npos) return 0;
    const EnvironmentBlock environment(env);
    ProgramStart start;
    start.inFd = inFd;
    start.outFd = outFd;
    start.errFd = errFd;
    start.directoryFd = directoryFd;
    start.path = path.c_str();
    start.argv = argv;
    start.envp = environment.data();
    start.agentOomScore = ownOomScoreAdjust();
    start.resetBrokenPipe = true;
    start.cgroupFd = cgroupFd;
    return cloneProgram(start);
}

std::int64_t monotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

long long microsecondsOf(const timeval& time) {
    return static_cast<long long>(time.tv_sec) * 1000000 + time.tv_usec;
}

void noteUsage(const ChildGroup& group, const CommandCgroup& cgroup, std::int64_t started, RunUsage* usage) {
    if (usage == nullptr) return;
    const rusage& used = group.usage();
    usage->durationUsec = monotonicMicroseconds() - started;
    usage->cpuUsec = microsecondsOf(used.ru_utime) + microsecondsOf(used.ru_stime);
    usage->maxRssKib = used.ru_maxrss;
    cgroup.addUsageTo(*usage);
}

using Sinks = std::pair<const OutputSink*, std::string*>;

void passToOutput(const char* data, ssize_t size, void* context) {
    (*static_cast<Sinks*>(context)->first)(data, static_cast<size_t>(size));
}

void appendToError(const char* data, ssize_t size, void* context) {
    static_cast<Sinks*>(context)->second->append(data, static_cast<size_t>(size));
}

// The input is only read from, never copied: it may be hundreds of MiB that
// the caller holds already. written counts what reached the pipe.
int runWithPipes(std::string_view input, size_t& written, ReadCallback onOutput, ReadCallback onError,
                 const std::string& path, char* const argv[], const EnvAdditions& env, void* context,
                 const RunLimits& limits, int directoryFd, RunUsage* usage = nullptr) {
    const std::int64_t started = monotonicMicroseconds();
    const CommandCgroup cgroup = CommandCgroup::make();
    ChildPipes pipes = openChildPipes();
    // Whatever the pipe holds is in it before the child exists: a program
    // that exits without reading cannot make an input that fits fail,
    // however the two processes are scheduled.
    writePending(pipes.input.writeEnd.get(), input, written);
    if (written == input.size()) pipes.input.writeEnd.reset();

    const pid_t pid = forkExecvPipes(pipes.input.readEnd.get(), pipes.output.writeEnd.get(),
                                     pipes.error.writeEnd.get(), path, argv, env, directoryFd,
                                     cgroup.directoryFd());
    pipes.input.readEnd.reset();
    pipes.output.writeEnd.reset();
    pipes.error.writeEnd.reset();

    ParentEnds ends{std::move(pipes.input.writeEnd), std::move(pipes.output.readEnd),
                    std::move(pipes.error.readEnd)};
    ChildGroup group(pid, limits, cgroup);
    OutputBudget budget(limits.maxOutput);
    StreamSink output{onOutput, context, &budget};
    StreamSink error{onError, context, &budget};
    bool inputTaken = true;
    try {
        inputTaken = transferUntilClosed(ends, input, written, output, error, group);
    } catch (...) {
        // Closing first lets a child blocked on one of its pipes finish, so
        // that it can be reaped and no child outlives the call.
        ends.closeAll();
        group.reap();
        noteUsage(group, cgroup, started, usage);
        throw;
    }
    ends.closeAll();
    const int status = group.reap();
    noteUsage(group, cgroup, started, usage);
    // The broken pipe came first: a program that stopped reading and then
    // outlived a limit is reported as it always was, by EPIPE.
    if (!inputTaken) throwSystemError("writeToString failed", EPIPE);
    if (group.ended()) throwSystemError("forkExecvGetOutErr: the run was ended", group.reason());
    return status;
}

}  // namespace

int forkExecvToStrings(std::string_view input, std::string& output, std::string& error,
                       const std::string& path, char* const argv[], const EnvAdditions& env,
                       const RunLimits& limits, int directoryFd, RunUsage* usage) {
    const OutputSink append = [&output](const char* data, size_t size) { output.append(data, size); };
    return forkExecvToSink(input, append, error, path, argv, env, limits, directoryFd, usage);
}

int forkExecvToSink(std::string_view input, const OutputSink& onOutput, std::string& error,
                    const std::string& path, char* const argv[], const EnvAdditions& env,
                    const RunLimits& limits, int directoryFd, RunUsage* usage) {
    Sinks sinks(&onOutput, &error);
    size_t written = 0;
    return runWithPipes(input, written, passToOutput, appendToError, path, argv, env, &sinks, limits, directoryFd,
                        usage);
}

int forkExecvGetOutErr(std::string& input, ReadCallback onOutput, ReadCallback onError,
                       const std::string& path, char* const argv[], const EnvAdditions& env,
                       void* context, const RunLimits& limits, int directoryFd) {
    size_t written = 0;
    // What was written is consumed, also when the run ends in an error.
    struct ConsumeWritten {
        std::string& input;
        size_t& written;
        ~ConsumeWritten() { input.erase(0, written); }
    } consume{input, written};
    return runWithPipes(input, written, onOutput, onError, path, argv, env, context, limits, directoryFd);
}

pid_t forkExecvPipes(int inFd, int outFd, int errFd, const std::string& path, char* const argv[],
                     const EnvAdditions& env, int directoryFd, int cgroupFd) {
    // Both return once the child has made its group and exec'd. posix_spawn
    // is for where the agent's own child cannot be had; it cannot start a
    // child in a cgroup.
    const pid_t cloned = cloneChild(inFd, outFd, errFd, path, argv, env, directoryFd, cgroupFd);
    if (cloned > 0) return cloned;
    if (cgroupFd < 0) {
        const pid_t spawned = spawnChild(inFd, outFd, errFd, path, argv, env, directoryFd);
        if (spawned > 0) return spawned;
    }
    // Output still buffered here would be written a second time, into the
    // pipes, by a child that ends through stdio before its exec.
    fflush(nullptr);
    const int agentOomScore = ownOomScoreAdjust();
    const pid_t pid = cgroupFd >= 0 ? forkIntoCgroup(cgroupFd) : fork();
    if (pid < 0) throwSystemError("forkExecvPipes: fork() failed", errno);
    if (pid == 0) execInChild(inFd, outFd, errFd, path, argv, env, directoryFd, agentOomScore);
    // The child makes its group too, but maybe only after a signal to the
    // group was sent; whichever call comes second fails harmlessly.
    setpgid(pid, pid);
    return pid;
}

bool readToCallback(int fd, ReadCallback callback, void* context) {
    return readChunks(fd, callback, context, SIZE_MAX);
}

void writeToString(int fd, std::string& text) {
    size_t written = 0;
    bool taken = true;
    try {
        taken = writePending(fd, text, written);
    } catch (...) {
        text.erase(0, written);
        throw;
    }
    text.erase(0, written);
    if (!taken) throwSystemError("writeToString failed", EPIPE);
}

int dup2Custom(int fd, int target) {
    if (fd == target) {
        // dup2 would have cleared close-on-exec on the target; a descriptor
        // already in place must lose it too, or the program would not see it.
        return fcntl(fd, F_SETFD, 0) == 0 ? fd : -1;
    }
    const int result = retryOnEintr([&] { return dup2(fd, target); });
    close(fd);
    return result;
}
