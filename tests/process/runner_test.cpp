#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "process/runner.h"
#include "process_test_support.h"
#include "runtime/fd.h"

namespace {

struct Result {
    int code;
    std::string output;
    std::string error;
};

Result runShell(const std::string& script, const std::string& input = "",
                const EnvAdditions& env = {}) {
    Result result{0, "", ""};
    result.code = runProgram("/bin/sh", {"sh", "-c", script}, input, result.output, result.error, env);
    return result;
}

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

class RunProgramTest : public ProcessTest {};

TEST_F(RunProgramTest, EmptyInputIsEndOfFileAtOnce) {
    const Result result = runShell("wc -c");
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.output, "0\n");
    EXPECT_EQ(result.error, "");
}

TEST_F(RunProgramTest, OutputAndErrorAreAppendedToWhatTheCallerHas) {
    std::string output = "before-out:", error = "before-err:";
    EXPECT_EQ(runProgram("/bin/sh", {"sh", "-c", "echo out; echo err >&2"}, "", output, error, {}), 0);
    EXPECT_EQ(output, "before-out:out\n");
    EXPECT_EQ(error, "before-err:err\n");
}

TEST_F(RunProgramTest, ArgumentVectorIsPassedUnchanged) {
    std::string output, error;
    const std::vector<std::string> args{"chosen-name", "-c", "cat /proc/$$/cmdline", "a b", "", "*"};
    EXPECT_EQ(runProgram("/bin/sh", args, "", output, error, {}), 0) << error;
    std::string expected;
    for (const std::string& arg : args) expected += arg + '\0';
    EXPECT_EQ(output, expected);
}

struct StreamCase {
    const char* name;
    std::string script;
    std::string input;
    std::string expectedOutput;
    std::string expectedError;
};

// Several megabytes in every direction at once: a runner that writes all input
// before reading, or drains only one output, deadlocks here.
TEST_F(RunProgramTest, LargeStreamsArriveByteExact) {
    const std::string data = randomBytes(4 << 20, 1);
    const std::string input = randomBytes(3 << 20, 2);
    const StreamCase cases[] = {
        {"echoed to both streams while being fed", "tee /dev/fd/2", data, data, data},
        {"writes megabytes before reading any input",
         "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; cat", input,
         std::string(3000000, '\0') + input, std::string(2000000, '\0')},
        {"NUL bytes in both streams", "printf 'a\\000b\\000'; printf '\\000c' >&2", "",
         std::string("a\0b\0", 4), std::string("\0c", 2)},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = runShell(c.script, c.input);
        EXPECT_EQ(result.code, 0);
        EXPECT_EQ(result.output.size(), c.expectedOutput.size());
        EXPECT_TRUE(result.output == c.expectedOutput);
        EXPECT_EQ(result.error.size(), c.expectedError.size());
        EXPECT_TRUE(result.error == c.expectedError);
    }
}

