// The request envelope: order of the checks, the response header, the test
// action and the answers to every refusal of the handler itself.
#include <cstdio>

#include "agent_fixture.h"
#include "security/access_key.h"

namespace protocol_test {
namespace {

// An empty fixture: every test here uses AgentTest's agent, serve, log capture and transaction
// paths unchanged.
class HandlerTest : public AgentTest {};

TEST_F(HandlerTest, TestActionAnswersOkInsideItsOwnTransaction) {
    LogCapture log;
    // The first log line carries no id and the second carries t1, so the id is in force only after
    // the started line; afterwards no directory remains and no id is carried.
    const Served served = serve("transactionId=t1&action=test");

    EXPECT_FALSE(served.failed);
    EXPECT_EQ(served.response, std::string(kHeader) + "OK");
    const std::vector<std::string> expected = {"[][DEBUG]: Transaction t1 started", "[t1][DEBUG]: Transaction t1 clear"};
    EXPECT_EQ(log.entries(), expected);
    EXPECT_FALSE(fs::exists(transactionPath("t1")));
    EXPECT_EQ(carriedId(), "");
}

TEST_F(HandlerTest, FailedRequestKeepsItsTransactionForTheNextStartedLine) {
    // Action names are case-sensitive, so "Test" is refused as unknown, and the refusal leaves
    // t-old's directory in place.
    const Served unknown = serve("transactionId=t-old&action=Test");
    EXPECT_EQ(unknown.response, std::string(kHeader) + kPrefix + "Unknown action: Test");

    LogCapture log;
    const Served next = serve("transactionId=t-new&action=test");
    EXPECT_EQ(next.response, std::string(kHeader) + "OK");
    // The next request's started line is tagged with the refused id, which is carried until a new
    // transaction begins.
    EXPECT_TRUE(log.has("[t-old][DEBUG]: Transaction t-new started")) << log.text();
    EXPECT_TRUE(fs::is_directory(transactionPath("t-old")));
    // No guard owns this directory, so it is removed by hand; otherwise it would stay for later
    // tests.
    fs::remove_all(transactionPath("t-old"));
}

// The handler checks the front-end key itself unless its caller says each
// request was checked before it was handed over.
TEST_F(HandlerTest, ChecksTheFrontEndKeyUnlessItsCallerHasChecked) {
    // The key file exists for both rows, so only the frontEndVerified flag differs between them.
    const ScopedPath keyFile(agent().internal() + "/front_end_key", "the-front-end-key");
    const HandlerSettings handlerChecks;
    HandlerSettings checkedBefore;
    checkedBefore.frontEndVerified = true;
    struct Case {
        const char* name;
        // Held by reference: the rows refer to the two settings objects above, which outlive the
        // loop.
        const HandlerSettings& settings;
        std::string response;
        int status;
    };
    const Case cases[] = {
        {"handler checks", handlerChecks, std::string(kPrefix) + "Untrusted front end", 403},
        {"checked before", checkedBefore, std::string(kHeader) + "OK", 0},
    };
    // The refused row gets the prefix alone with status 403 and no header; the other gets the
    // header, OK and status 0.
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const Served served = serve("transactionId=f1&action=test", "", row.settings);
        EXPECT_EQ(served.response, row.response);
        EXPECT_EQ(served.status, row.status);
        EXPECT_FALSE(fs::exists(transactionPath("f1")));
    }
}

struct EnvelopeCase {
    const char* name;
    const char* method;
    const char* query;
    std::string response;
    const char* errorLine;      // logged ERROR message, nullptr for none
    const char* transactionId;  // directory that must (not) exist afterwards
    // Whether the directory named by transactionId must exist after the refusal; read only when
    // transactionId is not nullptr.
    bool transactionStarted;
};

// Lets gtest name a failing row by its name instead of dumping its bytes.
void PrintTo(const EnvelopeCase& row, std::ostream* out) { *out << row.name; }

class EnvelopeRefusal : public AgentTest, public ::testing::WithParamInterface<EnvelopeCase> {
protected:
    // Takes the settings apart from the row so the same rows can run under other handler settings;
    // the test shown uses the defaults.
    void expectRefusal(const EnvelopeCase& row, const HandlerSettings& settings);
};

// The id's lock is taken before the header: every refusal is answered
// alike, whether it comes before or after that step.
TEST_P(EnvelopeRefusal, AnswersTheExactTextAndLogsIt) { expectRefusal(GetParam(), HandlerSettings()); }

void EnvelopeRefusal::expectRefusal(const EnvelopeCase& row, const HandlerSettings& settings) {
    LogCapture log;
    FakeRequest request(row.method, row.query);
    const Served served = serve(request, settings);

    EXPECT_TRUE(served.failed);
    EXPECT_EQ(served.response, row.response);
    bool errorLogged = false;
    for (const std::string& entry : log.entries()) {
        if (entry.find("[ERROR]: ") != std::string::npos) {
            // The message starts nine characters after the match; every ERROR entry of the request
            // must equal errorLine, so a second, different error line fails the row.
            EXPECT_EQ(entry.substr(entry.find("[ERROR]: ") + 9), row.errorLine ? row.errorLine : "") << entry;
            errorLogged = true;
        }
    }
    // Covers the opposite case: an expected error line that was never logged, or one logged when
    // none was expected.
    EXPECT_EQ(errorLogged, row.errorLine != nullptr) << log.text();
    if (row.transactionId != nullptr) {
        EXPECT_EQ(fs::exists(transactionPath(row.transactionId)), row.transactionStarted);
        std::error_code ignored;
        // Removed whether or not it was expected, so a started transaction cannot leak into a
        // later case.
        fs::remove_all(transactionPath(row.transactionId), ignored);
    }
}

// Refusals after the header step carry the header, then the prefix; the GET row has the prefix
// alone.
const std::string kAfterHeader = std::string(kHeader) + kPrefix;

// Each row has its own id, so one row's leftover directory cannot affect another; only rows with
// an unknown action expect the directory to exist.
INSTANTIATE_TEST_SUITE_P(
    Handler, EnvelopeRefusal,
    ::testing::Values(
        EnvelopeCase{"GetMethodBeforeAnyHeader", "GET", "transactionId=e0&action=test",
                     std::string(kPrefix) + "Invalid HTTP request: wrong request method GET", nullptr, "e0", false},
        EnvelopeCase{"ActionAbsent", "POST", "transactionId=e1", kAfterHeader + "action is empty", "action is empty",
                     "e1", false},
        EnvelopeCase{"ActionEmpty", "PUT", "transactionId=e2&action=", kAfterHeader + "action is empty",
                     "action is empty", "e2", false},
        EnvelopeCase{"TransactionIdAbsent", "POST", "action=exec", kAfterHeader + "Empty transaction id",
                     "Empty transaction id", nullptr, false},
        EnvelopeCase{"UnknownActionStillStartsTheTransaction", "POST", "transactionId=e3&action=run",
                     kAfterHeader + "Unknown action: run", "Unknown action: run", "e3", true},
        EnvelopeCase{"ActionIsCaseSensitive", "POST", "transactionId=e4&action=Test",
                     kAfterHeader + "Unknown action: Test", "Unknown action: Test", "e4", true}),
    [](const ::testing::TestParamInfo<EnvelopeCase>& info) { return std::string(info.param.name); });

// ---- the exec body's size

struct BodyLimit {
    const char* name;
    const char* action;
    // Zero means no limit: the NoLimit row serves 100000 bytes with maxBody 0 and is answered.
    std::size_t maxBody;
    // Must be at least 2, since the body is "[]" plus bodySize minus 2 blanks; a smaller value
    // would wrap the size_t.
    std::size_t bodySize;
    bool refused;
};

void PrintTo(const BodyLimit& row, std::ostream* out) { *out << row.name; }

class ExecBodyLimit : public AgentTest, public ::testing::WithParamInterface<BodyLimit> {};

// An empty command list padded with blanks to the size of the row. A body
// over the limit is refused before the header and before a byte of it is
// read; nothing else is limited.
TEST_P(ExecBodyLimit, RefusesOnlyAnExecBodyOverTheLimit) {
    const BodyLimit& row = GetParam();
    FakeRequest request("POST", std::string("transactionId=b1&action=") + row.action);
    // For example bodySize 11 gives "[]" and nine blanks, eleven bytes, one over a maxBody of 10.
    request.setBody("[]" + std::string(row.bodySize - 2, ' '));
    HandlerSettings settings;
    settings.maxBody = row.maxBody;
    LogCapture log;
    const Served served = serve(request, settings);

    if (!row.refused) {
        // An accepted exec body answers "[ ]", an empty result list; test ignores its body and
        // answers OK.
        EXPECT_EQ(served.response, std::string(kHeader) + (std::string(row.action) == "exec" ? "[ ]" : "OK"));
        return;
    }
    // For OneByteOver this reads "Request body too large: 11 bytes declared, at most 10 allowed".
    const std::string message = "Request body too large: " + std::to_string(row.bodySize) +
                                " bytes declared, at most " + std::to_string(row.maxBody) + " allowed";
    EXPECT_EQ(served.response, std::string(kPrefix) + message);
    EXPECT_EQ(served.status, 413);
    // No body read at all: the refusal rests on the declared size alone.
    EXPECT_EQ(request.bodyReads, 0);
    // The line has an empty id tag because no transaction was started, as the next check confirms.
    const std::vector<std::string> expected = {"[][ERROR]: " + message};
    EXPECT_EQ(log.entries(), expected);
    EXPECT_FALSE(fs::exists(transactionPath("b1")));
}

INSTANTIATE_TEST_SUITE_P(
    Handler, ExecBodyLimit,
    ::testing::Values(BodyLimit{"NoLimit", "exec", 0, 100000, false}, BodyLimit{"AtTheLimit", "exec", 10, 10, false},
                      BodyLimit{"OneByteOver", "exec", 10, 11, true}, BodyLimit{"FarOver", "exec", 10, 100000, true},
                      BodyLimit{"TestBodyIsNotLimited", "test", 10, 100, false}),
    [](const ::testing::TestParamInfo<BodyLimit>& info) { return std::string(info.param.name); });

// ---- access key and client certificate

constexpr const char* kUnauthorized = "Status: 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"agent\"\r\n\r\n";

// Every test here starts with an access key file, so each request must pass Basic authorization.
class AccessKeyTest : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        // The line holds user, realm and md5Hex of "panel:agent:secret"; the guard is made after
        // AgentTest::SetUp and goes with the fixture, so the file is removed after each test.
        keyFile_ = std::make_unique<ScopedPath>(agent().internal() + "/auth",
                                                "panel:agent:" + md5Hex("panel:agent:secret") + "\n");
    }
    std::unique_ptr<ScopedPath> keyFile_;
};

