// Clients that stall, stops that meet a body still arriving, and connections
// that the web server keeps for several requests, against the live agent.
// Every wait is for an event (a closed connection, a log line, an answer);
// the client timeout only decides when those events come.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <sys/stat.h>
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
using kvatest::FcgiReply;
using kvatest::requestParams;

const std::string kTestOk = "Content-type: text/html\n\nOK";
const std::string kErrorLine = "[ERROR]: [AGENT][SYSTEM ERROR]: ";
// Far beyond any client timeout of these tests: only a connection that is
// never given up reaches it.
const int kPatienceMs = 60000;

bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

bool logHas(const AgentRoot& root, const std::string& piece) {
    return eventually([&] { return root.readLog().find(piece) != std::string::npos; }, kPatienceMs);
}

class RequestLoopTimeouts : public ::testing::Test {
protected:
    void start(unsigned workers, const std::vector<std::string>& extra) {
        std::vector<std::string> args{"--workers", std::to_string(workers)};
        args.insert(args.end(), extra.begin(), extra.end());
        agent = std::make_unique<AgentProcess>(root, workers > 1 ? AgentMode::Daemon : AgentMode::Foreground, args);
    }

    // A put of a 100-byte body of which only the first ten bytes come.
    std::unique_ptr<FcgiConnection> stalledPut(const std::string& transactionId) {
        auto connection = std::make_unique<FcgiConnection>(root.socketPath());
        EXPECT_TRUE(connection->beginRequest());
        auto params = requestParams("PUT", "transactionId=" + transactionId + "&action=put&file=a.txt&tar=0");
        kvatest::setParam(params, "CONTENT_LENGTH", "100");
        EXPECT_TRUE(connection->sendParams(params));
        EXPECT_TRUE(connection->sendStdin("ten bytes!"));
        return connection;
    }

    AgentRoot root;
    std::unique_ptr<AgentProcess> agent;
};

// Each stalled client held one of the two serving processes for good.
TEST_F(RequestLoopTimeouts, StalledClientsAreGivenUpAndTheNextRequestIsServed) {
    start(2, {"--client-timeout", "2"});
    FcgiConnection oneByte(root.socketPath());
    ASSERT_TRUE(oneByte.sendRaw(std::string(1, '\1')));
    FcgiConnection halfVariables(root.socketPath());
    ASSERT_TRUE(halfVariables.beginRequest());
    ASSERT_TRUE(halfVariables.sendRaw(std::string("\1\4\0\1\0\11\0\0", 8) + "\x0e\x01REQUEST"));

    EXPECT_EQ(agent->post("transactionId=next&action=test").out, kTestOk);
    EXPECT_TRUE(oneByte.waitForClose(kPatienceMs));
    EXPECT_TRUE(halfVariables.waitForClose(kPatienceMs));
    EXPECT_TRUE(logHas(root, kErrorLine + "No request from the client within 2 s; connection closed\n"));
    EXPECT_TRUE(logHas(root, kErrorLine +
                                 "Client did not send the whole variables of request 1 within 2 s (9 bytes received); "
                                 "connection closed\n"))
        << root.readLog();
}

TEST_F(RequestLoopTimeouts, StalledPutIsGivenUpAndStoresNothing) {
    start(1, {"--client-timeout", "1"});
    auto put = stalledPut("stall");
    EXPECT_TRUE(put->waitForClose(kPatienceMs));
    EXPECT_TRUE(logHas(root, "[AGENT][stall]" + kErrorLine +
                                 "Client stalled for 1 s while sending the body (10 bytes received); request given up\n"))
        << root.readLog();
    EXPECT_FALSE(exists(root.tmpDir() + "/stall/a.txt"));
    EXPECT_EQ(agent->post("transactionId=after&action=test").out, kTestOk);
}

