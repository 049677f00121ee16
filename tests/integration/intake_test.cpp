// The intake against the live agent: connections that have not yet sent a
// whole request, or have not proven that they come from the front end, cost
// a serving process nothing. Verdicts are events (an answer, a closed
// connection, the agent's exit status, log lines), never durations: a
// request answered while other connections are open and silent, with no
// client timeout to end them, proves that they do not hold the process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/live_agent.h"
#include "tests/soak/live_fixtures.h"
#include "tests/support/agent_process.h"

namespace {

using kvaint::exitCode;
using kvatest::AgentMode;
using kvatest::AgentProcess;
using kvatest::AgentRoot;
using kvatest::eventually;
using kvatest::FcgiConnection;
using kvatest::FcgiParams;
using kvatest::FcgiReply;
using kvatest::requestParams;

const std::string kTestOk = "Content-type: text/html\n\nOK";
const std::string kKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
const char* const kKeyParameter = "KVA_FRONT_END_KEY";
const std::string kUntrustedReason = "Untrusted front end: the request carries no KVA_FRONT_END_KEY";
const int kPatienceMs = 60000;

// BEGIN and the first bytes of a PARAMS record that announces more: a
// request whose variables never become complete.
const std::string kVariablesBegun = std::string(
                                        "\1\1\0\1\0\10\0\0"
                                        "\0\1\0\0\0\0\0\0"
                                        "\1\4\0\1\0\11\0\0",
                                        24) +
                                    "\x0e\x01REQ";

// The agent's FCGI_MAX_CONNS: the kept connections one process holds.
constexpr unsigned kMaxKept = 16;


// One FastCGI name-value pair whose value's length takes four bytes.
std::string longPair(const std::string& name, const std::string& value) {
    const std::size_t size = value.size();
    std::string pair(1, static_cast<char>(name.size()));
    pair += static_cast<char>(0x80 | ((size >> 24) & 0x7f));
    pair += static_cast<char>((size >> 16) & 0xff);
    pair += static_cast<char>((size >> 8) & 0xff);
    pair += static_cast<char>(size & 0xff);
    return pair + name + value;
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

class Intake : public ::testing::Test {
protected:
    void start(unsigned workers, const std::vector<std::string>& extra) {
        std::vector<std::string> args{"--workers", std::to_string(workers)};
        args.insert(args.end(), extra.begin(), extra.end());
        agent = std::make_unique<AgentProcess>(root, workers > 1 ? AgentMode::Daemon : AgentMode::Foreground, args);
    }

    // The key file as the package leaves it: root's, readable by kvaadm's group.
    void installKey() const {
        const std::string path = root.internalDir() + "/front_end_key";
        kvalive::writeFileText(path, kKey, 0640);
        ASSERT_EQ(chown(path.c_str(), 0, kvatest::ensureServiceAccount().gid), 0);
    }

    FcgiParams keyed(const std::string& query, const std::string& body = "") const {
        FcgiParams params = requestParams("POST", query, body);
        kvatest::setParam(params, kKeyParameter, kKey);
        return params;
    }

    FcgiReply keyedTest(const std::string& transactionId) const {
        return kvatest::fcgiRequest(root.socketPath(), keyed("transactionId=" + transactionId + "&action=test"));
    }

    int acceptedConnections() const { return kvaint::intakeSockets(agent->pid()); }

    // The count once the intake holds nothing: a start-up probe's connection
    // may still be there for a moment.
    int idleConnections() const {
        kvalive::waitUntilIdle(agent->pid());
        return acceptedConnections();
    }

    // Connections that begin a request and fall silent for good, once the
    // agent has accepted every one of them.
    std::vector<std::unique_ptr<FcgiConnection>> silentRequests(std::size_t count) {
        const int before = idleConnections();
        std::vector<std::unique_ptr<FcgiConnection>> silent;
        for (std::size_t index = 0; index < count; ++index) {
            silent.push_back(std::make_unique<FcgiConnection>(root.socketPath()));
            EXPECT_TRUE(silent.back()->sendRaw(kVariablesBegun));
        }
        EXPECT_TRUE(eventually([&] { return acceptedConnections() >= before + static_cast<int>(count); }, kPatienceMs))
            << acceptedConnections() << " connections, " << before << " before";
        return silent;
    }

    AgentRoot root;
    std::unique_ptr<AgentProcess> agent;
};

// No client timeout: only the intake lets the keyed request through while
// the silent ones are open (one used to hold each serving process for good).
TEST_F(Intake, SilentConnectionsHoldNoServingProcess) {
    for (unsigned workers : {1u, 2u}) {
        installKey();
        start(workers, {"--client-timeout", "0", "--stop-timeout", "1"});
        const auto silent = silentRequests(8);
        const FcgiReply reply = keyedTest("through" + std::to_string(workers));
        EXPECT_EQ(reply.out, kTestOk) << workers;
        EXPECT_TRUE(reply.ended) << workers;
        agent.reset();
    }
}

// Their bodies are not read on behalf of refused clients: the agent closes
// the connection while the client is still sending, instead of taking in
// megabytes first.
TEST_F(Intake, ARefusedRequestsBodyIsNotDrained) {
    installKey();
    start(1, {"--max-body", "1000"});
    const std::string body(8 * 1024 * 1024, 'b');
    struct Case {
        const char* name;
        FcgiParams params;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"without the key", requestParams("POST", "transactionId=nokey&action=exec", body),
         "Status: 403 Forbidden\r\n"},
        {"over --max-body", keyed("transactionId=large&action=exec", body), "Status: 413 Payload Too Large\r\n"},
    };
    for (const Case& c : cases) {
        FcgiConnection connection(root.socketPath());
        ASSERT_TRUE(connection.beginRequest());
        ASSERT_TRUE(connection.sendParams(c.params));
        EXPECT_FALSE(connection.sendStdin(body) && connection.endStdin()) << c.name << ": the whole body was taken in";
        const FcgiReply reply = connection.readReply(kPatienceMs);
        EXPECT_EQ(reply.out.rfind(c.status, 0), 0u) << c.name << ": " << reply.out;
    }
    EXPECT_EQ(keyedTest("after").out, kTestOk);
}

// Lines of one refusal reason in the log: those logged whole, and those
// only counted in "… N more refused: <reason>" lines.
struct RefusalLines {
    std::size_t whole = 0;
    std::size_t counted = 0;
};

RefusalLines refusalLines(const std::string& log, const std::string& wholeLine, const std::string& reason) {
    const std::string countPrefix = "[ERROR]: \u2026 ";
    const std::string countSuffix = " more refused: " + reason + "\n";
    RefusalLines lines;
    lines.whole = occurrences(log, wholeLine);
    for (std::size_t at = log.find(countPrefix); at != std::string::npos; at = log.find(countPrefix, at + 1)) {
        const std::size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end + 1 - at);
        if (line.size() > countSuffix.size() &&
            line.compare(line.size() - countSuffix.size(), std::string::npos, countSuffix) == 0) {
            lines.counted += std::stoul(line.substr(countPrefix.size()));
        }
    }
    return lines;
}

