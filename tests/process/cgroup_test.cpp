// Commands in cgroups of their own: the readers of the kernel's files from
// tables, and, where this machine lets the test make a cgroup v2 of its own,
// the live behaviour in a child process arranged as the agent arranges its
// subtree.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "process/cgroup.h"
#include "process/runner.h"
#include "process_test_support.h"
#include "runtime/fd.h"

namespace {

using std::nullopt;

TEST(CgroupFiles, TheUnifiedPathComesFromTheZeroLine) {
    struct Row {
        const char* text;
        std::optional<std::string> path;
    } rows[] = {
        {"0::/system.slice/kva-agent.service\n", "/system.slice/kva-agent.service"},
        {"0::/\n", "/"},
        {"12:pids:/\n1:name=systemd:/user.slice\n0::/user.slice/a b\n", "/user.slice/a b"},
        {"0::/x", "/x"},  // no line feed at the end
        {"4:memory:/x\n1:name=systemd:/\n", nullopt},  // cgroup v1 only
        {"10::/x\n", nullopt},
        {"0::\n", nullopt},
        {"0::x\n", nullopt},
        {"", nullopt},
        {"\n\n", nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(cgroupfile::unifiedPath(row.text), row.path) << row.text;
}

TEST(CgroupFiles, TheMountPointIsThatOfACgroup2MountedFromItsRoot) {
    const std::string v1 = "35 25 0:30 / /sys/fs/cgroup/memory rw,relatime shared:13 - cgroup cgroup rw,memory\n";
    const std::string v2 = "36 25 0:31 / /sys/fs/cgroup/unified rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
    struct Row {
        std::string text;
        std::optional<std::string> mountPoint;
    } rows[] = {
        {v1 + v2, "/sys/fs/cgroup/unified"},
        {"30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "/sys/fs/cgroup"},
        // No optional fields, and a path with the kernel's escapes.
        {"30 1 0:26 / /mnt/c\\040g\\134x rw - cgroup2 none rw\n", "/mnt/c g\\x"},
        // A bind mount of a part of the hierarchy is no place to start from.
        {"30 1 0:26 /sub /mnt/sub rw - cgroup2 cgroup2 rw\n", nullopt},
        {v1, nullopt},
        {"30 1 0:26 / /sys/fs/cgroup rw cgroup2\n", nullopt},  // no separator
        {"30 1 0:26 / /x rw -\n", nullopt},                    // nothing after it
        {"- cgroup2\n", nullopt},
        {"", nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(cgroupfile::unifiedMountPoint(row.text), row.mountPoint) << row.text;
}

TEST(CgroupFiles, ControllersAreNamedWhole) {
    struct Row {
        const char* list;
        bool memory;
    } rows[] = {
        {"cpuset cpu io memory hugetlb pids rdma misc\n", true},
        {"memory", true},
        {"memoryx cpu\n", false},
        {"cpu io\n", false},
        {"", false},
        {"\n", false},
    };
    for (const Row& row : rows) EXPECT_EQ(cgroupfile::listsController(row.list, "memory"), row.memory) << row.list;
}

TEST(CgroupFiles, NumbersAreReadWholeAndNeverNegative) {
    struct Keyed {
        const char* text;
        std::optional<long long> usage;
    } keyed[] = {
        {"usage_usec 1234567\nuser_usec 1000000\nsystem_usec 234567\n", 1234567},
        {"user_usec 1\nusage_usec 2\n", 2},
        {"usage_usec 0\n", 0},
        {"usage_usecs 5\n", nullopt},
        {"usage_usec\n", nullopt},
        {"usage_usec -5\n", nullopt},
        {"usage_usec 12a\n", nullopt},
        {"usage_usec 99999999999999999999\n", nullopt},
        {"usage_usec 1 2\n", nullopt},
        {"", nullopt},
    };
    for (const Keyed& row : keyed) EXPECT_EQ(cgroupfile::keyedValue(row.text, "usage_usec"), row.usage) << row.text;
    EXPECT_EQ(cgroupfile::keyedValue("populated 0\nfrozen 0\n", "populated"), 0);

    struct Single {
        const char* text;
        std::optional<long long> value;
    } singles[] = {
        {"4096\n", 4096}, {"0\n", 0}, {"7", 7}, {"max\n", nullopt}, {"12 \n", nullopt},
        {"", nullopt},    {"\n", nullopt},     {"-1\n", nullopt},
    };
    for (const Single& row : singles) EXPECT_EQ(cgroupfile::singleValue(row.text), row.value) << row.text;
}

TEST(CgroupFiles, ACgroupHoldsOnlyTheGivenProcess) {
    EXPECT_TRUE(cgroupfile::holdsOnly("123\n", 123));
    EXPECT_TRUE(cgroupfile::holdsOnly("123", 123));
    EXPECT_FALSE(cgroupfile::holdsOnly("123\n456\n", 123));
    EXPECT_FALSE(cgroupfile::holdsOnly("456\n123\n", 123));
    EXPECT_FALSE(cgroupfile::holdsOnly("1234\n", 123));
    EXPECT_FALSE(cgroupfile::holdsOnly("", 123));
}

// ---- live: a cgroup of the test's own ----------------------------------------

std::string fileText(const std::string& path) {
    try {
        return readWholeFile(path);
    } catch (...) {
        return "";
    }
}

// The test's own cgroup in the unified hierarchy, as the agent finds its own.
std::optional<std::string> ownCgroupDirectory() {
    const auto path = cgroupfile::unifiedPath(fileText("/proc/self/cgroup"));
    const auto mountPoint = cgroupfile::unifiedMountPoint(fileText("/proc/self/mountinfo"));
    if (!path || !mountPoint) return nullopt;
    return *mountPoint + (*path == "/" ? "" : *path);
}

std::vector<std::string> subdirectories(const std::string& path) {
    std::vector<std::string> names;
    UniqueDir dir(opendir(path.c_str()));
    if (!dir) return names;
    while (const dirent* entry = readdir(dir.get())) {
        if (entry->d_type == DT_DIR && entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    return names;
}

void removeCgroupTree(const std::string& path) {
    for (const std::string& name : subdirectories(path)) removeCgroupTree(path + "/" + name);
    rmdir(path.c_str());
}

// Waits for what check says, in steps of the kernel's own pace; the bound
// only keeps a broken run from hanging.
bool eventually(const std::function<bool()>& check) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!check()) {
        if (std::chrono::steady_clock::now() > end) return false;
        usleep(10000);
    }
    return true;
}

// Gone, or a zombie that only waits for its new parent to reap it.
bool processGone(pid_t pid) {
    const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::vector<pid_t> pidsIn(const std::string& file) {
    std::vector<pid_t> pids;
    const std::string text = fileText(file);
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) pids.push_back(static_cast<pid_t>(std::atoi(text.substr(start, end - start).c_str())));
        start = end + 1;
    }
    return pids;
}

// A cgroup made for one test under the test's own, and a child process in
// it that arranges it as the agent does and runs the scenario. The scenario
// answers what went wrong, "" when nothing did.
class CgroupLive : public ProcessTest {
protected:
    using Scenario = std::function<std::string(const std::string& commands)>;

    void SetUp() override {
        ProcessTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "making cgroups needs root";
        const auto own = ownCgroupDirectory();
        if (!own) GTEST_SKIP() << "no cgroup v2 here";
        base_ = *own + "/kva-cgroup-test-" + std::to_string(getpid());
        if (mkdir(base_.c_str(), 0755) != 0) GTEST_SKIP() << "cannot make a cgroup here: " << std::strerror(errno);
        if (access((base_ + "/cgroup.kill").c_str(), F_OK) != 0) GTEST_SKIP() << "the kernel has no cgroup.kill";
        scratch_ = testAgentRoot() + "/../cgroup-" + std::to_string(getpid());
        mkdir(scratch_.c_str(), 0755);
    }

    // A failed run may leave processes behind: the whole subtree is ended
    // before it is removed.
    void TearDown() override {
        if (!base_.empty()) {
            writeAll(base_ + "/cgroup.kill", "1");
            eventually([&] { return fileText(base_ + "/cgroup.events").find("populated 0") != std::string::npos; });
            removeCgroupTree(base_);
        }
        ProcessTest::TearDown();
    }

    std::string scratch(const std::string& name) const { return scratch_ + "/" + name; }

    // What the child reported; the child's own failure to arrange counts.
    std::string runInCgroup(const Scenario& scenario) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return "pipe failed";
        FileDescriptor readEnd(ends[0]);
        FileDescriptor writeEnd(ends[1]);
        const pid_t child = fork();
        if (child < 0) return "fork failed";
        if (child == 0) {
            std::string verdict;
            if (!writeAll(base_ + "/cgroup.procs", std::to_string(getpid()))) {
                verdict = "cannot enter the test's cgroup";
            } else {
                unsetenv("INVOCATION_ID");
                const CgroupArrangement arrangement = arrangeCommandCgroups(0, 0);
                verdict = arrangement.enabled ? scenario(base_ + "/commands") : "not arranged: " + arrangement.notice;
            }
            (void)!write(writeEnd.get(), verdict.data(), verdict.size());
            _exit(0);
        }
        writeEnd.reset();
        std::string verdict;
        char buffer[4096];
        ssize_t got;
        while ((got = retryOnEintr([&] { return read(readEnd.get(), buffer, sizeof buffer); })) > 0) {
            verdict.append(buffer, static_cast<std::size_t>(got));
        }
        int status = 0;
        retryOnEintr([&] { return waitpid(child, &status, 0); });
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) verdict += " (the child did not end well)";
        return verdict;
    }

    static bool writeAll(const std::string& path, const std::string& text) {
        const FileDescriptor fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
        return fd.valid() && write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    std::string base_;
    std::string scratch_;
};

struct ShellRun {
    int code = 0;
    std::string output;
    std::string error;
    RunUsage usage;
};

ShellRun runShell(const std::string& script, const std::vector<std::string>& extra, const RunLimits& limits = {}) {
    std::vector<std::string> args{"sh", "-c", script, "sh"};
    args.insert(args.end(), extra.begin(), extra.end());
    ShellRun run;
    run.code = runProgram("/bin/sh", args, "", run.output, run.error, {}, limits, RunPlace(), &run.usage);
    return run;
}

// A child that left the group (setsid), ignores SIGTERM and forks a second
// that does the same: both hold the output pipe, so that without the
// cgroup the run would give up the pipes only after a second grace and
// leave them running.
TEST_F(CgroupLive, TheTimeoutEndsEveryProcessOfTheCommandWhateverItDid) {
    const std::string first = scratch("first.pid"), second = scratch("second.pid");
    const std::string verdict = runInCgroup([&](const std::string& commands) -> std::string {
        RunLimits limits;
        limits.commandTimeout = 1;
        const ShellRun run = runShell(
            "setsid sh -c 'trap \"\" TERM; echo $$ > \"$1\"; "
            "sh -c \"trap \\\"\\\" TERM; echo \\$\\$ > \\\"$2\\\"; while :; do sleep 1; done\" & "
            "while :; do sleep 1; done' sh \"$1\" \"$2\" & "
            "while [ ! -s \"$2\" ]; do sleep 0.01; done; echo started",
            {first, second}, limits);
        std::string wrong;
        if (run.code != ETIME) wrong += "code " + std::to_string(run.code) + ": " + run.error + "; ";
        if (run.output != "started\n") wrong += "output " + run.output + "; ";
        const std::vector<pid_t> pids = {pidsIn(first).empty() ? 0 : pidsIn(first)[0],
                                         pidsIn(second).empty() ? 0 : pidsIn(second)[0]};
        for (pid_t pid : pids) {
            if (pid <= 0) wrong += "a pid was not recorded; ";
            else if (!eventually([pid] { return processGone(pid); })) wrong += std::to_string(pid) + " lives; ";
        }
        if (!subdirectories(commands).empty()) wrong += "the command's cgroup is left; ";
        return wrong;
    });
    EXPECT_EQ(verdict, "");
}

// wait4 of the program sees nothing of a detached child that its parent
// never waited for; the cgroup counts it. The child burns until its own
// CPU time, as the kernel shows it, is 0.3 s.
TEST_F(CgroupLive, TheCpuOfADetachedChildIsTheCommands) {
    const std::string verdict = runInCgroup([&](const std::string&) -> std::string {
        const long ticksPerSecond = sysconf(_SC_CLK_TCK);
        const long wanted = (3 * ticksPerSecond + 9) / 10;
        const ShellRun run = runShell(
            "setsid sh -c 'while [ $(( $(cut -d\" \" -f14,15 /proc/$$/stat | tr \" \" +) )) -lt \"$1\" ]; do "
            "i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done; done' sh \"$1\" &",
            {std::to_string(wanted)});
        if (run.code != 0) return "code " + std::to_string(run.code) + ": " + run.error;
        const long long burnt = wanted * 1000000LL / ticksPerSecond;
        if (run.usage.cpuUsec < burnt * 9 / 10) {
            return "CPU " + std::to_string(run.usage.cpuUsec) + " us, the child alone burnt " + std::to_string(burnt);
        }
        return "";
    });
    EXPECT_EQ(verdict, "");
}

// The documented way to start a long job: in the background, returning at
// once. Its cgroup stays while it runs, goes with the next command once it
// has ended, and a stop ends a job that is still running.
TEST_F(CgroupLive, ABackgroundJobKeepsItsCgroupUntilItEndsAndTheStopEndsWhatIsLeft) {
    const std::string flag = scratch("flag"), job = scratch("job.pid"), lasting = scratch("lasting.pid");
    const std::string verdict = runInCgroup([&](const std::string& commands) -> std::string {
        const std::string detached = "exec </dev/null >/dev/null 2>&1; echo $$ > \"$2\"; ";
        ShellRun run = runShell("setsid sh -c '" + detached + "while [ ! -e \"$1\" ]; do sleep 0.01; done' sh \"$1\" \"$2\" &",
                           {flag, job});
        if (run.code != 0) return "background start: " + run.error;
        if (subdirectories(commands).size() != 1) return "the job's cgroup did not stay";
        const std::string jobCgroup = commands + "/" + subdirectories(commands)[0];
        if (!FileDescriptor(open(flag.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)).valid()) {
            return "cannot make the flag";
        }
        if (!eventually([&] { return fileText(jobCgroup + "/cgroup.events").find("populated 0") != std::string::npos; })) {
            return "the job did not end";
        }
        // A program that cannot be started is reported by the child on
        // its pipes, as outside a cgroup; its cgroup goes with it.
        std::string output, error;
        const int code = runProgram("/nonexistent/kva-program", {"kva-program"}, "", output, error, {});
        if (code != 1 || output.rfind("forkExecvPipes: execv() failed: ", 0) != 0 || error != output) {
            return "a failed start gave " + std::to_string(code) + ": " + output;
        }
        if (!subdirectories(commands).empty()) return "the emptied cgroup was not removed";

        run = runShell("setsid sh -c 'trap \"\" TERM; " + detached + "while :; do sleep 1; done' sh x \"$1\" &", {lasting});
        if (run.code != 0) return "second job: " + run.error;
        if (!eventually([&] { return !pidsIn(lasting).empty(); })) return "the second job did not start";
        const pid_t pid = pidsIn(lasting)[0];
        const int ended = endCommandCgroups();
        std::string wrong;
        if (ended != 1) wrong += "ended " + std::to_string(ended) + " cgroups; ";
        if (!eventually([pid] { return processGone(pid); })) wrong += "the job outlived the stop; ";
        if (!subdirectories(commands).empty()) wrong += "cgroups left after the stop; ";
        return wrong;
    });
    EXPECT_EQ(verdict, "");
}

}  // namespace
