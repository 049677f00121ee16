// The front-end key on a running agent: with internal/front_end_key, only a
// request that carries it as KVA_FRONT_END_KEY gets anywhere. Anyone else who
// can reach the socket, with the panel's certificate and even its access key,
// is refused with 403 before anything runs, and the log shows no key.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/integration/live_agent.h"
#include "tests/soak/live_fixtures.h"
#include "tests/support/agent_process.h"

namespace {

using kvatest::AgentProcess;
using kvatest::AgentRoot;
using kvatest::FcgiParams;
using kvatest::FcgiReply;

// The key each test installs; the wrong keys below are built from it by dropping or adding a byte.
const std::string kKey = "5c1d0e7a9b3f42c8a6e1d0b9f8c7a6b5e4d3c2b1a0f9e8d7c6b5a4f3e2d1c0b9";
// The whole reply a refused request must get, compared byte for byte: a fixed 403 text that tells
// the client nothing about its request.
const std::string kRefusal =
    "Status: 403 Forbidden\r\nContent-type: text/plain\r\n\r\n[AGENT][SYSTEM ERROR]: Untrusted front end";
// The same password goes into the auth file and into the basic credentials, so the panel's
// credentials are valid and any refusal comes from the key check alone.
const std::string kPassword = "panel-password";

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

class FrontEndKey : public ::testing::Test {
protected:
    // Members are built in declaration order, so the agent (declared last) starts only after the
    // marks directory, the marker utility, the root chain and the auth file exist. No key file
    // exists yet, and each test installs its key while the agent is already running.
    FrontEndKey()
        : marks(root),
          marker("front-end-marker", "touch '" + marks.path() + "'/\"ran-$1\"; echo ran"),
          rootChain(root.internalDir() + "/rootchain.pem", kvalive::TestPki::instance().trustedCa(), 0644),
          accessKey(root.internalDir() + "/auth", kvalive::accessKeyLine("panel", "agent", kPassword) + "\n",
                    0644) {}

    std::string keyPath() const { return root.internalDir() + "/front_end_key"; }

    // The next key, taken beside the current one; see the rotation test.
    std::string nextKeyPath() const { return keyPath() + ".next"; }

    // The key file as the package leaves it: root's, readable by kvaadm's group.
    void installKey(const std::string& key, const std::string& path = "") const {
        // An empty path means the current key file.
        const std::string target = path.empty() ? keyPath() : path;
        kvalive::writeFileText(target, key, 0640);
        ASSERT_EQ(chown(target.c_str(), 0, kvatest::ensureServiceAccount().gid), 0);
    }

    // Whether an exec carrying key ran.
    bool runsWith(const std::string& transactionId, const std::string& key) const {
        // Counts as run only if the marker touched ran-<transactionId> and the reply carries no
        // refusal text.
        FcgiParams params = panelExec(transactionId);
        kvatest::setParam(params, "KVA_FRONT_END_KEY", key);
        const FcgiReply reply = send(params, transactionId);
        return marks.has("ran-" + transactionId) && !contains(reply.out, "Untrusted front end");
    }

    // An exec of the marker utility with the panel's certificate and
    // credentials, as a real front end passes them on.
    FcgiParams panelExec(const std::string& transactionId, const std::string& method = "POST") const {
        // The query and the body are both derived from the transactionId, so each request leaves
        // its own mark.
        FcgiParams params = kvatest::requestParams(method, "transactionId=" + transactionId + "&action=exec",
                                                   body(transactionId));
        kvatest::setParam(params, "SSL_CLIENT_CERT", kvalive::TestPki::instance().trustedClient());
        kvatest::setParam(params, "HTTP_AUTHORIZATION", kvalive::basicCredentials("panel", kPassword));
        return params;
    }

    // Runs the marker with the transactionId as its one argument, which names the mark file it
    // touches.
    std::string body(const std::string& transactionId) const {
        return kvaint::execBody(marker.name(), {transactionId});
    }

    // The body is rebuilt from transactionId, so params must come from panelExec with the same id
    // or the body will not match them.
    FcgiReply send(const FcgiParams& params, const std::string& transactionId) const {
        return agent->request(params, body(transactionId));
    }