// Sends that many keyless requests, each refused with 403; returns the whole
// seconds they took.
long long keylessFlood(const AgentRoot& root, std::size_t requests) {
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t index = 0; index < requests; ++index) {
        const FcgiReply reply =
            kvatest::fcgiRequest(root.socketPath(), requestParams("POST", "transactionId=flood&action=test"));
        EXPECT_EQ(reply.out.rfind("Status: 403 Forbidden\r\n", 0), 0u) << reply.out;
    }
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
}

// Every keyless request is accounted for in the log, but only a few whole
// lines a second say so; the rest are counted in summary lines.
TEST_F(Intake, AKeylessFloodIsLoggedAFewLinesASecondAndCounted) {
    installKey();
    start(1, {});
    constexpr std::size_t kRequests = 300;
    const long long seconds = keylessFlood(root, kRequests);
    // The counts of the last second are logged once it has passed.
    const std::string wholeLine = "[ERROR]: [AGENT][SYSTEM ERROR]: " + kUntrustedReason + "\n";
    RefusalLines lines;
    const bool accounted = eventually(
        [&] {
            lines = refusalLines(root.readLog(), wholeLine, kUntrustedReason);
            return lines.whole + lines.counted == kRequests;
        },
        kPatienceMs);
    EXPECT_TRUE(accounted) << lines.whole << " whole lines, " << lines.counted << " counted";
    // A window of a second at most every second, and the first of them.
    EXPECT_LE(lines.whole, 5u * static_cast<std::size_t>(seconds + 2)) << seconds << " s";
    EXPECT_GT(lines.counted, 0u);
}