TEST_F(RequestLoopTimeouts, ClientThatDoesNotReadItsAnswerIsGivenUp) {
    start(1, {"--client-timeout", "1"});
    // The answer echoes the query string: far more than the socket buffers
    // hold.
    FcgiConnection silent(root.socketPath());
    ASSERT_TRUE(silent.beginRequest());
    ASSERT_TRUE(silent.sendParams(requestParams("POST", "1" + std::string(900 * 1024, 'x'))));
    ASSERT_TRUE(silent.endStdin());
    EXPECT_TRUE(logHas(root, "[ERROR]: The answer did not reach the client whole: the client has not read it for 1 s; connection closed\n"));
    EXPECT_EQ(agent->post("transactionId=next&action=test").out, kTestOk);
}

// A client that hangs up while a large answer is being written: the
// utility ran, but the answer never arrived whole, so the request is no
// answered one: an ERROR line naming the transaction, and client_gone in
// the metrics instead of answered. Alone and beside other processes.
TEST_F(RequestLoopTimeouts, AnswerLostWhileBeingWrittenIsCountedAsClientGoneAndLogged) {
    // Far more than the socket buffers hold: the agent is still writing
    // when the client hangs up.
    const kvalive::ScopedUtility large("large-output", "head -c 8388608 /dev/zero | tr '\\0' x\n");
    const kvaint::MarksDir marks(root);
    for (unsigned workers : {1u, 2u}) {
        const std::string metrics = marks.mark("lost-" + std::to_string(workers) + ".prom");
        start(workers, {"--metrics-file", metrics});
        const std::string id = "lost" + std::to_string(workers);
        const std::string body = kvaint::execBody(large.name(), {});
        FcgiConnection client(root.socketPath());
        ASSERT_TRUE(client.beginRequest());
        ASSERT_TRUE(client.sendParams(requestParams("POST", "transactionId=" + id + "&action=exec", body)));
        ASSERT_TRUE(client.sendStdin(body));
        ASSERT_TRUE(client.endStdin());
        ASSERT_TRUE(client.waitForReply(kPatienceMs)) << workers;
        client.hangUp();
        EXPECT_TRUE(logHas(root, "[AGENT][" + id + "][ERROR]: The answer did not reach the client whole: "))
            << root.readLog();
        EXPECT_EQ(agent->post("transactionId=after-" + id + "&action=test").out, kTestOk);
        agent->stop();
        const std::string text = kvalive::readFileText(metrics);
        EXPECT_NE(text.find("\nkva_agent_requests_total{action=\"exec\",outcome=\"client_gone\"} 1\n"),
                  std::string::npos)
            << workers << " processes:\n" << text;
        EXPECT_NE(text.find("\nkva_agent_requests_total{action=\"exec\",outcome=\"answered\"} 0\n"),
                  std::string::npos)
            << text;
        const std::string log = root.readLog();
        std::size_t lines = 0;
        for (std::size_t at = log.find("][" + id + "][ERROR]"); at != std::string::npos;
             at = log.find("][" + id + "][ERROR]", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, 1u) << "one ERROR line for the lost answer\n" << log;
    }
}

// No client timeout: only the stop ends the upload, with an answer (the
// header had gone out before the body was read) and its log line.
TEST_F(RequestLoopTimeouts, StopDuringAStalledUploadEndsItWithinTheStopTimeout) {
    for (unsigned workers : {1u, 2u}) {
        const std::size_t logBefore = root.readLog().size();
        start(workers, {"--client-timeout", "0", "--stop-timeout", "1"});
        const std::string id = "upload" + std::to_string(workers);
        auto put = stalledPut(id);
        ASSERT_TRUE(logHas(root, "[AGENT][" + id + "][INFO]: Save file 'a.txt'"));
        ASSERT_EQ(kill(agent->pid(), SIGTERM), 0);
        const std::string text =
            "The agent is stopping and the request was not complete 1 s after the stop (10 bytes of body received)";
        FcgiReply reply = put->readReply(kPatienceMs);
        EXPECT_EQ(reply.out, "Content-type: text/html\n\n[AGENT][SYSTEM ERROR]: " + text) << workers;
        EXPECT_TRUE(reply.ended) << workers << root.readLog();
        EXPECT_EQ(exitCode(agent->waitForExit(kPatienceMs)), 0) << workers;
        EXPECT_NE(root.readLog().find("[AGENT][" + id + "]" + kErrorLine + text + "\n"), std::string::npos)
            << root.readLog();
        EXPECT_FALSE(exists(root.tmpDir() + "/" + id + "/a.txt"));
        {
            // The supervisor tells how each serving process ended.
            const std::string log = root.readLog().substr(logBefore);
            std::size_t ends = 0;
            for (std::size_t at = log.find(" exited with status 0 during the stop\n"); at != std::string::npos;
                 at = log.find(" exited with status 0 during the stop\n", at + 1)) {
                ++ends;
            }
            EXPECT_EQ(ends, workers) << log;
        }
        agent.reset();
    }
}

// Before the header the answer carries a status of its own.
TEST_F(RequestLoopTimeouts, StopWhileTheVariablesStallAnswers503) {
    start(1, {"--client-timeout", "0", "--stop-timeout", "1"});
    kvalive::waitUntilIdle(agent->pid());
    const int idle = kvalive::socketDescriptorCount(agent->pid());
    FcgiConnection connection(root.socketPath());
    ASSERT_TRUE(connection.beginRequest());
    ASSERT_TRUE(connection.sendRaw(std::string("\1\4\0\1\0\11\0\0", 8) + "\x0e\x01REQUEST"));
    // Accepted: the request is the agent's from here on. (Its connection is
    // counted, not all descriptors: start-up may still open the log.)
    ASSERT_TRUE(eventually([&] { return kvalive::socketDescriptorCount(agent->pid()) > idle; }, kPatienceMs));
    ASSERT_EQ(kill(agent->pid(), SIGTERM), 0);
    const std::string text =
        "The agent is stopping and the request was not complete 1 s after the stop (9 bytes of variables received)";
    FcgiReply reply = connection.readReply(kPatienceMs);
    EXPECT_EQ(reply.out, "Status: 503 Service Unavailable\r\nContent-type: text/plain\r\n\r\n[AGENT][SYSTEM ERROR]: " + text);
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(exitCode(agent->waitForExit(kPatienceMs)), 0);
    EXPECT_NE(root.readLog().find(kErrorLine + text + "\n"), std::string::npos) << root.readLog();
}

TEST_F(RequestLoopTimeouts, VariablesOverTheBoundAreRefusedAsABadRequest) {
    start(1, {});
    kvatest::FcgiParams params = requestParams("POST", "transactionId=big&action=test");
    kvatest::setParam(params, "HTTP_X_FILLER", std::string(1024 * 1024, 'f'));
    const std::string text = "[AGENT][SYSTEM ERROR]: Request variables larger than 1048576 bytes";
    FcgiReply reply = agent->request(params);
    EXPECT_EQ(reply.out, "Status: 400 Bad Request\r\nContent-type: text/plain\r\n\r\n" + text);
    EXPECT_TRUE(reply.ended);
    EXPECT_NE(root.readLog().find("[ERROR]: " + text + "\n"), std::string::npos) << root.readLog();
    EXPECT_EQ(agent->post("transactionId=after&action=test").out, kTestOk);
}

TEST_F(RequestLoopTimeouts, KeptConnectionServesEveryRequestOnIt) {
    start(1, {});
    FcgiConnection kept(root.socketPath());
    // The first body is not read by a test request: its rest is skipped.
    const std::string body(200 * 1024, 'b');
    for (const std::string id : {"k1", "k2", "k3"}) {
        ASSERT_TRUE(kept.beginRequest(true));
        ASSERT_TRUE(kept.sendParams(requestParams("POST", "transactionId=" + id + "&action=test", id == "k1" ? body : "")));
        if (id == "k1") {
            ASSERT_TRUE(kept.sendStdin(body));
        }
        ASSERT_TRUE(kept.endStdin());
        FcgiReply reply = kept.readReply(kPatienceMs);
        EXPECT_EQ(reply.out, kTestOk) << id;
        EXPECT_TRUE(reply.ended) << id;
        EXPECT_NE(root.readLog().find("[AGENT][" + id + "][DEBUG]: Transaction " + id + " clear\n"), std::string::npos)
            << id;
    }
}

// One serving process that keeps an idle connection still takes new ones;
// at the stop the idle connection is closed.
TEST_F(RequestLoopTimeouts, IdleKeptConnectionDoesNotBlockANewOne) {
    start(1, {});
    FcgiConnection kept(root.socketPath());
    ASSERT_TRUE(kept.beginRequest(true));
    ASSERT_TRUE(kept.sendParams(requestParams("POST", "transactionId=idle&action=test")));
    ASSERT_TRUE(kept.endStdin());
    ASSERT_EQ(kept.readReply(kPatienceMs).out, kTestOk);

    EXPECT_EQ(agent->post("transactionId=fresh&action=test").out, kTestOk);
    ASSERT_EQ(kill(agent->pid(), SIGTERM), 0);
    EXPECT_TRUE(kept.waitForClose(kPatienceMs));
    EXPECT_EQ(exitCode(agent->waitForExit(kPatienceMs)), 0);
}

// The process is busy with another request when both the stop and a request
// on its kept connection come: that request is answered before it ends.
TEST_F(RequestLoopTimeouts, RequestAlreadySentOnAKeptConnectionIsServedAtTheStop) {
    const kvaint::MarksDir marks(root);
    const kvalive::ScopedUtility hold("hold", std::string(kvaint::kWaitForFunction) +
                                                  ": > \"$1/begun\"\n"
                                                  "wait_for \"$1/go\" || exit 9\n");
    start(1, {});
    FcgiConnection kept(root.socketPath());
    ASSERT_TRUE(kept.beginRequest(true));
    ASSERT_TRUE(kept.sendParams(requestParams("POST", "transactionId=first&action=test")));
    ASSERT_TRUE(kept.endStdin());
    ASSERT_EQ(kept.readReply(kPatienceMs).out, kTestOk);

    auto busy = kvaint::execInBackground(root.socketPath(), "busy", hold.name(), {marks.path()});
    ASSERT_TRUE(marks.waitFor("begun"));
    ASSERT_TRUE(kept.beginRequest(true));
    ASSERT_TRUE(kept.sendParams(requestParams("POST", "transactionId=second&action=test")));
    ASSERT_TRUE(kept.endStdin());
    ASSERT_EQ(kill(agent->pid(), SIGTERM), 0);
    marks.create("go");
    EXPECT_EQ(kvaint::onlyResult(kvaint::replyOf(busy)).code, 0);
    const FcgiReply reply = kept.readReply(kPatienceMs);
    EXPECT_EQ(reply.out, kTestOk);
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(exitCode(agent->waitForExit(kPatienceMs)), 0);
}

TEST_F(RequestLoopTimeouts, KeptConnectionIdleBeyondTheClientTimeoutIsClosed) {
    start(1, {"--client-timeout", "1"});
    FcgiConnection kept(root.socketPath());
    ASSERT_TRUE(kept.beginRequest(true));
    ASSERT_TRUE(kept.sendParams(requestParams("POST", "transactionId=idle&action=test")));
    ASSERT_TRUE(kept.endStdin());
    ASSERT_EQ(kept.readReply(kPatienceMs).out, kTestOk);
    EXPECT_TRUE(kept.waitForClose(kPatienceMs));
    EXPECT_EQ(agent->post("transactionId=fresh&action=test").out, kTestOk);
}

}  // namespace