TEST_F(RunProgramTest, ExitStatusIsDecoded) {
    const struct {
        const char* script;
        int code;
    } cases[] = {
        {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -KILL $$", -1}, {"kill -TERM $$", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(runShell(c.script).code, c.code);
    }
}

TEST_F(RunProgramTest, ExecFailureIsReportedByTheChildOnBothStreams) {
    const TempDir dir;
    const std::string notExecutable = dir.path() + "/not-executable";
    writeExecutable(notExecutable, "#!/bin/sh\necho ran\n");
    ASSERT_EQ(chmod(notExecutable.c_str(), 0600), 0);
    const struct {
        std::string path;
        int errnoValue;
    } cases[] = {{dir.path() + "/missing", ENOENT}, {notExecutable, EACCES}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string output, error;
        EXPECT_EQ(runProgram(c.path, {c.path}, "ignored input", output, error, {}), 1);
        const std::string reason = strerror(c.errnoValue);
        EXPECT_EQ(output, "forkExecvPipes: execv() failed: " + reason + "\n\nSystem error " +
                              std::to_string(c.errnoValue) + ": " + reason + "\n");
        EXPECT_EQ(error, output);
    }
}

TEST_F(RunProgramTest, InvalidVariableNameStopsTheChildBeforeTheProgram) {
    const EnvAdditions cases[] = {
        {{"", "value"}},
        {{"A=B", "value"}},
        {{"KVA_FINE", "1"}, {"KVA=BROKEN", "2"}},
    };
    for (const EnvAdditions& env : cases) {
        SCOPED_TRACE(env.rbegin()->first);
        const Result result = runShell("echo ran", "", env);
        EXPECT_EQ(result.code, 1);
        const std::string expected = std::string("forkExecvPipes: setenv() falied\nSystem error ") +
                                     std::to_string(EINVAL) + ": " + strerror(EINVAL) + "\n";
        EXPECT_EQ(result.output, expected);
        EXPECT_EQ(result.error, expected);
    }
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
}

TEST_F(RunProgramTest, VariablesAreAddedInNameOrderOverTheInheritedEnvironment) {
    ASSERT_EQ(setenv("KVA_TEST_INHERITED", "from-agent", 1), 0);
    ASSERT_EQ(setenv("KVA_TEST_OVERRIDDEN", "old", 1), 0);
    std::string output, error;
    const EnvAdditions env{{"KVA_TEST_Z", "last"}, {"KVA_TEST_A", ""}, {"KVA_TEST_M", "x=y"},
                           {"KVA_TEST_OVERRIDDEN", "new"}};
    // No slash: found through PATH, like any execvp lookup.
    const int code = runProgram("env", {"env"}, "", output, error, env);
    unsetenv("KVA_TEST_INHERITED");
    unsetenv("KVA_TEST_OVERRIDDEN");
    ASSERT_EQ(code, 0) << error;

    std::vector<std::string> ours;
    for (const std::string& line : lines(output)) {
        if (line.rfind("KVA_TEST_", 0) == 0) ours.push_back(line);
    }
    // setenv appends new names at the end of the environment, in call order.
    const std::vector<std::string> expected{"KVA_TEST_INHERITED=from-agent", "KVA_TEST_OVERRIDDEN=new",
                                            "KVA_TEST_A=", "KVA_TEST_M=x=y", "KVA_TEST_Z=last"};
    EXPECT_EQ(ours, expected);
}

TEST_F(RunProgramTest, ProgramWithoutSlashIsSearchedInTheChildsPath) {
    const TempDir dir;
    writeExecutable(dir.path() + "/kva-path-probe", "#!/bin/sh\necho found\n");
    std::string output, error;
    EXPECT_EQ(runProgram("kva-path-probe", {"kva-path-probe"}, "", output, error,
                         {{"PATH", dir.path()}}),
              0)
        << error;
    EXPECT_EQ(output, "found\n");
}

// Programs are started the way execvp starts them, whichever way the child
// is created: a name without a slash is searched in PATH, and a script
// without an interpreter line runs under the shell.
TEST_F(RunProgramTest, ProgramsStartAsExecvpStartsThem) {
    const TempDir dir;
    writeExecutable(dir.path() + "/no-interpreter-line", "echo shell ran \"$1\"\n");
    const struct {
        std::string path;
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {"sh", {"sh", "-c", "echo searched"}, "searched\n"},
        {dir.path() + "/no-interpreter-line", {"probe", "arg"}, "shell ran arg\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string output, error;
        EXPECT_EQ(runProgram(c.path, c.args, "", output, error, {{"KVA_PROBE", "1"}}), 0) << error;
        EXPECT_EQ(output, c.output);
    }
}

// The child gives up on its input while most of it is unwritten.
TEST_F(RunProgramTest, ChildIgnoringLargeInputYieldsBrokenPipeAndOneLogLine) {
    const std::string logPath = testAgentRoot() + "/logs/agent.log";
    const std::string logBefore = readWholeFile(logPath);
    std::string output = "kept", error = "earlier\n";
    const int code =
        runProgram("/bin/sh", {"sh", "-c", "exit 0"}, std::string(4 << 20, 'x'), output, error, {});

    EXPECT_EQ(code, EPIPE);
    EXPECT_EQ(error, fatalText(EPIPE, "earlier\n"));
    EXPECT_EQ(output, "kept");
    const std::string logged = readWholeFile(logPath).substr(logBefore.size());
    EXPECT_NE(logged.find("[ERROR]: A fatal error with code 32 has occured. The error message is: " +
                          std::string(strerror(EPIPE)) + "\n"),
              std::string::npos)
        << logged;
    EXPECT_EQ(lines(logged).size(), 1u) << logged;
}

size_t pipeCapacity() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const FileDescriptor readEnd(fds[0]), writeEnd(fds[1]);
    const int size = fcntl(writeEnd.get(), F_GETPIPE_SZ);
    if (size <= 0) throw std::runtime_error("F_GETPIPE_SZ failed");
    return static_cast<size_t>(size);
}

// The utility exits without reading. Whether it does so before or after the
// runner got to write must not matter for an input the pipe can hold: the
// answer is the utility's own, on an idle machine as on a busy one. Both ways
// of starting a child are covered: a PATH of the command's own makes the
// runner fork.
TEST_F(RunProgramTest, InputThatFitsThePipeNeverTurnsIntoABrokenPipe) {
    const size_t capacity = pipeCapacity();
    const struct {
        const char* name;
        size_t size;
        EnvAdditions env;
    } cases[] = {
        {"1 KiB, spawned", 1024, {}},
        {"one pipe capacity, spawned", capacity, {}},
        {"1 KiB, forked", 1024, {{"PATH", "/usr/bin:/bin"}}},
        {"one pipe capacity, forked", capacity, {{"PATH", "/usr/bin:/bin"}}},
    };
    // Before the input was put in the pipe ahead of the child, a few runs
    // of 50 were enough to see a broken pipe even on an idle machine.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input(c.size, 'i');
        for (int run = 0; run < 50; ++run) {
            std::string output, error;
            const int code = runProgram("sh", {"sh", "-c", "echo gone; exit 3"}, input, output, error, c.env);
            ASSERT_EQ(code, 3) << "run " << run << ": " << error;
            ASSERT_EQ(output, "gone\n") << "run " << run;
            ASSERT_EQ(error, "") << "run " << run;
        }
    }
}