TEST_F(AccessKeyTest, MissingAuthorizationGetsThe401BlockAlone) {
    LogCapture log;
    const Served served = serve("transactionId=k1&action=test");

    // A missing header is not a failed request: the answer is the 401 block alone, with no ERROR
    // line and no transaction.
    EXPECT_FALSE(served.failed);
    EXPECT_EQ(served.response, kUnauthorized);
    const int checking = log.indexOf("[][INFO]: Checking access key");
    const int failed =
        log.indexOf("[][INFO]: Auth failed: [AGENT][SYSTEM ERROR]: Cannot get header: HTTP_AUTHORIZATION");
    EXPECT_GE(checking, 0) << log.text();
    EXPECT_GT(failed, checking) << log.text();
    EXPECT_FALSE(fs::exists(transactionPath("k1")));
    EXPECT_EQ(log.text().find("[ERROR]"), std::string::npos);
}

TEST_F(AccessKeyTest, WrongPasswordGetsThe401Block) {
    LogCapture log;
    FakeRequest request("POST", "transactionId=k2&action=test");
    request.headers["HTTP_AUTHORIZATION"] = "Basic cGFuZWw6d3Jvbmc=";  // panel:wrong
    const Served served = serve(request);

    EXPECT_EQ(served.response, kUnauthorized);
    // A wrong password is reported as no valid authorization for the user, at INFO level.
    EXPECT_TRUE(log.has("[][INFO]: Auth failed: [AGENT][SYSTEM ERROR]: No valid authorization info found for "
                        "supplied user panel"))
        << log.text();
    EXPECT_FALSE(fs::exists(transactionPath("k2")));
}

