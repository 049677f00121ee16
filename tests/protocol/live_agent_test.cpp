// exec and put through the real agent.cgi: a FastCGI client on its socket,
// the agent running as the service account, the body arriving in records.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixture_files.h"
#include "tests/support/agent_process.h"

namespace protocol_test {
namespace {

using kvatest::AgentProcess;
using kvatest::FcgiReply;

// Every answer from the agent starts with this CGI header; tests build the expected answer by
// putting it in front of the body.
const std::string kHeader = "Content-type: text/html\n\n";
// Printed after the header when the whole request fails, in place of a JSON result array, as in
// the missing-utility and refusal tests below.
const std::string kPrefix = "[AGENT][SYSTEM ERROR]: ";

// Lets unique_ptr drop the json-c reference with json_object_put; a null pointer from a failed
// parse never reaches the deleter.
struct JsonRelease {
    void operator()(json_object* value) const { json_object_put(value); }
};
using JsonPtr = std::unique_ptr<json_object, JsonRelease>;

// The only result of an exec answer: {output, code}.
std::pair<std::string, int> onlyResult(const FcgiReply& reply) {
    // On any mismatch the raw answer becomes the output and the code becomes -1000, a value the
    // tests never expect, so EXPECT_EQ fails and prints what the agent actually sent.
    if (reply.out.compare(0, kHeader.size(), kHeader) != 0) return {"no header: " + reply.out, -1000};
    // json_tokener_parse gives null on malformed text, and json_object_is_type on null is false,
    // so a parse failure ends in the "not one result" branch.
    JsonPtr array(json_tokener_parse(reply.out.c_str() + kHeader.size()));
    if (!json_object_is_type(array.get(), json_type_array) || json_object_array_length(array.get()) != 1) {
        return {"not one result: " + reply.out, -1000};
    }
    // result and output are borrowed from array. The std::string is copied out inside the return
    // expression, before array's destructor frees them.
    json_object* result = json_object_array_get_idx(array.get(), 0);
    json_object* output = json_object_object_get(result, "output");
    // The length is passed explicitly so that NUL bytes in the output survive the copy.
    return {std::string(json_object_get_string(output), static_cast<std::size_t>(json_object_get_string_len(output))),
            json_object_get_int(json_object_object_get(result, "code"))};
}

// Wraps one exec call's params object into the one-element request array the agent takes as an
// exec body.
std::string execBody(const std::string& params) { return R"([{"method": "exec", "params": )" + params + "}]"; }

// Each test starts its own agent process on the shared AgentRoot and stops it in TearDown.
class LiveAgent : public ::testing::Test {
protected:
    void SetUp() override {
        // The wrapper probe writes where the service account may write; the
        // agent hands its own environment on to the wrapper.
        report_ = root_.tmpDir() + "/wrapper-report";
        // This must be set before the agent starts, since the agent only inherits the environment
        // it is started with.
        setenv("KVA_PROBE_REPORT", report_.c_str(), 1);
        agent_ = std::make_unique<AgentProcess>(root_);
    }
    void TearDown() override {
        // The agent is stopped before the variable is removed, so it never runs with the probe
        // report unset.
        agent_.reset();
        unsetenv("KVA_PROBE_REPORT");
    }

    // Where the agent keeps a transaction's working directory; tests check for it there and check
    // that it is gone.
    std::string transactionPath(const std::string& id) const { return root_.tmpDir() + "/" + id; }
    std::string wrapperPath() const { return root_.internalDir() + "/agent_put_wrapper.sh"; }
    // Sends a put with tar=1 over the agent's socket. chunk goes to fcgiRequest unchanged: 7000
    // for the large body, 0 for the short ones.
    FcgiReply put(const std::string& id, const std::string& file, const std::string& body, std::size_t chunk) const {
        const std::string query = "transactionId=" + id + "&action=put&file=" + file + "&tar=1";
        return kvatest::fcgiRequest(root_.socketPath(), kvatest::requestParams("PUT", query, body), body, chunk);
    }

