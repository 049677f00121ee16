// The agent with several serving processes (--workers): who serves, requests
// side by side and in turn, serving processes that die and a supervisor that
// dies, and the log they share. The utilities wait for marks the test makes,
// so every order below is made by the test, never by the clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <memory>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/integration/live_agent.h"
#include "tests/soak/live_fixtures.h"
#include "tests/support/agent_process.h"

namespace {

using kvaint::execInBackground;
using kvaint::execNow;
using kvaint::onlyResult;
using kvaint::replyOf;
using kvatest::AgentMode;
using kvatest::AgentProcess;
using kvatest::AgentRoot;
using kvatest::eventually;

const std::string kTestOk = "Content-type: text/html\n\nOK";

// blocker MARKS TAG: notes its start and its pid, waits for go-TAG, notes its end.
const std::string kBlockerBody = std::string(kvaint::kWaitForFunction) +
                                 "echo $$ > \"$1/pid-$2\"\n"
                                 "echo \"begin $2\" >> \"$1/order\"\n"
                                 ": > \"$1/begun-$2\"\n"
                                 "wait_for \"$1/go-$2\" || exit 9\n"
                                 "echo \"end $2\" >> \"$1/order\"\n"
                                 "echo \"done $2\"\n";

// meet MARKS TAG OTHER: succeeds only when OTHER runs at the same time.
const std::string kMeetBody = std::string(kvaint::kWaitForFunction) +
                              ": > \"$1/begun-$2\"\n"
                              "wait_for \"$1/begun-$3\" || { echo \"alone $2\"; exit 9; }\n"
                              "echo \"met $2\"\n";

pid_t pidFromMark(const kvaint::MarksDir& marks, const std::string& tag) {
    const std::string text = marks.read("pid-" + tag);
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Processes of the agent that serve: with a supervisor its children.
bool runsAsServiceAccount(pid_t pid) {
    std::istringstream status(kvalive::readFileText("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    const std::string uid = std::to_string(kvatest::ensureServiceAccount().uid);
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) return line == "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid;
    }
    return false;
}

class Workers : public ::testing::Test {
protected:
    void startAgent(unsigned workers, AgentMode mode = AgentMode::Daemon) {
        agent = std::make_unique<AgentProcess>(root, mode,
                                               std::vector<std::string>{"--workers", std::to_string(workers)});
        const std::size_t children = workers;
        ASSERT_TRUE(eventually([&] { return kvatest::childrenOf(agent->pid()).size() == children; }))
            << kvatest::childrenOf(agent->pid()).size() << " serving processes";
    }

    // Lets every utility that may still wait go on, whatever the test did.
    void TearDown() override {
        for (const char* tag : {"a", "b", "k"}) {
            if (!marks.has(std::string("go-") + tag)) marks.create(std::string("go-") + tag);
        }
    }

    AgentRoot root;
    kvaint::MarksDir marks{root};
    kvalive::ScopedUtility blocker{"blocker", kBlockerBody};
    kvalive::ScopedUtility meet{"meet", kMeetBody};
    std::unique_ptr<AgentProcess> agent;
};

TEST_F(Workers, SupervisorServesNothingAndHoldsThePidFile) {
    startAgent(3);
    EXPECT_EQ(kvalive::readFileText(root.pidFilePath()), std::to_string(agent->pid()));
    EXPECT_TRUE(runsAsServiceAccount(agent->pid()));
    for (pid_t child : kvatest::childrenOf(agent->pid())) {
        EXPECT_TRUE(runsAsServiceAccount(child)) << child;
        EXPECT_EQ(getpgid(child), getpgid(agent->pid())) << child;
    }
    EXPECT_EQ(agent->post("transactionId=w1&action=test").out, kTestOk);
}

// The intake is a process of its own whatever the count: a request that is
// slow in the one serving process never stops the loop that owns the
// connections, feeds the watchdog and carries out the stop.
TEST_F(Workers, OneWorkerIsOneServingProcessBesideTheIntake) {
    startAgent(1, AgentMode::Foreground);
    EXPECT_EQ(agent->post("transactionId=w1&action=test").out, kTestOk);
    const std::vector<pid_t> serving = kvatest::childrenOf(agent->pid());
    ASSERT_EQ(serving.size(), 1u);
    EXPECT_TRUE(runsAsServiceAccount(serving[0]));
}

TEST_F(Workers, TestIsAnsweredWhileAnotherRequestRunsAUtility) {
    startAgent(2);
    auto running = execInBackground(root.socketPath(), "long", blocker.name(), {marks.path(), "a"});
    ASSERT_TRUE(marks.waitFor("begun-a"));
    EXPECT_EQ(agent->post("transactionId=quick&action=test").out, kTestOk);
    EXPECT_FALSE(marks.has("go-a"));  // the utility was still waiting then
    marks.create("go-a");
    kvaint::ExecResult result = onlyResult(replyOf(running));
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.output, "done a\n");
}

TEST_F(Workers, RequestsOfOneTransactionRunInTurn) {
    startAgent(3);
    marks.create("go-b");  // the second would run straight through
    auto first = execInBackground(root.socketPath(), "same", blocker.name(), {marks.path(), "a"});
    ASSERT_TRUE(marks.waitFor("begun-a"));
    auto second = execInBackground(root.socketPath(), "same", blocker.name(), {marks.path(), "b"});
    // Either the second waits for the transaction's lock, or (wrongly) runs.
    ASSERT_TRUE(eventually(
        [&] { return kvaint::waitsForTransaction(root, agent->pid(), "same") || marks.has("begun-b"); }, 60000));
    marks.create("go-a");
    EXPECT_EQ(onlyResult(replyOf(first)).output, "done a\n");
    EXPECT_EQ(onlyResult(replyOf(second)).output, "done b\n");
    EXPECT_EQ(marks.read("order"), "begin a\nend a\nbegin b\nend b\n");
}

TEST_F(Workers, RequestsOfDifferentTransactionsRunSideBySide) {
    startAgent(2);
    auto first = execInBackground(root.socketPath(), "one", meet.name(), {marks.path(), "a", "b"});
    auto second = execInBackground(root.socketPath(), "two", meet.name(), {marks.path(), "b", "a"});
    kvaint::ExecResult a = onlyResult(replyOf(first));
    kvaint::ExecResult b = onlyResult(replyOf(second));
    EXPECT_EQ(a.output, "met a\n");
    EXPECT_EQ(b.output, "met b\n");
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(b.code, 0);
}

// Both connections are accepted while one process is busy; when their
// requests come, the other process is free too. Each request goes to a
// process that is free when it is complete: both run at the same time only
// then.
TEST_F(Workers, ConnectionsAcceptedWhileAProcessIsBusyAreServedByWhicheverIsFree) {
    startAgent(2);
    auto running = execInBackground(root.socketPath(), "long", blocker.name(), {marks.path(), "a"});
    ASSERT_TRUE(marks.waitFor("begun-a"));
    // The busy process holds its own request's connection.
    // Once a start-up probe's connection, if any, has gone.
    kvalive::waitUntilIdle(agent->pid());
    const int before = kvaint::intakeSockets(agent->pid());
    kvatest::FcgiConnection first(root.socketPath());
    kvatest::FcgiConnection second(root.socketPath());
    ASSERT_TRUE(eventually([&] { return kvaint::intakeSockets(agent->pid()) >= before + 2; }, 60000));
    marks.create("go-a");
    EXPECT_EQ(onlyResult(replyOf(running)).output, "done a\n");

    const std::string oneBody = kvaint::execBody(meet.name(), {marks.path(), "one", "two"});
    const std::string twoBody = kvaint::execBody(meet.name(), {marks.path(), "two", "one"});
    ASSERT_TRUE(first.sendWholeRequest(kvatest::requestParams("POST", "transactionId=one&action=exec", oneBody), oneBody));
    ASSERT_TRUE(second.sendWholeRequest(kvatest::requestParams("POST", "transactionId=two&action=exec", twoBody), twoBody));
    const kvaint::ExecResult one = onlyResult(first.readReply(60000));
    const kvaint::ExecResult two = onlyResult(second.readReply(60000));
    EXPECT_EQ(one.output, "met one\n");
    EXPECT_EQ(two.output, "met two\n");
}

// A web server's kept connection goes back to the intake between its
// requests: its next request is served by a process that is free, never
// kept waiting behind the one that served its last request, which is now
// busy with a long one.
TEST_F(Workers, ARequestOnAKeptConnectionIsServedWhileTheProcessThatServedItsLastIsBusy) {
    startAgent(2);
    kvatest::FcgiConnection kept(root.socketPath());
    const auto sendTest = [&kept](const std::string& id) {
        return kept.beginRequest(true) &&
               kept.sendParams(kvatest::requestParams("POST", "transactionId=" + id + "&action=test")) &&
               kept.endStdin();
    };
    ASSERT_TRUE(sendTest("kept1"));
    ASSERT_EQ(kept.readReply(60000).out, kTestOk);
    // The first free process takes the long request: the one that has just
    // served the kept connection.
    auto running = execInBackground(root.socketPath(), "long", blocker.name(), {marks.path(), "a"});
    ASSERT_TRUE(marks.waitFor("begun-a"));
    ASSERT_TRUE(sendTest("kept2"));
    const kvatest::FcgiReply reply = kept.readReply(60000);
    EXPECT_EQ(reply.out, kTestOk);
    EXPECT_TRUE(reply.ended);
    EXPECT_FALSE(marks.has("go-a"));  // answered while the long one still ran
    marks.create("go-a");
    EXPECT_EQ(onlyResult(replyOf(running)).output, "done a\n");
}

TEST_F(Workers, KilledServingProcessIsReplacedAndItsTransactionFreed) {
    startAgent(2);
    const std::vector<pid_t> before = kvatest::childrenOf(agent->pid());
    auto doomed = execInBackground(root.socketPath(), "killed", blocker.name(), {marks.path(), "k"});
    ASSERT_TRUE(marks.waitFor("begun-k"));
    const pid_t utility = pidFromMark(marks, "k");
    const pid_t server = kvatest::parentOf(utility);
    ASSERT_NE(std::find(before.begin(), before.end(), server), before.end()) << server;

    ASSERT_EQ(kill(server, SIGKILL), 0);
    EXPECT_FALSE(replyOf(doomed).ended);
    ASSERT_TRUE(eventually([&] {
        std::vector<pid_t> now = kvatest::childrenOf(agent->pid());
        return now.size() == 2 && std::find(now.begin(), now.end(), server) == now.end();
    })) << kvatest::childrenOf(agent->pid()).size();
    marks.create("go-k");  // the orphaned utility may end now

    EXPECT_EQ(agent->post("transactionId=other&action=test").out, kTestOk);
    // The transaction's lock died with its holder.
    auto again = execInBackground(root.socketPath(), "killed", blocker.name(), {marks.path(), "a"});
    EXPECT_TRUE(marks.waitFor("begun-a"));
    marks.create("go-a");
    EXPECT_EQ(onlyResult(replyOf(again)).output, "done a\n");
    const std::string log = root.readLog();
    EXPECT_NE(log.find("Serving process " + std::to_string(server) + " was ended by signal 9"), std::string::npos)
        << log;
}

TEST_F(Workers, KilledSupervisorLeavesNoServingProcess) {
    for (AgentMode mode : {AgentMode::Foreground, AgentMode::Daemon}) {
        startAgent(3, mode);
        const std::vector<pid_t> servers = kvatest::childrenOf(agent->pid());
        ASSERT_EQ(servers.size(), 3u);
        agent->stop(SIGKILL);
        EXPECT_TRUE(eventually([&] {
            for (pid_t server : servers) {
                if (!kvatest::processGone(server)) return false;
            }
            return true;
        })) << (mode == AgentMode::Daemon ? "daemon" : "foreground");
        agent.reset();
    }
}

TEST_F(Workers, ConcurrentClientsLeaveOnlyWholeLogLines) {
    startAgent(4);
    // Outputs near the log's 4 KiB cut, each of its own letter, so that lines
    // written over one another would show.
    kvalive::ScopedUtility loud{"loud", "head -c 4000 /dev/zero | tr '\\0' \"$1\"; echo"};
    const int kClients = 4;
    const int kRequestsEach = 25;
    std::vector<std::future<int>> clients;
    for (int client = 0; client < kClients; ++client) {
        clients.push_back(std::async(std::launch::async, [&, client] {
            int answered = 0;
            const std::string letter(1, static_cast<char>('a' + client));
            for (int i = 0; i < kRequestsEach; ++i) {
                kvaint::ExecResult result = onlyResult(
                    execNow(root.socketPath(), "c" + letter + std::to_string(i), loud.name(), {letter}));
                if (result.code == 0 && result.output == std::string(4000, letter[0]) + "\n") ++answered;
            }
            return answered;
        }));
    }
    for (auto& client : clients) EXPECT_EQ(client.get(), kRequestsEach);

    // A line written into another would leave two line starts in one line
    // and a line without any.
    const std::regex whole(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[AGENT\]\[[^\]]*\]\[(INFO|DEBUG|ERROR)\]: .*)");
    const std::regex lineStart(R"(\d{2}:\d{2}:\d{2} \[AGENT\]\[)");
    std::istringstream lines(root.readLog());
    std::string line;
    int count = 0;
    int longLines = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_TRUE(std::regex_match(line, whole)) << line.substr(0, 200);
        const auto starts = std::distance(std::sregex_iterator(line.begin(), line.end(), lineStart), std::sregex_iterator());
        EXPECT_EQ(starts, 1) << line.substr(0, 200);
        for (char letter : {'a', 'b', 'c', 'd'}) {
            if (line.find(std::string(4000, letter)) != std::string::npos) ++longLines;
        }
    }
    EXPECT_GE(count, kClients * kRequestsEach * 3);
    // Each output is logged at least once, whole.
    EXPECT_GE(longLines, kClients * kRequestsEach);
}

}  // namespace
