// The request loop of a running agent over FastCGI: answers, error texts and
// their log lines, misbehaving clients, and that nothing ends the loop.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/agent_process.h"

namespace {

using kvatest::AgentProcess;
using kvatest::AgentRoot;
using kvatest::FcgiConnection;
using kvatest::FcgiParams;
using kvatest::FcgiReply;
using kvatest::requestParams;

// The block the agent writes before a normal answer; failures found after it are appended to it,
// behind kPrefix.
const std::string kHeader = "Content-type: text/html\n\n";
// The prefix the loop puts before every error text it sends; the handler's own log line for the
// same failure lacks it.
const std::string kPrefix = "[AGENT][SYSTEM ERROR]: ";

// Counts non-overlapping occurrences of a non-empty piece, resuming after each match; for example,
// "aaaa" with "aa" gives 2.
std::size_t countOf(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

// Every path below dir, relative to it.
std::set<std::string> treeOf(const std::string& dir) {
    // A sorted set without duplicates, so two snapshots compare with == and an empty set means the
    // directory holds nothing; a missing dir makes the iterator throw.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        names.insert(std::filesystem::relative(entry.path(), dir).string());
    }
    return names;
}

// Each test gets a fresh root and an agent started on it; agent is declared after root because it
// is constructed from it, and it is destroyed before it.
class RequestLoop : public ::testing::Test {
protected:
    // A GET is always refused by the loop with 405, so this is the cheap way to produce a failure.
    FcgiReply get(const std::string& query) const { return agent.request(requestParams("GET", query)); }

    // Proves the loop still answers after the abuse that came before: a test action with its own
    // transaction must come back as exactly the header plus OK.
    void expectServing() const {
        FcgiReply reply = agent.post("transactionId=alive&action=test");
        EXPECT_EQ(reply.out, kHeader + "OK");
        EXPECT_TRUE(reply.ended);
    }

    AgentRoot root;
    AgentProcess agent{root};
};

TEST_F(RequestLoop, TestActionAnswersExactlyAndClearsItsTransaction) {
    FcgiReply reply = agent.post("transactionId=t1&action=test");
    EXPECT_EQ(reply.out, kHeader + "OK");
    EXPECT_EQ(reply.err, "");
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.appStatus, 0u);
    EXPECT_EQ(reply.protocolStatus, 0);
    // The transaction's files must be gone once it clears, so the tmp directory is left with no
    // entries at all.
    EXPECT_TRUE(treeOf(root.tmpDir()).empty());
}

// Web servers read a bare text as a broken gateway or as a success; a refusal
// before the header carries a status of its own.
TEST_F(RequestLoop, FailuresBeforeTheHeaderAnswerTheirStatusAndTheErrorText) {
    struct Case {
        const char* name;
        FcgiParams params;
        std::string text;
        std::string status;
    };
    // Both sets start from a valid request and lose one variable, so that variable is the only
    // fault the agent can report.
    FcgiParams noMethod = requestParams("POST", "transactionId=t1&action=test");
    kvatest::removeParam(noMethod, "REQUEST_METHOD");
    FcgiParams noQuery = requestParams("POST", "");
    kvatest::removeParam(noQuery, "QUERY_STRING");
    const std::vector<Case> cases = {
        {"GET", requestParams("GET", "transactionId=t1&action=test"),
         "Invalid HTTP request: wrong request method GET", "405 Method Not Allowed"},
        {"lower-case post", requestParams("post", "transactionId=t1&action=test"),
         "Invalid HTTP request: wrong request method post", "405 Method Not Allowed"},
        {"unparsable query", requestParams("POST", "1a=2"), "Cannot parse query string: 1a=2", "400 Bad Request"},
        {"empty query", requestParams("PUT", ""), "Cannot parse query string: ", "400 Bad Request"},
        {"no REQUEST_METHOD", noMethod, "Cannot get header: REQUEST_METHOD", "500 Internal Server Error"},
        {"no QUERY_STRING", noQuery, "Cannot get header: QUERY_STRING", "500 Internal Server Error"},
    };
    // Each refusal carries a status line, a plain-text type and CRLF separators; the log's
    // transaction field is empty because no request in this test has started a transaction before
    // these cases.
    for (const Case& c : cases) {
        FcgiReply reply = agent.request(c.params);
        EXPECT_EQ(reply.out, "Status: " + c.status + "\r\nContent-type: text/plain\r\n\r\n" + kPrefix + c.text)
            << c.name;
        EXPECT_TRUE(reply.ended) << c.name;
        EXPECT_NE(root.readLog().find("[AGENT][][ERROR]: " + kPrefix + c.text + "\n"), std::string::npos)
            << c.name << "\n"
            << root.readLog();
    }
    // After six refusals of every kind, a normal request must still be answered.
    expectServing();
}