// The utility writes its output and exits without reading an input larger
// than the pipe. The broken pipe must not cost any of what it wrote, however
// its exit and the runner's next write fall: every run gives the same answer.
TEST_F(RunProgramTest, BrokenPipeKeepsEverythingTheUtilityWrote) {
    const std::string input(4 << 20, 'i');
    const struct {
        const char* name;
        const char* script;
        std::string output;
        std::string error;
    } cases[] = {
        {"a line on each stream", "echo gone; echo err >&2; exit 0", "gone\n", "err\n"},
        {"more than a pipe holds", "head -c 300000 /dev/zero | tr '\\000' o", std::string(300000, 'o'), ""},
        {"written after closing the input", "exec <&-; head -c 100000 /dev/zero | tr '\\000' o",
         std::string(100000, 'o'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int run = 0; run < 30; ++run) {
            std::string output, error;
            const int code = runProgram("/bin/sh", {"sh", "-c", c.script}, input, output, error, {});
            ASSERT_EQ(code, EPIPE) << "run " << run << ": " << error;
            ASSERT_TRUE(output == c.output) << "run " << run << ": " << output.size() << " bytes of output";
            ASSERT_EQ(error, fatalText(EPIPE, c.error)) << "run " << run;
        }
    }
}

TEST_F(RunProgramTest, WaitsForABackgroundProcessHoldingTheOutput) {
    const Result result = runShell("(sleep 0.3; echo late) & echo early");
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.output, "early\nlate\n");
}

// Lists the shell's own open descriptors above 2 by lstat alone, which opens
// nothing.
const char* const kDescriptorProbe =
    "fd=3; while [ $fd -lt 1024 ]; do [ -L /proc/$$/fd/$fd ] && echo $fd; fd=$((fd + 1)); done; true";

TEST_F(RunProgramTest, ChildSeesNoDescriptorAbove2) {
    // Inheritable on purpose: only the runner keeps them from the child.
    FileDescriptor low(open("/dev/null", O_RDONLY));
    ASSERT_TRUE(low.valid());
    FileDescriptor high(fcntl(low.get(), F_DUPFD, 700));
    ASSERT_TRUE(high.valid());

    const struct {
        std::string prefix;
        std::string expected;
    } cases[] = {{"", ""}, {"exec 7</dev/null; ", "7\n"}};  // the probe does see open ones
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        const Result result = runShell(c.prefix + kDescriptorProbe);
        EXPECT_EQ(result.code, 0) << result.error;
        EXPECT_EQ(result.output, c.expected);
    }
}

TEST_F(RunProgramTest, ChildStartsWithDefaultSigpipe) {
    const unsigned long long sigpipeBit = 1ULL << (SIGPIPE - 1);
    auto ignoredMask = [](const std::string& status) {
        for (const std::string& line : lines(status)) {
            if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
        }
        ADD_FAILURE() << "no SigIgn line in " << status;
        return 0ULL;
    };
    ASSERT_NE(ignoredMask(readWholeFile("/proc/self/status")) & sigpipeBit, 0u)
        << "the test process must ignore SIGPIPE like the agent";

    std::string output, error;
    ASSERT_EQ(runProgram("/bin/cat", {"cat", "/proc/self/status"}, "", output, error, {}), 0);
    EXPECT_EQ(ignoredMask(output) & sigpipeBit, 0u);
}

