// Restarts under an open-loop load, over FastCGI and through nginx. With a
// holder that keeps the listening socket across agents (as systemd's socket
// unit does) no request may fail across twenty restarts and upgrades, with one
// and with four serving processes, with and without a gap, with a request in
// flight that finishes and one whose utility outlives the stop timeout. The
// same loop without the holder must fail requests: the load does reach the
// restarts.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/integration/live_agent.h"
#include "tests/integration/restart_support.h"
#include "tests/soak/live_fixtures.h"
#include "tests/support/agent_process.h"

namespace {

using kvaint::exitCode;
using kvatest::AgentRoot;
using kvatest::eventually;

// Requests per second of each load (FastCGI and nginx), and each request's
// deadline: far beyond any restart here, so that only a lost request fails.
const int kRate = 50;
const int kDeadlineMs = 120000;

enum class InFlight { None, Finishes, Outlives };

// One restart: what runs when the agent is told to stop, how long nothing
// runs, and the agent started next.
struct Restart {
    InFlight inFlight;
    int gapMs;
    unsigned workers;
    bool upgrade;           // the next agent is the second copy of the binary
    unsigned stopTimeout;   // of the next agent
};

const std::vector<Restart> kRestarts = {
    {InFlight::None, 0, 1, false, 30},
    {InFlight::None, 0, 4, true, 30},
    {InFlight::Finishes, 0, 4, false, 30},
    {InFlight::None, 500, 1, true, 30},
    {InFlight::None, 2000, 1, false, 30},
    {InFlight::Finishes, 0, 1, true, 30},
    {InFlight::None, 1000, 4, false, 30},
    {InFlight::None, 0, 4, true, 30},
    {InFlight::None, 700, 1, false, 30},
    {InFlight::None, 0, 1, false, 1},
    {InFlight::Outlives, 0, 4, true, 30},
    {InFlight::None, 1500, 4, false, 30},
    {InFlight::Finishes, 500, 1, false, 30},
    {InFlight::None, 0, 1, true, 30},
    {InFlight::None, 0, 4, false, 30},
    {InFlight::None, 1200, 4, true, 30},
    {InFlight::None, 0, 1, false, 30},
    {InFlight::None, 600, 4, false, 30},
    {InFlight::None, 0, 1, true, 30},
    {InFlight::None, 0, 1, false, 30},
};

// pause MARKS TAG: notes its pid, runs 2 s, reports what it inherited.
const std::string kPauseBody = "echo $$ > \"$1/pid-$2\"\n"
                               "sleep 2\n"
                               "env | grep -E '^(LISTEN_|NOTIFY_SOCKET)'\n"
                               "echo \"sockets: $(ls -l /proc/$$/fd | grep -c 'socket:')\"\n";
// stubborn MARKS TAG: notes its pid, then outlives any stop timeout.
const std::string kStubbornBody = "echo $$ > \"$1/pid-$2\"\nsleep 3600\n";

struct SocketFile {
    ino_t inode;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool operator==(const SocketFile& other) const {
        return inode == other.inode && uid == other.uid && gid == other.gid && mode == other.mode;
    }
};

SocketFile socketFileOf(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return SocketFile{0, 0, 0, 0};
    return SocketFile{info.st_ino, info.st_uid, info.st_gid, info.st_mode};
}

std::string describe(const kvarestart::LoadSummary& summary) {
    std::string text = "sent " + std::to_string(summary.sent) + ", answered " + std::to_string(summary.answered) +
                       ", failed " + std::to_string(summary.failed) + ", longest " +
                       std::to_string(summary.longestMs) + " ms";
    for (std::size_t i = 0; i < summary.failures.size() && i < 20; ++i) text += "\n  " + summary.failures[i];
    return text;
}

class RestartUnderLoad : public ::testing::Test {
protected:
    RestartUnderLoad() {
        std::filesystem::copy_file(kvatest::agentBinary(), upgrade_);
        std::filesystem::permissions(upgrade_, std::filesystem::perms(0755));
    }

    std::vector<std::string> agentCommand(const Restart& next) const {
        return {next.upgrade ? upgrade_ : std::string(kvatest::agentBinary()),
                "--socket", root.socketPath(), "--basedir", root.baseDir(), "--no-daemon",
                "--workers", std::to_string(next.workers), "--stop-timeout", std::to_string(next.stopTimeout)};
    }