    // Declared before agent_ so that SetUp can use it, and so that it outlives the agent when
    // members are destroyed.
    kvatest::AgentRoot root_;
    std::unique_ptr<AgentProcess> agent_;
    std::string report_;
};

TEST_F(LiveAgent, ExecRunsTheUtilityInTheTransactionDirectory) {
    // The probe prints its argument count, arguments, working directory, input and the KVA_PROBE_
    // variables, which the expected text below spells out.
    Utility probe = Utility::probe("live-probe");
    const std::string params = R"({"cmd": ")" + probe.name() +
                               R"(", "args": ["a b", 2], "env": {"KVA_PROBE_V": "v"}, "input": "in\nput"})";
    const FcgiReply reply = agent_->post("transactionId=live1&action=exec", execBody(params));

    const std::string expected = "argc=3\nargv[0]=" + probe.path() + "\nargv[1]=a b\nargv[2]=2\ncwd=" +
                                 transactionPath("live1") + "\nstdin=in\nput\nenv KVA_PROBE_V=v\n";
    EXPECT_EQ(onlyResult(reply), std::make_pair(expected, 0));
    EXPECT_FALSE(fs::exists(transactionPath("live1")));
    const std::string log = root_.readLog();
    EXPECT_NE(log.find("[AGENT][live1][DEBUG]: CMD: [0]="), std::string::npos) << log;
    // "in\nput" is i, n, newline, p, u, t, so 6 bytes; the log gives that size and never the input
    // itself.
    EXPECT_NE(log.find("\"input\": \"<hidden: 6 bytes>\""), std::string::npos) << log;
}

// Archives and utilities leave directories without write permission; the
// service account must still clear what it made, and the id stays usable.
TEST_F(LiveAgent, ReadOnlyDirectoriesLeftInTheTransactionAreCleared) {
    // chmod 0 on a/b and 555 on the transaction directory itself take away the owner's write and
    // search rights that removal needs.
    Utility locker = Utility::script(
        "live-lock", "mkdir -p a/b/c d && touch a/b/c/f d/g && chmod 555 a/b/c && chmod 0 a/b && chmod 444 d && "
                     "chmod 555 a . && echo locked");
    const std::string body = execBody(R"({"cmd": ")" + locker.name() + R"("})");
    // The second round uses the same id, which only works if the first round left nothing behind.
    for (int round = 0; round < 2; ++round) {
        const FcgiReply reply = agent_->post("transactionId=live5&action=exec", body);
        // The raw answer is compared byte for byte, which pins down the spacing and the empty
        // "error" and "id" fields as well as output and code.
        EXPECT_EQ(reply.out, kHeader + R"([ { "output": "locked\n", "error": "", "code": 0, "id": "" } ])") << round;
        EXPECT_FALSE(fs::exists(transactionPath("live5"))) << round;
    }
}

// What the service account cannot remove at all is reported in the log; the
// client's answer was complete before clearing began and stays valid.
TEST_F(LiveAgent, ClearingThatFailsAfterTheAnswerOnlyReachesTheLog) {
    const std::string foreign = transactionPath("live6") + "/foreign";
    // Both directories are made by the test process, so foreign belongs to it and not to the
    // service account.
    fs::create_directories(foreign);
    const kvatest::ServiceAccount account = kvatest::ensureServiceAccount();
    // Only the transaction directory goes to the service account; foreign and the 0644 file inside
    // it stay the test process's, so the service account cannot empty foreign.
    ASSERT_EQ(chown(transactionPath("live6").c_str(), account.uid, account.gid), 0);
    ScopedPath kept(foreign + "/kept", "root's\n", fs::perms(0644));
    Utility hello = Utility::script("live-hello", "echo hello");

    const FcgiReply reply =
        agent_->post("transactionId=live6&action=exec", execBody(R"({"cmd": ")" + hello.name() + R"("})"));
    EXPECT_EQ(reply.out, kHeader + R"([ { "output": "hello\n", "error": "", "code": 0, "id": "" } ])");
    const std::string log = root_.readLog();
    EXPECT_NE(log.find("[AGENT][live6][ERROR]: Unable to remove"), std::string::npos) << log;
    // A fresh id answers normally, so the failed clearing did not break the agent.
    EXPECT_EQ(agent_->post("transactionId=live7&action=test").out, kHeader + "OK");
    // The test removes what the agent could not.
    fs::remove_all(transactionPath("live6"));
}