// A key file that cannot be read refuses everyone with an ERROR line that
// names it; in a keyless flood those lines are limited like the refusals.
TEST_F(Intake, AnUnreadableKeyFileIsLoggedAFewLinesASecondInAKeylessFlood) {
    const std::string path = root.internalDir() + "/front_end_key";
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    start(1, {});
    constexpr std::size_t kRequests = 300;
    const long long seconds = keylessFlood(root, kRequests);
    const std::string wholeLine = "[ERROR]: Unable to open the front-end key file " + path + ": not a regular file\n";
    RefusalLines lines;
    const bool accounted = eventually(
        [&] {
            lines = refusalLines(root.readLog(), wholeLine, "front-end key file cannot be read");
            return lines.whole + lines.counted == kRequests;
        },
        kPatienceMs);
    EXPECT_TRUE(accounted) << lines.whole << " whole lines, " << lines.counted << " counted";
    EXPECT_LE(lines.whole, 5u * static_cast<std::size_t>(seconds + 2)) << seconds << " s";
    EXPECT_GT(lines.counted, 0u);
}

// One deadline for the process: kept connections that each begin a request
// and fall silent are all answered when it passes, and the agent ends with
// its own status, not the last-resort alarm (stop timeout + 15 s) that one
// deadline per connection in turn used to reach.
TEST_F(Intake, SilentKeptConnectionsShareTheStopDeadline) {
    start(1, {"--stop-timeout", "2"});
    std::vector<std::unique_ptr<FcgiConnection>> kept;
    for (unsigned index = 0; index < kMaxKept; ++index) {
        kept.push_back(std::make_unique<FcgiConnection>(root.socketPath()));
        ASSERT_TRUE(kept.back()->beginRequest(true));
        ASSERT_TRUE(kept.back()->sendParams(requestParams("POST", "transactionId=kept&action=test")));
        ASSERT_TRUE(kept.back()->endStdin());
        ASSERT_EQ(kept.back()->readReply(kPatienceMs).out, kTestOk);
    }
    for (auto& connection : kept) ASSERT_TRUE(connection->sendRaw(kVariablesBegun));
    ASSERT_EQ(kill(agent->pid(), SIGTERM), 0);
    const std::string answer =
        "Status: 503 Service Unavailable\r\nContent-type: text/plain\r\n\r\n"
        "[AGENT][SYSTEM ERROR]: The agent is stopping and the request was not complete 2 s "
        "after the stop (5 bytes of variables received)";
    for (auto& connection : kept) {
        const FcgiReply reply = connection->readReply(kPatienceMs);
        EXPECT_EQ(reply.out, answer);
        EXPECT_TRUE(reply.ended);
    }
    EXPECT_EQ(exitCode(agent->waitForExit(kPatienceMs)), 0);
}

// A connection accepted just before the stop has not sent its request yet:
// it cannot go back to the socket's queue for the next agent, so its
// request is served when it comes within the stop deadline. The idle kept
// connection beside it shows when the stop has closed what it closes.
TEST_F(Intake, ARequestSentJustAfterTheStopOnAnAcceptedConnectionIsServed) {
    start(1, {"--stop-timeout", "30"});
    FcgiConnection kept(root.socketPath());
    ASSERT_TRUE(kept.beginRequest(true));
    ASSERT_TRUE(kept.sendParams(requestParams("POST", "transactionId=kept&action=test")));
    ASSERT_TRUE(kept.endStdin());
    ASSERT_EQ(kept.readReply(kPatienceMs).out, kTestOk);
    // The kept connection comes back to the intake after its answer; only
    // then does a new one count as accepted (and the serving process is free
    // for it).
    ASSERT_TRUE(eventually([&] { return acceptedConnections() == 1; }, kPatienceMs));
    FcgiConnection fresh(root.socketPath());
    ASSERT_TRUE(eventually([&] { return acceptedConnections() == 2; }, kPatienceMs));
    ASSERT_EQ(kill(agent->pid(), SIGTERM), 0);
    ASSERT_TRUE(kept.waitForClose(kPatienceMs));
    ASSERT_TRUE(fresh.beginRequest());
    ASSERT_TRUE(fresh.sendParams(requestParams("POST", "transactionId=fresh&action=test")));
    ASSERT_TRUE(fresh.endStdin());
    const FcgiReply reply = fresh.readReply(kPatienceMs);
    EXPECT_EQ(reply.out, kTestOk);
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(exitCode(agent->waitForExit(kPatienceMs)), 0);
}