    std::string log(const std::string& name) const { return root.scratchDir() + "/" + name; }

    // The utility in flight, once it runs; its process group.
    pid_t startInFlight(InFlight kind, const std::string& tag, std::future<kvatest::FcgiReply>& reply) {
        const std::string& utility = kind == InFlight::Finishes ? pause.name() : stubborn.name();
        reply = kvaint::execInBackground(root.socketPath(), "inflight-" + tag, utility, {marks.path(), tag});
        if (!marks.waitFor("pid-" + tag)) return -1;
        std::string text;
        eventually([&] {
            text = marks.read("pid-" + tag);
            return !text.empty() && text.back() == '\n';
        });
        return static_cast<pid_t>(std::stol(text));
    }

    AgentRoot root;
    kvaint::MarksDir marks{root};
    kvalive::ScopedUtility pause{"pause", kPauseBody};
    kvalive::ScopedUtility stubborn{"stubborn", kStubbornBody};
    const std::string upgrade_ = root.scratchDir() + "/agent-upgrade.cgi";
};

TEST_F(RestartUnderLoad, HeldSocketLosesNoRequestAndTheAgentsOwnSocketDoes) {
    kvarestart::NginxFront nginx(root.scratchDir(), root.socketPath());
    std::vector<pid_t> agentProcesses;
    std::vector<pid_t> utilityGroups;
    {
        kvarestart::SocketHolder holder(root.socketPath(), "www-data", "www-data", "660", 4096, log("holder.err"));
        const SocketFile made = socketFileOf(root.socketPath());
        ASSERT_NE(made.inode, 0u);
        ASSERT_EQ(made.mode & 07777, 0660u);
        kvarestart::OpenLoopLoad fastCgi({"--unix", root.socketPath()}, kRate, kDeadlineMs, log("load.err"));
        kvarestart::OpenLoopLoad http({"--http", std::to_string(nginx.port())}, kRate, kDeadlineMs, log("load.err"));

        pid_t agent = holder.start(agentCommand({InFlight::None, 0, 1, false, 30}));
        for (std::size_t i = 0; i < kRestarts.size(); ++i) {
            const Restart& restart = kRestarts[i];
            const std::string tag = std::to_string(i);
            std::future<kvatest::FcgiReply> reply;
            if (restart.inFlight != InFlight::None) {
                const pid_t group = startInFlight(restart.inFlight, tag, reply);
                ASSERT_GT(group, 0) << "restart " << i;
                utilityGroups.push_back(group);
            }
            for (pid_t process : kvatest::childrenOf(agent)) agentProcesses.push_back(process);
            agentProcesses.push_back(agent);
            EXPECT_EQ(exitCode(holder.stop()), 0) << "restart " << i;
            if (restart.inFlight != InFlight::None) {
                const kvaint::ExecResult result = kvaint::onlyResult(kvaint::replyOf(reply));
                if (restart.inFlight == InFlight::Finishes) {
                    EXPECT_EQ(result.code, 0) << "restart " << i << ": " << result.error;
                    EXPECT_EQ(result.output, "sockets: 0\n") << "restart " << i;
                } else {
                    EXPECT_EQ(result.code, 62) << "restart " << i << ": " << result.error;
                }
            }
            if (restart.gapMs > 0) {
                // Requests go out while no agent runs: they have to wait.
                const std::uint64_t before = fastCgi.sent() + http.sent();
                std::this_thread::sleep_for(std::chrono::milliseconds(restart.gapMs));
                EXPECT_TRUE(eventually([&] { return fastCgi.sent() + http.sent() >= before + 2; })) << i;
            }
            agent = holder.start(agentCommand(restart));
            EXPECT_EQ(socketFileOf(root.socketPath()), made) << "restart " << i;
        }
        for (pid_t process : kvatest::childrenOf(agent)) agentProcesses.push_back(process);
        agentProcesses.push_back(agent);
        const kvarestart::LoadSummary direct = fastCgi.finish();
        const kvarestart::LoadSummary front = http.finish();
        EXPECT_EQ(exitCode(holder.stop()), 0);
        std::cout << "held socket, FastCGI: " << describe(direct) << "\nheld socket, nginx: " << describe(front)
                  << std::endl;
        EXPECT_EQ(direct.failed, 0u) << describe(direct);
        EXPECT_EQ(direct.answered, direct.sent) << describe(direct);
        EXPECT_EQ(front.failed, 0u) << describe(front);
        EXPECT_EQ(front.answered, front.sent) << describe(front);
        EXPECT_EQ(socketFileOf(root.socketPath()), made);
        // Every agent was ready before it was stopped (start waits for it),
        // said it stops, and showed the request in flight.
        std::size_t stopping = 0;
        std::size_t showedInFlight = 0;
        for (const std::string& message : holder.notifications()) {
            if (message.find(" STOPPING=1") != std::string::npos) ++stopping;
            if (message.find(" STATUS=Serving processes: ") != std::string::npos &&
                message.find("in flight: inflight-") != std::string::npos) {
                ++showedInFlight;
            }
        }
        EXPECT_EQ(stopping, kRestarts.size() + 1);
        EXPECT_GT(showedInFlight, 0u);
        EXPECT_EQ(holder.quit(), 0);
    }
    for (pid_t process : agentProcesses) EXPECT_TRUE(eventually([&] { return kvatest::processGone(process); }));
    for (pid_t group : utilityGroups) EXPECT_TRUE(eventually([&] { return kvatest::processesInGroup(group).empty(); }));

    // The same restarts without the holder: the agent makes and removes its
    // own socket, and requests that come meanwhile fail.
    kvarestart::OpenLoopLoad fastCgi({"--unix", root.socketPath()}, kRate, kDeadlineMs, log("load.err"));
    kvarestart::OpenLoopLoad http({"--http", std::to_string(nginx.port())}, kRate, kDeadlineMs, log("load.err"));
    const std::vector<std::string> ownSocket{"--workers", "4", "--socket-user", "www-data", "--socket-group",
                                             "www-data", "--socket-mode", "660"};
    auto agent = std::make_unique<kvatest::AgentProcess>(root, kvatest::AgentMode::Foreground, ownSocket);
    for (int i = 0; i < 3; ++i) {
        const std::uint64_t failedBefore = fastCgi.failed();
        const std::uint64_t frontFailedBefore = http.failed();
        EXPECT_EQ(exitCode(agent->stop()), 0);
        EXPECT_TRUE(eventually([&] { return fastCgi.failed() > failedBefore && http.failed() > frontFailedBefore; },
                               60000))
            << i;
        agent = std::make_unique<kvatest::AgentProcess>(root, kvatest::AgentMode::Foreground, ownSocket);
    }
    const kvarestart::LoadSummary direct = fastCgi.finish();
    const kvarestart::LoadSummary front = http.finish();
    std::cout << "own socket, FastCGI: " << describe(direct).substr(0, 80) << "\nown socket, nginx: "
              << describe(front).substr(0, 80) << std::endl;
    EXPECT_GE(direct.failed, 3u) << describe(direct);
    EXPECT_GE(front.failed, 3u) << describe(front);
    EXPECT_EQ(direct.answered + direct.failed, direct.sent) << describe(direct);
}

}  // namespace