TEST_F(AccessKeyTest, MatchingKeyLetsTheRequestThrough) {
    FakeRequest request("POST", "transactionId=k3&action=test");
    request.headers["HTTP_AUTHORIZATION"] = "Basic cGFuZWw6c2VjcmV0";  // panel:secret
    // The right password yields the ordinary answer of the test action.
    EXPECT_EQ(serve(request).response, std::string(kHeader) + "OK");
}

// A self-signed certificate whose issuer is not the panel's authority.
std::string foreignCertificate(const std::string& directory) {
    // The key is written unencrypted next to the certificate in the given directory, and openssl's
    // messages are discarded.
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Other -keyout '" +
                                directory + "/key.pem' -out '" + directory + "/cert.pem' 2>/dev/null";
    // A missing or failing openssl stops the test with an exception instead of running without a
    // certificate.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed");
    return readWhole(directory + "/cert.pem");
}

TEST_F(AccessKeyTest, UntrustedClientIsRefusedBeforeTheAccessKeyAndTheHeader) {
    // A unique directory under the agent's root; its guard removes it with the key and certificate
    // inside.
    ScopedPath scratch(agent().root() + "/" + uniqueName("cert"));
    fs::create_directory(scratch.path());
    const std::string certificate = foreignCertificate(scratch.path());
    // The rootchain file holds the very certificate the client presents, and the request is still
    // refused.
    ScopedPath rootchain(agent().internal() + "/rootchain.pem", certificate);

    LogCapture log;
    FakeRequest request("POST", "transactionId=c1&action=test");
    request.headers["SSL_CLIENT_CERT"] = certificate;
    const Served served = serve(request);

    EXPECT_TRUE(served.failed);
    EXPECT_EQ(served.response, std::string(kPrefix) + "Untrusted client connection");
    EXPECT_TRUE(log.has("[][INFO]: Verifying client connection...")) << log.text();
    EXPECT_TRUE(log.has("[][ERROR]: Untrusted client connection")) << log.text();
    // The access-key check never ran and no authorization header is set, so the client check comes
    // first.
    EXPECT_FALSE(log.has("[][INFO]: Checking access key"));
    EXPECT_FALSE(fs::exists(transactionPath("c1")));
}

}  // namespace
}  // namespace protocol_test