// Out of descriptors, accepting rests and serving goes on. The agent starts
// with a descriptor limit that leaves room for a few connections (a process
// of another account cannot be given one from here): with that many silent
// ones held, the next accept fails; once they go, the agent serves again. The
// room is what one request needs: its connection, tmp, its transaction's
// directory and a log line.
TEST_F(Intake, RunningOutOfDescriptorsPausesAcceptingAndServingGoesOn) {
    if (kvatest::agentIsWrapped()) GTEST_SKIP() << "the wrapper keeps descriptors of its own";
    start(1, {});
    ASSERT_EQ(keyedTest("probe").out, kTestOk);
    const int idle = kvalive::openDescriptorCount(agent->pid());
    constexpr int kRoom = 5;
    const std::string limit = std::to_string(kvalive::limitLeavingRoom(agent->pid(), kRoom));
    agent.reset();
    {
        kvalive::ScopedEnvironment wrapper("KVA_AGENT_WRAPPER", "prlimit --nofile=" + limit + ":" + limit);
        start(1, {"--client-timeout", "0"});
    }
    std::vector<std::unique_ptr<FcgiConnection>> silent;
    for (int index = 0; index < kRoom + 4; ++index) {
        silent.push_back(std::make_unique<FcgiConnection>(root.socketPath()));
        ASSERT_TRUE(silent.back()->sendRaw(kVariablesBegun));
    }
    // All held: the accepts after them have failed. (A count of descriptors
    // against the idle one would race with what the probe's request still
    // held while its answer was already on its way.)
    ASSERT_TRUE(eventually(
        [&] { return root.readLog().find("Accepting a connection failed: Too many open files") != std::string::npos; },
        kPatienceMs))
        << kvalive::openDescriptorCount(agent->pid()) << " descriptors open, " << idle << " when idle, limit "
        << limit;
    silent.clear();
    const FcgiReply reply = keyedTest("after");
    EXPECT_EQ(reply.out, kTestOk);
    EXPECT_TRUE(agent->running());
}

// Only the request's own variables count against the client timeout, from
// the accept or the last answer: management records do not keep an idle
// kept connection open.
TEST_F(Intake, ManagementRecordsDoNotKeepAnIdleConnectionOpen) {
    start(1, {"--client-timeout", "1"});
    FcgiConnection kept(root.socketPath());
    ASSERT_TRUE(kept.beginRequest(true));
    ASSERT_TRUE(kept.sendParams(requestParams("POST", "transactionId=idle&action=test")));
    ASSERT_TRUE(kept.endStdin());
    ASSERT_EQ(kept.readReply(kPatienceMs).out, kTestOk);
    // FCGI_GET_VALUES asking for FCGI_MAX_REQS, again and again.
    const std::string getValues = std::string("\1\11\0\0\0\17\0\0\15\0", 10) + "FCGI_MAX_REQS";
    bool closed = false;
    for (int round = 0; round < 300 && !closed; ++round) {
        closed = !kept.sendRaw(getValues) || kept.waitForClose(200);
    }
    EXPECT_TRUE(closed);
}

// The cap on kept connections closes an idle one, never one that carries a
// request.
TEST_F(Intake, TheKeptConnectionCapSparesAConnectionCarryingARequest) {
    start(1, {});
    std::vector<std::unique_ptr<FcgiConnection>> kept;
    const auto serveKept = [&](FcgiConnection& connection, const std::string& id) {
        ASSERT_TRUE(connection.beginRequest(true));
        ASSERT_TRUE(connection.sendParams(requestParams("POST", "transactionId=" + id + "&action=test")));
        ASSERT_TRUE(connection.endStdin());
        ASSERT_EQ(connection.readReply(kPatienceMs).out, kTestOk);
    };
    for (unsigned index = 0; index < kMaxKept; ++index) {
        kept.push_back(std::make_unique<FcgiConnection>(root.socketPath()));
        serveKept(*kept.back(), "kept" + std::to_string(index));
    }
    // The oldest begins its next request; then one more is kept.
    FcgiConnection& oldest = *kept.front();
    ASSERT_TRUE(oldest.beginRequest(true));
    FcgiConnection another(root.socketPath());
    serveKept(another, "another");
    ASSERT_TRUE(oldest.sendParams(requestParams("POST", "transactionId=carried&action=test")));
    ASSERT_TRUE(oldest.endStdin());
    const FcgiReply reply = oldest.readReply(kPatienceMs);
    EXPECT_EQ(reply.out, kTestOk);
    EXPECT_TRUE(reply.ended);
    // The idle one next in age made the room.
    EXPECT_TRUE(kept[1]->waitForClose(kPatienceMs));
}