namespace {

// The load client speaks for a panel whose agent has access keys: the
// credentials come from a file (no password on its command line) and go with
// every request; without them the same load is refused.
TEST(OpenLoopCredentials, TheAccessKeysBasicCredentialsGoWithEveryRequest) {
    AgentRoot root;
    {
        std::ofstream auth(root.internalDir() + "/auth");
        auth << kvalive::accessKeyLine("panel", "agent", "load-s3cret") << "\n";
    }
    const std::string credentials = root.scratchDir() + "/credentials";
    {
        std::ofstream file(credentials);
        file << "panel:load-s3cret\n";
    }
    kvatest::AgentProcess agent(root);
    struct Case {
        const char* name;
        std::vector<std::string> target;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"with the credentials", {"--unix", root.socketPath(), "--basic-auth-file", credentials}, true},
        {"without them", {"--unix", root.socketPath()}, false},
    };
    for (const Case& c : cases) {
        kvarestart::OpenLoopLoad load(c.target, 50, 10000, root.scratchDir() + "/load.err");
        EXPECT_TRUE(eventually([&] { return load.sent() >= 10; })) << c.name;
        const kvarestart::LoadSummary summary = load.finish();
        EXPECT_GE(summary.sent, 10u) << c.name;
        EXPECT_EQ(summary.answered, c.passes ? summary.sent : 0u) << c.name << ": " << describe(summary);
        EXPECT_EQ(summary.failed, c.passes ? 0u : summary.sent) << c.name;
    }
}

}  // namespace
