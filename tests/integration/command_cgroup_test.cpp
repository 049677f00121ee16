// The live agent alone in a cgroup v2 made for it, as the package's unit
// delegates one: it arranges the subtree at start, ends everything a timed-out
// command started whatever it did, and at the stop ends the jobs that
// finished commands left running. Skipped where the test cannot make a cgroup
// v2 with cgroup.kill under its own.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "process/cgroup.h"
#include "runtime/fd.h"
#include "tests/integration/live_agent.h"
#include "tests/soak/live_fixtures.h"
#include "tests/support/agent_process.h"

namespace {

using kvatest::AgentMode;
using kvatest::AgentProcess;
using kvatest::AgentRoot;
using kvatest::eventually;

const std::string kTimerExpired = "A fatal error has occured: Timer expired";

// escape MARKS: a child in a session of its own that ignores SIGTERM and
// forks a second that does the same; both hold the output.
const std::string kEscapeBody = R"(
setsid sh -c 'trap "" TERM; echo $$ > "$1/first"
    sh -c "trap \"\" TERM; echo \$\$ > \"\$1/second\"; while :; do sleep 1; done" sh "$1" &
    while :; do sleep 1; done' sh "$1" &
while [ ! -s "$1/second" ]; do sleep 0.05; done
echo escaped
)";

// linger MARKS: a job in the background that lets go of the output, ignores
// SIGTERM and runs on after the utility has returned.
const std::string kLingerBody = R"(
setsid sh -c 'trap "" TERM; exec </dev/null >/dev/null 2>&1; echo $$ > "$1/job"; while :; do sleep 1; done' sh "$1" &
while [ ! -s "$1/job" ]; do sleep 0.05; done
echo lingering
)";

std::string textOf(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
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

// Gone, or a zombie that only waits for its new parent to reap it.
bool processGone(const std::string& pidText) {
    if (pidText.empty()) return false;
    const std::string stat = textOf("/proc/" + std::to_string(std::atoi(pidText.c_str())) + "/stat");
    if (stat.empty()) return true;
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class CommandCgroups : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "making cgroups needs root";
        const auto path = cgroupfile::unifiedPath(textOf("/proc/self/cgroup"));
        const auto mountPoint = cgroupfile::unifiedMountPoint(textOf("/proc/self/mountinfo"));
        if (!path || !mountPoint) GTEST_SKIP() << "no cgroup v2 here";
        base_ = *mountPoint + (*path == "/" ? "" : *path) + "/kva-agent-test-" + std::to_string(getpid());
        if (mkdir(base_.c_str(), 0755) != 0) {
            const int error = errno;
            base_.clear();
            GTEST_SKIP() << "cannot make a cgroup here: " << std::strerror(error);
        }
        if (access((base_ + "/cgroup.kill").c_str(), F_OK) != 0) GTEST_SKIP() << "the kernel has no cgroup.kill";
        // The agent enters the cgroup before it starts: a wrapper of its
        // own, in front of any wrapper the run asks for.
        enter_ = std::make_unique<kvalive::ScopedFile>(
            root_.scratchDir() + "/enter-cgroup",
            "#!/bin/sh\necho $$ > '" + base_ + "/cgroup.procs' && exec \"$@\"\n", 0755);
        const char* outer = std::getenv("KVA_AGENT_WRAPPER");
        if (outer != nullptr) outerWrapper_ = outer;
        setenv("KVA_AGENT_WRAPPER", (enter_->path() + (outer != nullptr ? " " + *outerWrapper_ : "")).c_str(), 1);
    }

    void TearDown() override {
        if (outerWrapper_) {
            setenv("KVA_AGENT_WRAPPER", outerWrapper_->c_str(), 1);
        } else {
            unsetenv("KVA_AGENT_WRAPPER");
        }
        if (base_.empty()) return;
        // A failed run may leave processes behind: the whole subtree is
        // ended before it is removed.
        std::ofstream(base_ + "/cgroup.kill") << "1";
        eventually([&] { return textOf(base_ + "/cgroup.events").find("populated 0") != std::string::npos; });
        removeCgroupTree(base_);
    }

    AgentRoot root_;
    kvaint::MarksDir marks_{root_};
    kvalive::ScopedUtility escape_{"escape", kEscapeBody};
    kvalive::ScopedUtility linger_{"linger", kLingerBody};
    std::string base_;
    std::unique_ptr<kvalive::ScopedFile> enter_;
    std::optional<std::string> outerWrapper_;
};

TEST_F(CommandCgroups, NothingACommandStartedOutlivesItsEndOrTheStop) {
    AgentProcess agent(root_, AgentMode::Daemon, {"--workers", "2", "--command-timeout", "1"});
    EXPECT_NE(textOf(root_.scratchDir() + "/agent.stderr").find("Commands run in cgroups of their own"),
              std::string::npos)
        << textOf(root_.scratchDir() + "/agent.stderr");
    const std::string commands = base_ + "/commands";
    struct stat folder {};
    ASSERT_EQ(stat(commands.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, kvatest::ensureServiceAccount().uid) << "the service account manages the commands";
    EXPECT_EQ(textOf(base_ + "/cgroup.procs"), "") << "the subtree's top holds no process";

    // Without the cgroup the two would hold the output past both graces and
    // run on as the service account.
    const kvaint::ExecResult escaped =
        kvaint::onlyResult(kvaint::execNow(root_.socketPath(), "escape", escape_.name(), {marks_.path()}));
    EXPECT_EQ(escaped.code, ETIME) << escaped.error;
    EXPECT_EQ(escaped.output, "escaped\n");
    EXPECT_EQ(escaped.error.rfind(kTimerExpired, 0), 0u) << escaped.error;
    for (const char* mark : {"first", "second"}) {
        EXPECT_TRUE(eventually([&] { return processGone(marks_.read(mark)); })) << mark << " lives";
    }
    EXPECT_TRUE(subdirectories(commands).empty()) << "the ended command's cgroup stays";

    const kvaint::ExecResult lingering =
        kvaint::onlyResult(kvaint::execNow(root_.socketPath(), "linger", linger_.name(), {marks_.path()}));
    EXPECT_EQ(lingering.code, 0) << lingering.error;
    EXPECT_EQ(lingering.output, "lingering\n");
    EXPECT_EQ(subdirectories(commands).size(), 1u) << "a finished command's running job keeps its cgroup";
    EXPECT_FALSE(processGone(marks_.read("job")));

    ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
    EXPECT_EQ(kvaint::exitCode(agent.waitForExit(60000)), 0);
    EXPECT_TRUE(processGone(marks_.read("job"))) << "the job outlived the agent";
    EXPECT_TRUE(subdirectories(commands).empty());
    EXPECT_NE(root_.readLog().find("Ended the processes of 1 finished commands at the stop"), std::string::npos);
}

}  // namespace