// A connection whose request arrived while the process was busy with
// another is read before it is judged: its deadline passed meanwhile, but
// its bytes came in time.
TEST_F(Intake, ARequestThatArrivedWhileTheProcessWasBusyIsServed) {
    const kvaint::MarksDir marks(root);
    const kvalive::ScopedUtility hold("hold", std::string(kvaint::kWaitForFunction) +
                                                  ": > \"$1/begun\"\n"
                                                  "wait_for \"$1/go\" || exit 9\n");
    start(1, {"--client-timeout", "1"});
    const int idle = idleConnections();
    FcgiConnection early(root.socketPath());
    // Both accepted before either sends: the busy request is then read from
    // the poll, like the early one afterwards.
    FcgiConnection busy(root.socketPath());
    ASSERT_TRUE(eventually([&] { return acceptedConnections() >= idle + 2; }, kPatienceMs));
    const auto accepted = std::chrono::steady_clock::now();
    const std::string body = kvaint::execBody(hold.name(), {marks.path()});
    ASSERT_TRUE(busy.beginRequest());
    ASSERT_TRUE(busy.sendParams(requestParams("POST", "transactionId=busy&action=exec", body)));
    ASSERT_TRUE(busy.sendStdin(body));
    ASSERT_TRUE(busy.endStdin());
    ASSERT_TRUE(marks.waitFor("begun"));
    ASSERT_TRUE(early.beginRequest());
    ASSERT_TRUE(early.sendParams(requestParams("POST", "transactionId=early&action=test")));
    ASSERT_TRUE(early.endStdin());
    // The process goes on only once the early connection's deadline has
    // passed.
    ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - accepted > std::chrono::milliseconds(1500); },
                           kPatienceMs));
    marks.create("go");
    EXPECT_EQ(kvaint::onlyResult(busy.readReply(kPatienceMs)).code, 0);
    const FcgiReply reply = early.readReply(kPatienceMs);
    EXPECT_EQ(reply.out, kTestOk);
    EXPECT_TRUE(reply.ended);
}

// A client that shuts its sending side after a whole request is not gone:
// it gets its answer, on a fresh connection and on a kept one.
TEST_F(Intake, AHalfClosedClientGetsItsAnswer) {
    const kvalive::ScopedFile wrapper(root.internalDir() + "/agent_put_wrapper.sh", "#!/bin/sh\nexit 0\n", 0755);
    start(1, {});
    for (bool keep : {false, true}) {
        FcgiConnection connection(root.socketPath());
        if (keep) {
            ASSERT_TRUE(connection.beginRequest(true));
            ASSERT_TRUE(connection.sendParams(requestParams("POST", "transactionId=first&action=test")));
            ASSERT_TRUE(connection.endStdin());
            ASSERT_EQ(connection.readReply(kPatienceMs).out, kTestOk);
        }
        ASSERT_TRUE(connection.beginRequest(keep));
        const std::string id = keep ? "half-kept" : "half";
        ASSERT_TRUE(connection.sendParams(requestParams("POST", "transactionId=" + id + "&action=put&file=a.txt&tar=0", "abc")));
        ASSERT_TRUE(connection.sendStdin("abc"));
        ASSERT_TRUE(connection.endStdin());
        connection.shutDownSending();
        const FcgiReply reply = connection.readReply(kPatienceMs);
        EXPECT_EQ(reply.out, kTestOk) << keep;
        EXPECT_TRUE(reply.ended) << keep;
    }
}