// An input that fits in the pipe is there before the utility starts: one that
// exits without reading it gets its own code every time, however busy the
// machine is.
TEST_F(LiveAgent, UtilityThatExitsWithoutReadingASmallInputKeepsItsCode) {
    Utility quitter = Utility::script("live-quit", "echo early; exit 7");
    // The input is 4096 'i' characters, which the test treats as small enough to fit in the pipe.
    const std::string body =
        execBody(R"({"cmd": ")" + quitter.name() + R"(", "input": ")" + std::string(4096, 'i') + R"("})");
    // Fifty rounds give a race between writing the input and the utility exiting many chances to
    // show. ASSERT stops at the first bad round and names it.
    for (int i = 0; i < 50; ++i) {
        const FcgiReply reply = agent_->post("transactionId=live8&action=exec", body);
        ASSERT_EQ(onlyResult(reply), std::make_pair(std::string("early\n"), 7)) << "request " << i;
    }
}

TEST_F(LiveAgent, ExecOfAMissingUtilityFailsTheRequest) {
    const FcgiReply reply =
        agent_->post("transactionId=live2&action=exec", execBody(R"({"cmd": "kva-protocol-live-missing"})"));
    // An unknown command fails the whole request with the prefix; no result array is produced.
    EXPECT_EQ(reply.out, kHeader + kPrefix + "Unable to find command: kva-protocol-live-missing");
}

TEST_F(LiveAgent, PutStoresAChunkedBodyThatTheNextExecReads) {
    ScopedPath wrapper(wrapperPath(), readWhole(KVA_ARGV_PROBE), fs::perms(0755));
    std::string body;
    // Since 13 is odd, i * 13 % 256 runs through all 256 byte values, NUL included, repeating
    // every 256 bytes.
    for (int i = 0; i < 200000; ++i) body += static_cast<char>(i * 13 % 256);

    const FcgiReply stored = put("live3", "blob.bin", body, 7000);
    EXPECT_EQ(stored.out, kHeader + "OK");
    const std::string path = transactionPath("live3") + "/blob.bin";
    EXPECT_EQ(readWhole(path), body);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, kvatest::ensureServiceAccount().uid);
    // The probe wrapper got seven arguments: its name, then --chdir, --path and --tar with tar=1
    // from put. It ran in the transaction directory with empty input.
    EXPECT_EQ(readWhole(report_), "argc=7\nargv[0]=agent_put_wrapper.sh\nargv[1]=--chdir\nargv[2]=" +
                                      transactionPath("live3") + "\nargv[3]=--path\nargv[4]=" + path +
                                      "\nargv[5]=--tar\nargv[6]=1\ncwd=" + transactionPath("live3") + "\nstdin=\n");

    // wc -c runs inside the transaction directory and counts blob.bin, so its output is the stored
    // size, 200000.
    Utility counter = Utility::script("live-count", "wc -c < blob.bin");
    const FcgiReply counted =
        agent_->post("transactionId=live3&action=exec", execBody(R"({"cmd": ")" + counter.name() + R"("})"));
    EXPECT_EQ(onlyResult(counted), std::make_pair(std::to_string(body.size()) + "\n", 0));
    // An exec in the same transaction clears the directory the put filled.
    EXPECT_FALSE(fs::exists(transactionPath("live3")));
}