TEST_F(RequestLoop, FailuresAfterTheHeaderFollowIt) {
    struct Case {
        std::string query;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"transactionId=t1", "action is empty"},
        {"transactionId=t1&action=", "action is empty"},
        {"action=test", "Empty transaction id"},
        {"transactionId=&action=test", "Empty transaction id"},
        {"transactionId=t9&action=Test", "Unknown action: Test"},
    };
    // Each answer is the normal header, then the prefixed text, with no status line of its own.
    for (const Case& c : cases) {
        FcgiReply reply = agent.post(c.query);
        EXPECT_EQ(reply.out, kHeader + kPrefix + c.text) << c.query;
        // The handler's own line, then the loop's line with the full text.
        const std::string log = root.readLog();
        // The search cannot match the loop's line: there "ERROR]: " follows "[SYSTEM ", not "[",
        // so this finds only the handler's unprefixed line.
        EXPECT_NE(log.find("[ERROR]: " + c.text + "\n"), std::string::npos) << c.query << "\n" << log;
        EXPECT_NE(log.find("[ERROR]: " + kPrefix + c.text + "\n"), std::string::npos) << c.query << "\n" << log;
    }
    expectServing();
}

// The ids mix dot names, separators, percent-encoded dots and slashes and an encoded NUL; the
// escape name carries the pid so concurrent runs use different targets.
TEST_F(RequestLoop, UnsafeTransactionIdsAreRefusedAndTouchNothingOutsideTmp) {
    const std::string escapeName = "kva-escape-" + std::to_string(getpid());
    const std::vector<std::string> ids = {
        "..", ".", "a/b", "%2e%2e", "a%00b", "a%2Fb", "..%2F..%2F..%2F" + escapeName, "../" + escapeName,
    };
    expectServing();  // the log exists from here on
    // The snapshot is taken after that first request, so the log's creation does not show up in
    // the before/after comparison.
    const std::set<std::string> before = treeOf(root.scratchDir());
    for (const std::string& id : ids) {
        FcgiReply reply = agent.post("transactionId=" + id + "&action=test");
        // rfind at position 0 is a starts-with check: every id must be refused after the header
        // with a prefixed error.
        EXPECT_EQ(reply.out.rfind(kHeader + kPrefix, 0), 0u) << id << ": " << reply.out;
        // The search starts past the header, so an OK anywhere in the body means the test action
        // ran.
        EXPECT_EQ(reply.out.find("OK", kHeader.size()), std::string::npos) << id << ": " << reply.out;
        EXPECT_TRUE(treeOf(root.tmpDir()).empty()) << id;
    }
    std::set<std::string> after = treeOf(root.scratchDir());
    // The scratch tree must be unchanged, so no id created, renamed or deleted anything beside
    // tmp.
    EXPECT_EQ(after, before);
    std::error_code ignored;
    // The escape target must not exist; it is removed anyway, with the error_code overload so
    // nothing throws, so that a failing run leaves nothing behind.
    EXPECT_FALSE(std::filesystem::exists("/tmp/" + escapeName));
    std::filesystem::remove_all("/tmp/" + escapeName, ignored);
    expectServing();
}

TEST_F(RequestLoop, TwentyFailuresInARowDoNotEndServing) {
    const std::string text = kPrefix + "Invalid HTTP request: wrong request method GET";
    // ASSERT stops at the first wrong answer, since later requests would only repeat the failure.
    for (int i = 0; i < 20; ++i) {
        FcgiReply reply = get("transactionId=t1&action=test");
        ASSERT_EQ(reply.out, "Status: 405 Method Not Allowed\r\nContent-type: text/plain\r\n\r\n" + text)
            << "request " << i;
    }
    // The log holds the text alone, without the header block.
    EXPECT_EQ(countOf(root.readLog(), "[ERROR]: " + text + "\n"), 20u) << root.readLog();
    expectServing();
}

TEST_F(RequestLoop, ClientsThatHangUpEarlyDoNotEndServing) {
    // An exec body, so a request that arrived whole would run a command; none of the four below is
    // ever completed.
    const std::string body = "[{\"method\":\"exec\",\"params\":{\"command\":\"x\"}}]";
    FcgiParams params = requestParams("POST", "transactionId=h1&action=exec", body);
    {
        FcgiConnection connection(root.socketPath());
        connection.hangUp();
    }
    {
        FcgiConnection connection(root.socketPath());
        ASSERT_TRUE(connection.beginRequest());
        connection.hangUp();
    }
    {
        FcgiConnection connection(root.socketPath());
        ASSERT_TRUE(connection.beginRequest());
        ASSERT_TRUE(connection.sendParams(params));
        connection.hangUp();
    }
    {
        FcgiConnection connection(root.socketPath());
        ASSERT_TRUE(connection.beginRequest());
        ASSERT_TRUE(connection.sendParams(params));
        ASSERT_TRUE(connection.sendStdin(body.substr(0, 10)));
        connection.hangUp();
    }
    expectServing();
}