// Variables without the key cost the agent one record's worth at most: a
// client that sends more before its key is refused at once, without waiting
// for the rest (no client timeout here: it used to be held until its
// variables ended). A web server that sends its key first may send as many
// variables as ever.
TEST_F(Intake, VariablesWithoutTheKeyAreRefusedOnceTheyPassARecord) {
    installKey();
    start(1, {"--client-timeout", "0"});
    FcgiConnection keyless(root.socketPath());
    ASSERT_TRUE(keyless.beginRequest());
    const std::string filler(60000, 'f');
    // Two records of variables of request 1, never ended.
    for (const char* name : {"HTTP_A", "HTTP_B"}) {
        const std::string pair = longPair(name, filler);
        const std::string header = {1, 4, 0, 1, static_cast<char>(pair.size() >> 8), static_cast<char>(pair.size() & 0xff),
                                    0, 0};
        ASSERT_TRUE(keyless.sendRaw(header + pair));
    }
    const FcgiReply refused = keyless.readReply(kPatienceMs);
    EXPECT_TRUE(refused.ended);
    EXPECT_NE(refused.out.find("Status: 403"), std::string::npos) << refused.out;

    FcgiParams large = keyed("transactionId=large&action=test");
    for (int index = 0; index < 6; ++index) large.push_back({"HTTP_X" + std::to_string(index), filler});
    const FcgiReply served = kvatest::fcgiRequest(root.socketPath(), large);
    EXPECT_EQ(served.out, kTestOk);
    EXPECT_TRUE(served.ended);
}

// A connection that has sent nothing gets a short grace at a stop, never the
// stop timeout (ten minutes here): the agent ends long before it would.
TEST_F(Intake, SilentConnectionsDoNotHoldTheStop) {
    start(1, {"--stop-timeout", "600", "--client-timeout", "0"});
    const int idle = idleConnections();
    std::vector<std::unique_ptr<FcgiConnection>> silent;
    for (int index = 0; index < 20; ++index) silent.push_back(std::make_unique<FcgiConnection>(root.socketPath()));
    ASSERT_TRUE(eventually([&] { return acceptedConnections() >= idle + 20; }, kPatienceMs));
    // Ended by the stop itself, not by the test's last resort (SIGKILL).
    const int status = agent->stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the stop waited for silent clients: " << status;
    for (const auto& connection : silent) EXPECT_TRUE(connection->waitForClose(kPatienceMs));
}

// After an answer the rest of an unread body is dropped for about a second
// at most: a client that goes on trickling it does not hold the connection
// (it used to, for as long as it sent a byte within every two seconds).
TEST_F(Intake, AClientTricklingAnUnreadBodyAfterItsAnswerIsClosed) {
    start(1, {"--client-timeout", "0"});
    FcgiConnection client(root.socketPath());
    ASSERT_TRUE(client.beginRequest());
    FcgiParams params = requestParams("POST", "transactionId=trickle&action=test");
    kvatest::setParam(params, "CONTENT_LENGTH", "1000000");
    ASSERT_TRUE(client.sendParams(params));
    ASSERT_TRUE(client.sendStdin("start of a body"));
    const FcgiReply reply = client.readReply(kPatienceMs);
    ASSERT_EQ(reply.out, kTestOk);
    // A byte every tenth of a second for up to a minute; a send that fails
    // tells that the agent has closed the connection (its shut sending side
    // alone does not).
    bool closed = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!closed && std::chrono::steady_clock::now() < until) {
        closed = !client.sendStdin("x");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(closed) << "held while the client trickled";
}

// A client that asks management questions without end and never reads the
// answers costs the agent a bounded share: it is given up, and a keyed
// request meanwhile is served.
TEST_F(Intake, AManagementFloodIsGivenUpAndKeyedRequestsAreServed) {
    installKey();
    start(1, {});
    // FCGI_GET_VALUES asking for FCGI_MAX_CONNS, again and again.
    const std::string question = std::string("\1\11\0\0\0\20\0\0\16\0", 10) + "FCGI_MAX_CONNS";
    std::string asked;
    while (asked.size() < 64 * 1024) asked += question;
    std::vector<std::unique_ptr<FcgiConnection>> flooders;
    for (int index = 0; index < 4; ++index) flooders.push_back(std::make_unique<FcgiConnection>(root.socketPath()));
    std::vector<bool> givenUp(flooders.size(), false);
    for (int round = 0; round < 2000; ++round) {
        bool all = true;
        for (std::size_t index = 0; index < flooders.size(); ++index) {
            if (!givenUp[index]) givenUp[index] = !flooders[index]->sendRaw(asked);
            all = all && givenUp[index];
        }
        if (all) break;
    }
    for (std::size_t index = 0; index < flooders.size(); ++index) EXPECT_TRUE(givenUp[index]) << index;
    const FcgiReply reply = keyedTest("beside");
    EXPECT_EQ(reply.out, kTestOk);
    EXPECT_NE(root.readLog().find("The client does not read the answers to its records"), std::string::npos);
}

}  // namespace