    AgentRoot root;
    kvaint::MarksDir marks;
    kvalive::ScopedUtility marker;
    kvalive::ScopedFile rootChain;
    kvalive::ScopedFile accessKey;
    std::unique_ptr<AgentProcess> agent = std::make_unique<AgentProcess>(root);
};

TEST_F(FrontEndKey, OnlyTheRightKeyGetsARequestInAndNoKeyReachesTheLog) {
    installKey(kKey);
    struct Case {
        const char* transactionId;
        FcgiParams params;
        const char* reason;  // the log's reason; nullptr for the request that runs
    };
    // The reason texts the log must carry for each refused case.
    const std::string noParameter = "the request carries no KVA_FRONT_END_KEY";
    const std::string mismatch = "the request's KVA_FRONT_END_KEY does not match the key file";
    const std::string wrongKey = "0000000000000000000000000000000000000000000000000000000000000000";
    // A panel exec of the given method with one extra variable set, as each case needs.
    const auto with = [this](const char* id, const std::string& name, const std::string& value,
                             const std::string& method = "POST") {
        FcgiParams params = panelExec(id, method);
        kvatest::setParam(params, name, value);
        return params;
    };
    // The certificate with no Authorization header: refused for the missing key before credentials
    // matter.
    FcgiParams certificateAlone = panelExec("certificate-alone");
    kvatest::removeParam(certificateAlone, "HTTP_AUTHORIZATION");
    // The right key comes last, so every refusal is logged before the one request that runs.
    const std::vector<Case> cases = {
        {"certificate-alone", certificateAlone, noParameter.c_str()},
        {"certificate-and-password-alone", panelExec("certificate-and-password-alone"), noParameter.c_str()},
        {"wrong-key", with("wrong-key", "KVA_FRONT_END_KEY", wrongKey), mismatch.c_str()},
        {"one-byte-shorter", with("one-byte-shorter", "KVA_FRONT_END_KEY", kKey.substr(1)), mismatch.c_str()},
        {"one-byte-longer", with("one-byte-longer", "KVA_FRONT_END_KEY", kKey + "9"), mismatch.c_str()},
        {"empty-key", with("empty-key", "KVA_FRONT_END_KEY", ""), mismatch.c_str()},
        // What a web server makes of a request header "Kva-Front-End-Key".
        {"key-as-request-header", with("key-as-request-header", "HTTP_KVA_FRONT_END_KEY", kKey),
         noParameter.c_str()},
        // Checked before the method: a stranger learns nothing of the rest.
        {"get-without-key", panelExec("get-without-key", "GET"), noParameter.c_str()},
        {"right-key", with("right-key", "KVA_FRONT_END_KEY", kKey), nullptr},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.transactionId);
        const FcgiReply reply = send(row.params, row.transactionId);
        // The log accumulates, so each check only asks whether the expected line has appeared so
        // far.
        const std::string log = root.readLog();
        if (row.reason == nullptr) {
            EXPECT_EQ(kvaint::onlyResult(reply).output, "ran\n") << reply.out;
            EXPECT_TRUE(marks.has(std::string("ran-") + row.transactionId));
            EXPECT_TRUE(contains(log, "Authentication successs for user panel")) << log;
            continue;
        }
        EXPECT_EQ(reply.out, kRefusal);
        // The agent ends the request instead of leaving the connection waiting.
        EXPECT_TRUE(reply.ended);
        EXPECT_FALSE(marks.has(std::string("ran-") + row.transactionId));
        EXPECT_TRUE(contains(log, "[AGENT][][ERROR]: [AGENT][SYSTEM ERROR]: Untrusted front end: " +
                                      std::string(row.reason) + "\n"))
            << log;
    }
    const std::string log = root.readLog();
    // Refused requests got no further: no other check, no transaction.
    for (const char* refused : {"certificate-alone", "wrong-key", "get-without-key"}) {
        EXPECT_FALSE(contains(log, std::string("Transaction ") + refused)) << log;
    }
    // The GET case is refused for its missing key, not for its method.
    EXPECT_FALSE(contains(log, "wrong request method")) << log;
    // find and rfind agree only when the line appears at most once: only the right-key request
    // reached the connection check.
    EXPECT_EQ(log.find("Verifying client connection"), log.rfind("Verifying client connection")) << log;
    // The first and the last 16 characters of each key are checked, so neither a whole key nor a
    // piece of one reaches the log. kKey.substr(1) shares kKey's tail, and kKey + "9" shares its
    // head.
    for (const std::string& key : {kKey, wrongKey, kKey.substr(1), kKey + "9"}) {
        EXPECT_FALSE(contains(log, key.substr(0, 16))) << log;
        EXPECT_FALSE(contains(log, key.substr(key.size() - 16))) << log;
    }
}