TEST_F(LiveAgent, PutWithAShortBodyRemovesTheFileAndAcceptsARetry) {
    ScopedPath wrapper(wrapperPath(), readWhole(KVA_ARGV_PROBE), fs::perms(0755));
    kvatest::FcgiParams params = kvatest::requestParams("PUT", "transactionId=live4&action=put&file=a.txt&tar=1");
    // The declared length is 10 while only "abc" is sent, so the agent sees the body end after 3
    // of 10 bytes.
    kvatest::setParam(params, "CONTENT_LENGTH", "10");
    const FcgiReply shortReply = kvatest::fcgiRequest(root_.socketPath(), params, "abc");

    EXPECT_EQ(shortReply.out, kHeader + kPrefix + "Unable to save file: the body ended after 3 of 10 bytes");
    EXPECT_FALSE(fs::exists(transactionPath("live4") + "/a.txt"));
    // No report file shows the wrapper never ran for the failed upload.
    EXPECT_FALSE(fs::exists(report_));

    // A retry with the same id and name succeeds, so the failed attempt left no file in the way.
    EXPECT_EQ(put("live4", "a.txt", "0123456789", 0).out, kHeader + "OK");
    EXPECT_EQ(readWhole(transactionPath("live4") + "/a.txt"), "0123456789");
}

// Only the service account can put a link where a transaction's directory
// belongs; whatever the link points to stays as it was, mode and contents,
// whichever action meets it, and the request is refused with an ERROR line.
TEST_F(LiveAgent, LinkInATransactionDirectorysPlaceIsRefusedAndItsTargetLeftAlone) {
    ScopedPath wrapper(wrapperPath(), readWhole(KVA_ARGV_PROBE), fs::perms(0755));
    const kvatest::ServiceAccount account = kvatest::ensureServiceAccount();
    // The target is a directory owned by the service account with mode 0750 and a single file, so
    // any change made through the link would show in the checks below.
    const std::string target = root_.tmpDir() + "/elsewhere";
    ScopedPath targetGuard(target);
    fs::create_directory(target);
    ScopedPath kept(target + "/kept", "mine\n", fs::perms(0644));
    ASSERT_EQ(chown(target.c_str(), account.uid, account.gid), 0);
    ASSERT_EQ(chown(kept.path().c_str(), account.uid, account.gid), 0);
    fs::permissions(target, fs::perms(0750));
    const std::string link = transactionPath("live9");
    ScopedPath linkGuard(link);
    fs::create_directory_symlink(target, link);
    // lchown changes the link itself; chown would follow it to the target.
    ASSERT_EQ(lchown(link.c_str(), account.uid, account.gid), 0);
    // Had exec run inside the target, "planted" would appear there and the mode would become 0777;
    // both are checked after each case.
    Utility planter = Utility::script("live-plant", "touch planted; chmod 777 .; echo planted");

    // Pairs a label for SCOPED_TRACE with a call that sends one action for live9.
    struct Case {
        const char* action;
        std::function<FcgiReply()> send;
    };
    // The lambdas capture by reference; they are only called inside the loop below, while planter
    // and the fixture are alive.
    const std::vector<Case> cases = {
        {"put", [&] { return put("live9", "planted.bin", "body", 0); }},
        {"exec",
         [&] { return agent_->post("transactionId=live9&action=exec", execBody(R"({"cmd": ")" + planter.name() + R"("})")); }},
        {"test (which clears)", [&] { return agent_->post("transactionId=live9&action=test"); }},
    };
    const std::string refusal = "Unable to change current dir to " + link;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        // The log grows across cases, so each case searches only from the size it had before this
        // request.
        const std::size_t logBefore = root_.readLog().size();
        EXPECT_EQ(c.send().out, kHeader + kPrefix + refusal);
        EXPECT_NE(root_.readLog().find("[AGENT][live9][ERROR]: " + refusal, logBefore), std::string::npos)
            << root_.readLog().substr(logBefore);
        // The link is still there after each action, still pointing at the unchanged target.
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::status(target).permissions(), fs::perms(0750));
        std::vector<std::string> entries;
        for (const auto& entry : fs::directory_iterator(target)) entries.push_back(entry.path().filename().string());
        EXPECT_EQ(entries, std::vector<std::string>{"kept"});
        EXPECT_EQ(readWhole(kept.path()), "mine\n");
    }
    // No report means the put wrapper never ran for any of the three cases.
    EXPECT_FALSE(fs::exists(report_));
    EXPECT_EQ(agent_->post("transactionId=live10&action=test").out, kHeader + "OK");
}

}  // namespace
}  // namespace protocol_test