TEST_F(RequestLoop, ClientThatLeavesBeforeALargeAnswerDoesNotEndServing) {
    // The answer echoes the query string: far more than the socket buffers
    // hold (yet within the bound of a request's variables), so the agent is
    // still writing when it finds the client gone.
    const std::string query = "1" + std::string(900 * 1024, 'x');
    {
        FcgiConnection connection(root.socketPath());
        ASSERT_TRUE(connection.beginRequest());
        ASSERT_TRUE(connection.sendParams(requestParams("POST", query)));
        ASSERT_TRUE(connection.endStdin());
        connection.hangUp();
    }
    expectServing();
    // Besides answering, the agent process itself must still be alive.
    EXPECT_TRUE(agent.running());
}

TEST_F(RequestLoop, UnreadBodyInChunksDoesNotConfuseTheNextRequest) {
    const std::string body(200 * 1024, 'b');
    // The declared length is equal to, half of and twice the body actually sent; the test action
    // leaves the body unread, so any bytes the loop fails to discard would show up as a wrong
    // answer in expectServing.
    for (std::size_t declared : {body.size(), body.size() / 2, body.size() * 2}) {
        FcgiParams params = requestParams("POST", "transactionId=c1&action=test", body);
        kvatest::setParam(params, "CONTENT_LENGTH", std::to_string(declared));
        FcgiReply reply = kvatest::fcgiRequest(root.socketPath(), params, body, 1000);
        EXPECT_EQ(reply.out, kHeader + "OK") << declared;
        expectServing();
    }
}

TEST_F(RequestLoop, BadContentLengthOnExecIsAnsweredAfterTheHeader) {
    // Letters, a negative number, an empty value and a trailing space; only "-5" is pinned to the
    // prefixed error form, the others need only some non-empty answer other than the body.
    for (const char* length : {"abc", "-5", "", "12 "}) {
        FcgiParams params = requestParams("POST", "transactionId=l1&action=exec", "[]");
        kvatest::setParam(params, "CONTENT_LENGTH", length);
        FcgiReply reply = agent.request(params, "[]");
        // A starts-with check: every bad length is reported after the normal header, not with a
        // status.
        ASSERT_EQ(reply.out.rfind(kHeader, 0), 0u) << length << ": " << reply.out;
        const std::string text = reply.out.substr(kHeader.size());
        EXPECT_FALSE(text.empty()) << length;
        EXPECT_NE(text, "[]") << length;
        if (std::string(length) == "-5") {
            EXPECT_EQ(text.rfind(kPrefix, 0), 0u) << text;
        }
        // The loop logs exactly what it sends.
        EXPECT_NE(root.readLog().find("[ERROR]: " + text + "\n"), std::string::npos) << length << "\n"
                                                                                     << root.readLog();
    }
    expectServing();
}

TEST_F(RequestLoop, LogLinesCarryTheTransactionInProgress) {
    ASSERT_EQ(agent.post("transactionId=t1&action=test").out, kHeader + "OK");
    ASSERT_EQ(agent.post("transactionId=t2&action=Test").out, kHeader + kPrefix + "Unknown action: Test");
    ASSERT_EQ(agent.post("transactionId=t3&action=test").out, kHeader + "OK");
    const std::string log = root.readLog();

    // A date and time, the AGENT tag, a transaction field holding any text without "]", and one of
    // three levels.
    const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[AGENT\]\[[^\]]*\]\[(INFO|DEBUG|ERROR)\]: .*)");
    std::istringstream lines(log);
    std::string text;
    int count = 0;
    while (std::getline(lines, text)) {
        EXPECT_TRUE(std::regex_match(text, line)) << text;
        ++count;
    }
    // At least the six lines checked in order below.
    EXPECT_GE(count, 6);

    // A "started" line carries the transaction that was current before it, empty at first; a
    // "clear" line carries its own id.
    const std::vector<std::string> ordered = {
        "[AGENT][][DEBUG]: Transaction t1 started\n",
        "[AGENT][t1][DEBUG]: Transaction t1 clear\n",
        "[AGENT][][DEBUG]: Transaction t2 started\n",
        "[AGENT][t2][ERROR]: Unknown action: Test\n",
        // A failed request leaves its transaction current for the next one.
        "[AGENT][t2][DEBUG]: Transaction t3 started\n",
        "[AGENT][t3][DEBUG]: Transaction t3 clear\n",
    };
    std::size_t position = 0;
    // Each search begins past the previous match, so the pieces must appear in this order, with
    // anything allowed between them.
    for (const auto& piece : ordered) {
        std::size_t found = log.find(piece, position);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << log;
        position = found + piece.size();
    }
}

}  // namespace