// With no key file the check is off: a request without the parameter runs, and a stray value is
// ignored.
TEST_F(FrontEndKey, WithoutTheKeyFileRequestsGoOnAsBefore) {
    FcgiParams stray = panelExec("stray-key");
    kvatest::setParam(stray, "KVA_FRONT_END_KEY", "whatever");
    for (const FcgiParams& params : {panelExec("no-key-file"), stray}) {
        // The loop runs over copies, so each case's id is found by comparing its params with
        // stray.
        const std::string id = params == stray ? "stray-key" : "no-key-file";
        EXPECT_EQ(kvaint::onlyResult(send(params, id)).output, "ran\n") << id;
    }
    EXPECT_FALSE(contains(root.readLog(), "Untrusted front end"));
}

TEST_F(FrontEndKey, ANewKeyTakesEffectWithTheNextRequest) {
    const std::string rotated = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
    installKey(kKey);
    FcgiParams oldKey = panelExec("old-key");
    kvatest::setParam(oldKey, "KVA_FRONT_END_KEY", kKey);
    EXPECT_EQ(kvaint::onlyResult(send(oldKey, "old-key")).output, "ran\n");

    // Overwrites the key file while the same agent keeps running; the next request must already
    // see the new key.
    installKey(rotated);
    FcgiParams stale = panelExec("stale-key");
    kvatest::setParam(stale, "KVA_FRONT_END_KEY", kKey);
    EXPECT_EQ(send(stale, "stale-key").out, kRefusal);
    FcgiParams fresh = panelExec("new-key");
    kvatest::setParam(fresh, "KVA_FRONT_END_KEY", rotated);
    EXPECT_EQ(kvaint::onlyResult(send(fresh, "new-key")).output, "ran\n");
    // The stale request ran nothing, not merely got a 403.
    EXPECT_FALSE(marks.has("ran-stale-key"));
}

TEST_F(FrontEndKey, TheNextKeyIsTakenBesideTheCurrentOneUntilItReplacesIt) {
    const std::string next = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
    installKey(kKey);
    installKey(next, nextKeyPath());
    EXPECT_TRUE(runsWith("current-while-next", kKey));
    EXPECT_TRUE(runsWith("next-while-next", next));
    // Same length as next but with different bytes: refused while two keys are accepted.
    EXPECT_FALSE(runsWith("stranger-while-next", next.substr(1) + "0"));

    // next becomes the current key and no .next file remains, so the old key is refused from now
    // on.
    ASSERT_EQ(rename(nextKeyPath().c_str(), keyPath().c_str()), 0);
    EXPECT_TRUE(runsWith("next-after-rename", next));
    EXPECT_FALSE(runsWith("current-after-rename", kKey));

    // The next key alone keeps the check on.
    ASSERT_EQ(rename(keyPath().c_str(), nextKeyPath().c_str()), 0);
    EXPECT_TRUE(runsWith("next-alone", next));
    EXPECT_FALSE(runsWith("old-while-next-alone", kKey));
    const std::string log = root.readLog();
    // A missing current key file beside a next key is not logged as a lookup error.
    EXPECT_FALSE(contains(log, "[ERROR]: Unable")) << log;
    for (const std::string& key : {kKey, next}) EXPECT_FALSE(contains(log, key.substr(0, 16))) << log;
}

TEST_F(FrontEndKey, AKeyFileThatCannotBeLookedUpRefusesEveryone) {
    installKey(kKey);
    // internal belongs to kvaadm in this tree: without search permission for
    // its owner, the serving account cannot look anything up in it.
    ASSERT_EQ(chmod(root.internalDir().c_str(), 0600), 0);
    FcgiParams params = panelExec("internal-unsearchable");
    kvatest::setParam(params, "KVA_FRONT_END_KEY", kKey);
    const FcgiReply reply = send(params, "internal-unsearchable");
    // Restored before any EXPECT, so a failing expectation does not leave the tree unsearchable
    // for the later send.
    ASSERT_EQ(chmod(root.internalDir().c_str(), 0750), 0);
    EXPECT_EQ(reply.out, kRefusal);
    EXPECT_FALSE(marks.has("ran-internal-unsearchable"));
    const std::string log = root.readLog();
    EXPECT_TRUE(contains(log, "[ERROR]: Unable to look up " + keyPath() + ": Permission denied")) << log;
    // The refusal names the unreadable file, never the key.
    EXPECT_TRUE(contains(log, "Untrusted front end: the key file " + keyPath() + " cannot be read")) << log;
    EXPECT_FALSE(contains(log, kKey.substr(0, 16))) << log;

    // The same key once it can be read again.
    EXPECT_EQ(kvaint::onlyResult(send(params, "internal-unsearchable")).output, "ran\n");
}

}  // namespace