// Runs body in a forked child, for changes that must not touch the test
// process, and returns the text that body produced there.
std::string inForkedChild(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    FileDescriptor readEnd(fds[0]), writeEnd(fds[1]);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        readEnd.reset();
        std::string text;
        try {
            text = body();
        } catch (const std::exception& e) {
            text = std::string("exception: ") + e.what();
        }
        const ssize_t written = write(writeEnd.get(), text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    writeEnd.reset();
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = retryOnEintr([&] { return read(readEnd.get(), buffer, sizeof buffer); })) > 0;) {
        report.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    if (retryOnEintr([&] { return waitpid(child, &status, 0); }) != child) {
        throw std::runtime_error("waitpid failed");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("forked child failed: " + report);
    }
    return report;
}

// Only `spare` descriptors are free when runProgram starts; reports
// "<code>\n<free descriptors afterwards>\n<error>".
std::string runOutOfDescriptors(int spare) {
    const rlimit limit{64, 64};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("setrlimit failed");
    std::vector<FileDescriptor> fillers;
    for (int fd; (fd = dup(STDIN_FILENO)) >= 0;) fillers.emplace_back(fd);
    fillers.resize(fillers.size() - static_cast<size_t>(spare));

    std::string output, error;
    const int code = runProgram("/bin/true", {"true"}, "", output, error, {});

    std::vector<FileDescriptor> probe;
    for (int fd; (fd = dup(STDIN_FILENO)) >= 0;) probe.emplace_back(fd);
    return std::to_string(code) + "\n" + std::to_string(probe.size()) + "\n" + error;
}

TEST_F(RunProgramTest, RunningOutOfDescriptorsFailsTheCommandNotTheAgent) {
    // 0, 2 and 4 spare descriptors: the first, second or third pipe fails.
    for (int spare : {0, 2, 4}) {
        SCOPED_TRACE(spare);
        const std::string report = inForkedChild([spare] { return runOutOfDescriptors(spare); });
        const std::string expected = std::to_string(EMFILE) + "\n" + std::to_string(spare) + "\n" +
                                     fatalText(EMFILE, "");
        EXPECT_EQ(report, expected) << "code, free descriptors after the call (pipes of the failed "
                                       "call must not leak), error text";
    }
}

// A child that failed before exec would flush every stdio buffer it
// inherited into what are by then its pipes, were it to end through exit().
TEST_F(RunProgramTest, PendingStdoutOfTheCallerDoesNotLeakIntoTheChildsOutput) {
    const std::string output = inForkedChild([] {
        const TempDir dir;
        const std::string path = dir.path() + "/stdout";
        FileDescriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        if (!file.valid() || dup2(file.get(), STDOUT_FILENO) < 0) throw std::runtime_error("no stdout");
        if (setvbuf(stdout, nullptr, _IOFBF, 1 << 16) != 0) throw std::runtime_error("setvbuf failed");
        printf("pending caller output");
        std::string out, err;
        runProgram(dir.path() + "/missing", {"missing"}, "", out, err, {});
        return out;
    });
    EXPECT_EQ(output.rfind("forkExecvPipes: execv() failed: ", 0), 0u) << output;
    EXPECT_EQ(output.find("pending caller output"), std::string::npos) << output;
}

// The agent's at-exit handlers (static destructors among them) belong to the
// agent: a child that fails before exec must not run them.
std::string exitHandlerMarker;
void markExitHandlerRun() {
    FileDescriptor marker(open(exitHandlerMarker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
}

TEST_F(RunProgramTest, ChildFailingBeforeExecRunsNoExitHandlerOfTheAgent) {
    const TempDir dir;
    exitHandlerMarker = dir.path() + "/exit-handler-ran";
    const std::string output = inForkedChild([&] {
        if (atexit(markExitHandlerRun) != 0) throw std::runtime_error("atexit failed");
        std::string out, err;
        runProgram(dir.path() + "/missing", {"missing"}, "", out, err, {});
        runProgram("/bin/true", {"true"}, "", out, err, {{"A=B", "x"}});
        const bool ran = access(exitHandlerMarker.c_str(), F_OK) == 0;
        return std::string(ran ? "ran" : "not run");
    });
    EXPECT_EQ(output, "not run");
}

}  // namespace
