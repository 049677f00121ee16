// Malformed requests sent to the running agent one after the other: methods,
// query strings, lengths, bodies, JSON shapes, request variables, client
// certificates, credentials, transaction ids and file names. Each answer is
// compared whole, the agent must still serve afterwards, and nothing outside
// <root>/tmp may have changed (the log only grows).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/soak/live_fixtures.h"
#include "tests/support/agent_process.h"

namespace {

namespace fs = std::filesystem;

using kvatest::FcgiParams;
using kvatest::FcgiReply;

// The start of every served answer: the plain "OK" of a success, and failures reported after the
// header.
const std::string kHeader = "Content-type: text/html\n\n";
// The agent's prefix before each error text in an answer.
const std::string kPrefix = "[AGENT][SYSTEM ERROR]: ";
// The whole answer to every credential failure: status and challenge with an empty body, so all
// credential rows expect the same bytes.
const std::string kUnauthorized = "Status: 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"agent\"\r\n\r\n";
// Follows kHeader with no kPrefix for a CONTENT_LENGTH that is not a plain number.
const std::string kBadLexicalCast = "bad lexical cast: source type value could not be interpreted as target";

// Which file the row puts in the internal directory while it is sent. AccessKey writes auth,
// Certificate writes rootchain.pem, FrontEndKey writes a readable front_end_key, and
// UnreadableFrontEndKey writes it with mode 0.
enum class Checks { None, AccessKey, Certificate, FrontEndKey, UnreadableFrontEndKey };

// name labels a failing expectation, body is the bytes sent after params, and answer is the whole
// expected output.
struct BadInput {
    std::string name;
    Checks checks;
    FcgiParams params;
    std::string body;
    std::string answer;
};

// Failures before the response header: a header block with their status, then
// the error text.
std::string early(const std::string& status, const std::string& text) {
    // early("400 Bad Request", "x") gives "Status: 400 Bad Request\r\nContent-type:
    // text/plain\r\n\r\n[AGENT][SYSTEM ERROR]: x".
    return "Status: " + status + "\r\nContent-type: text/plain\r\n\r\n" + kPrefix + text;
}
// Status lines of the early failures.
const std::string kBadMethod = "405 Method Not Allowed";
const std::string kBadQuery = "400 Bad Request";
const std::string kForbidden = "403 Forbidden";
const std::string kServerError = "500 Internal Server Error";
const std::string kTooLarge = "413 Payload Too Large";
// --max-body of the agent under test.
constexpr std::size_t kMaxBody = 65536;
// Failures after it.
std::string late(const std::string& text) { return kHeader + kPrefix + text; }

// Request variables for a POST of body to query, built by kvatest::requestParams.
FcgiParams post(const std::string& query, const std::string& body = "") {
    return kvatest::requestParams("POST", query, body);
}

// Takes params by value and returns the changed copy, so one base set serves many rows unchanged.
FcgiParams without(FcgiParams params, const std::string& name) {
    kvatest::removeParam(params, name);
    return params;
}

// Same copy-and-change pattern as without: setting CONTENT_LENGTH on the shared exec set leaves it
// intact for the next row.
FcgiParams with(FcgiParams params, const std::string& name, const std::string& value) {
    kvatest::setParam(params, name, value);
    return params;
}

// A whole log line of its own, as a client would try to slip one in after a
// line feed: in a query string, in JSON text and as it stands in the answer.
const std::string kForgedLine = "2026-01-01 00:00:00 [AGENT][forged][INFO]: STATUS: SUCCESS";
// Encodes every byte, not just the unsafe ones: "\nA" becomes "%0A%41". The agent's decoding then
// yields the raw line feed.
std::string percentEncoded(const std::string& text) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char byte : text) {
        encoded += '%';
        encoded += kDigits[byte >> 4];
        encoded += kDigits[byte & 0x0f];
    }
    return encoded;
}
// A line feed followed by a line shaped like one of the agent's own log lines.
const std::string kForgedQuery = percentEncoded("\n" + kForgedLine);
// An id that would close the log's id field and forge the level after it.
const std::string kForgedField = percentEncoded("forged][ERROR]: Untrusted client connection");
// A value that bodies hand to utilities and the log must never show.
const std::string kSecret = "kva-secret-never-logged";
// The front-end key of the rows that demand one.
const std::string kFrontEndKey = "7e3a1c9d5b2f4e6a8c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b";

// "YYYY-MM-DD hh:mm:ss [AGENT][" at the start of the line.
bool isAgentLogLine(const std::string& line) {
    // 'd' in the shape stands for any digit; every other character must match exactly. The shape
    // is 28 characters long, which is the offset where the test later reads the id field.
    const std::string shape = "dddd-dd-dd dd:dd:dd [AGENT][";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
}

// command("[1]") gives [{"method": "exec", "params": [1]}].
std::string command(const std::string& params) { return R"([{"method": "exec", "params": )" + params + "}]"; }

// Builds every row once, in the constructor; rows are sent in the order they are added.
class BadInputs {
public:
    explicit BadInputs(const std::string& escapeName) {
        addMethods();
        addQueryStrings();
        addLengthsAndBodies();
        addBodyLimits();
        addJsonShapes();
        addCertificates();
        addCredentials();
        addFrontEndKeys();
        addIds(escapeName);
        addFileNames();
    }
    const std::vector<BadInput>& rows() const { return rows_; }

private:
    // Rows default to no body and no file to install.
    void add(const std::string& name, FcgiParams params, const std::string& answer, const std::string& body = "",
             Checks checks = Checks::None) {
        rows_.push_back({name, checks, std::move(params), body, answer});
    }

    // The body both goes into the request variables and is the bytes sent.
    void addExec(const std::string& name, const std::string& body, const std::string& answer) {
        add(name, post("transactionId=json&action=exec", body), answer, body);
    }

    // Lower-case "post" and the empty method are refused like the others, and the method is echoed
    // as given, line feed included.
    void addMethods() {
        const std::string query = "transactionId=m&action=test";
        for (const char* method : {"GET", "HEAD", "DELETE", "post", "PATCH", ""}) {
            add(std::string("method '") + method + "'", kvatest::requestParams(method, query),
                early(kBadMethod, std::string("Invalid HTTP request: wrong request method ") + method));
        }
        add("method with a line feed", kvatest::requestParams("GET\n" + kForgedLine, query),
            early(kBadMethod, "Invalid HTTP request: wrong request method GET\n" + kForgedLine));
        // A missing variable gives 500, not the 405 of a wrong method.
        add("no REQUEST_METHOD", without(post(query), "REQUEST_METHOD"),
            early(kServerError, "Cannot get header: REQUEST_METHOD"));
    }

    // The rows at 922 fail to parse as a whole query (400). The later rows parse, but fail once
    // the agent looks at their values.
    void addQueryStrings() {
        add("no QUERY_STRING", without(post(""), "QUERY_STRING"), early(kServerError, "Cannot get header: QUERY_STRING"));
        for (const char* query : {"", "1a=2", "=x", " transactionId=q&action=test", "&action=test", "%41=1"}) {
            add(std::string("query '") + query + "'", post(query),
                early(kBadQuery, std::string("Cannot parse query string: ") + query));
        }
        add("no action", post("transactionId=q1"), late("action is empty"));
        add("empty action", post("transactionId=q1&action="), late("action is empty"));
        // Parsing stops at the blank or the high byte, so action is never seen and the answer
        // reports it empty.
        add("a blank ends the query", post("transactionId=q2 &action=test"), late("action is empty"));
        add("a high byte ends the query", post("transactionId=q3\xff&action=test"), late("action is empty"));
        add("no transaction id", post("action=test"), late("Empty transaction id"));
        add("unknown action", post("transactionId=q4&action=run"), late("Unknown action: run"));
        add("action in capitals", post("transactionId=q5&action=TEST"), late("Unknown action: TEST"));
        // The percent-decoded line feed is echoed in the answer, as kForgedLine's own row expects.
        add("action with a line feed", post("transactionId=q6&action=x" + kForgedQuery),
            late("Unknown action: x\n" + kForgedLine));
    }

    // Every row here sends the body "[]" with only CONTENT_LENGTH replaced. Padding, hex and a
    // value too large for any integer all give the same conversion text.
    void addLengthsAndBodies() {
        const FcgiParams exec = post("transactionId=len&action=exec", "[]");
        for (const char* length : {"abc", "", "12 ", " 2", "0x2", "99999999999999999999999"}) {
            add(std::string("CONTENT_LENGTH '") + length + "'", with(exec, "CONTENT_LENGTH", length), kHeader + kBadLexicalCast,
                "[]");
        }
        add("negative CONTENT_LENGTH", with(exec, "CONTENT_LENGTH", "-5"), late("Invalid CONTENT_LENGTH: -5"), "[]");
        add("no CONTENT_LENGTH", without(exec, "CONTENT_LENGTH"), late("Cannot get header: CONTENT_LENGTH"), "[]");
        // A declared length of 1 means only "[" is read, so the parse error shows exactly the
        // declared bytes.
        add("CONTENT_LENGTH short of the body", with(exec, "CONTENT_LENGTH", "1"),
            late("Invalid json format. Unable to parse: ["), "[]");
        addExec("empty body", "", late("Invalid json format. Unable to parse: "));
        addExec("body cut short", "[{\"method\": \"ex", late("Invalid json format. Unable to parse: [{\"method\": \"ex"));
        addExec("body null", "null", late("Invalid json format. Unable to parse: null"));
        const std::string secretBody = R"([{"method": "exec", "params": {"cmd": "x", "env": {"K": ")" + kSecret +
                                       R"("}, "input": ")" + kSecret + R"("})";
        // The secret comes back in the answer, but the test later checks it never reaches the log.
        addExec("body with secrets cut short", secretBody, late("Invalid json format. Unable to parse: " + secretBody));
        addExec("body an object", "{}", late("Invalid json format. The body must be an array of commands"));
        addExec("body a string", "\"[]\"", late("Invalid json format. The body must be an array of commands"));
        addExec("element a number", "[1]", late("Invalid json format. Command [0] is not an object"));
        addExec("element null", "[null]", late("Invalid json format. Command [0] is not an object"));
    }

    // The agent runs with --max-body kMaxBody: only exec bodies are bound,
    // and a refusal comes before a byte of the body is read.
    void addBodyLimits() {
        // kMaxBody + 1 blanks: refused with 413 on the declared length alone.
        const std::string over(kMaxBody + 1, ' ');
        addExec("exec body one byte over the limit", over,
                early(kTooLarge, "Request body too large: " + std::to_string(kMaxBody + 1) + " bytes declared, at most " +
                                     std::to_string(kMaxBody) + " allowed"));
        // 2^64 − 1 is echoed in full in the refusal.
        add("exec CONTENT_LENGTH of 2^64-1 with no body",
            with(post("transactionId=len&action=exec"), "CONTENT_LENGTH", "18446744073709551615"),
            early(kTooLarge, "Request body too large: 18446744073709551615 bytes declared, at most " +
                                 std::to_string(kMaxBody) + " allowed"));
        // Twice the exec limit, sent as a put, is served with "OK", because the limit applies to
        // exec bodies only.
        const std::string upload(kMaxBody * 2, 'u');
        add("put body over the exec limit",
            kvatest::requestParams("PUT", "transactionId=file&action=put&tar=0&file=large", upload), kHeader + "OK",
            upload);
    }

    // Each row is a body that is valid JSON but has a wrong command shape or a wrong value.
    void addJsonShapes() {
        addExec("unknown member", R"([{"method": "exec", "params": {"cmd": "x"}, "foo": 1}])",
                late("Invalid json format. Unknown key: foo"));
        addExec("no method", R"([{"params": {"cmd": "x"}}])", late("Invalid json format. The command has no \"method\""));
        addExec("method Exec", R"([{"method": "Exec", "params": {"cmd": "x"}}])", late("Unknown command type: Exec"));
        addExec("no params", R"([{"method": "exec"}])",
                late("Invalid json format. \"params\" of a command is missing or not an object"));
        addExec("params an array", command("[1]"),
                late("Invalid json format. \"params\" of a command is missing or not an object"));
        addExec("empty cmd", command(R"({"cmd": ""})"), late("Command is undefined"));
        addExec("unknown utility", command(R"({"cmd": "kva-bad-input-none"})"),
                late("Unable to find command: kva-bad-input-none"));
        addExec("cmd climbing out", command(R"({"cmd": "../../../../bin/sh"})"),
                late("Unable to find command: ../../../../bin/sh"));
        addExec("cmd with a NUL", command(R"({"cmd": "sh\u0000x"})"), late("Unable to find command: sh"));
        addExec("cmd with a line feed", command(R"({"cmd": "x\n)" + kForgedLine + R"("})"),
                late("Unable to find command: x\n" + kForgedLine));
        addExec("method with a line feed", R"([{"method": "x\n)" + kForgedLine + R"(", "params": {"cmd": "x"}}])",
                late("Unknown command type: x\n" + kForgedLine));
        addExec("unknown member with a line feed", R"([{"method": "exec", "params": {"cmd": "x"}, "x\n)" + kForgedLine + R"(": 1}])",
                late("Invalid json format. Unknown key: x\n" + kForgedLine));
    }

    // These rows install the trusted CA as rootchain.pem. Unparsable text expects whatever
    // kvalive::pemReadErrorText gives for that same text.
    void addCertificates() {
        const kvalive::TestPki& pki = kvalive::TestPki::instance();
        const FcgiParams test = post("transactionId=cert&action=test");
        add("no SSL_CLIENT_CERT", test, early(kForbidden, "Cannot get header: SSL_CLIENT_CERT"), "", Checks::Certificate);
        for (const char* text : {"", "not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
            add(std::string("certificate '") + text + "'", with(test, "SSL_CLIENT_CERT", text),
                early(kForbidden, "SSL error: " + kvalive::pemReadErrorText(text)), "", Checks::Certificate);
        }
        // A foreign certificate and another issuer's name get the same generic refusal.
        add("certificate of an impostor", with(test, "SSL_CLIENT_CERT", pki.impostorClient()),
            early(kForbidden, "Untrusted client connection"), "", Checks::Certificate);
        add("certificate of another issuer name", with(test, "SSL_CLIENT_CERT", pki.otherNameClient()),
            early(kForbidden, "Untrusted client connection"), "", Checks::Certificate);
    }

    // The auth file installed for these rows allows agentuser with s3cret. Every header below,
    // including a trailing blank or a name prefix, must get kUnauthorized.
    void addCredentials() {
        const FcgiParams test = post("transactionId=auth&action=test");
        const std::vector<std::pair<std::string, std::string>> headers = {
            {"empty", ""},
            {"no blank", "Basic"},
            {"no colon", "Basic " + kvalive::base64("agentuser")},
            {"wrong password", kvalive::basicCredentials("agentuser", "wrong")},
            {"unknown user", kvalive::basicCredentials("nobody", "s3cret")},
            {"user name prefix", kvalive::basicCredentials("agent", "s3cret")},
            {"password with a trailing blank", kvalive::basicCredentials("agentuser", "s3cret ")},
            {"not Base64", "Basic @@@@"},
            {"user with a line feed", kvalive::basicCredentials("x\n" + kForgedLine, "s3cret")},
        };
        // A missing header gets the same answer as a wrong one.
        add("no HTTP_AUTHORIZATION", test, kUnauthorized, "", Checks::AccessKey);
        for (const auto& [name, header] : headers) {
            add("credentials: " + name, with(test, "HTTP_AUTHORIZATION", header), kUnauthorized, "", Checks::AccessKey);
        }
    }

    // Refused before the method and everything else is looked at; each row
    // would otherwise pass (POST, a good query).
    void addFrontEndKeys() {
        // The key is looked for as the request variable KVA_FRONT_END_KEY. Under its HTTP_ name,
        // as a client header would arrive, it must not count.
        const FcgiParams test = post("transactionId=front&action=test");
        const std::string refused = early(kForbidden, "Untrusted front end");
        const std::vector<std::pair<std::string, std::string>> keys = {
            {"empty", ""},
            {"wrong", std::string(kFrontEndKey.rbegin(), kFrontEndKey.rend())},
            {"one byte shorter", kFrontEndKey.substr(0, kFrontEndKey.size() - 1)},
            {"one byte longer", kFrontEndKey + "0"},
            {"upper case", "7E3A1C9D5B2F4E6A8C0D1E2F3A4B5C6D7E8F9A0B1C2D3E4F5A6B7C8D9E0F1A2B"},
            {"a NUL inside", kFrontEndKey.substr(0, 32) + std::string(1, '\0') + kFrontEndKey.substr(32)},
            {"high bytes", "\xff\xfe" + kFrontEndKey.substr(2)},
            {"with a line feed", kFrontEndKey + "\n" + kForgedLine},
        };
        add("no KVA_FRONT_END_KEY", test, refused, "", Checks::FrontEndKey);
        // This row would otherwise be answered 405 for GET; the 403 shows the key check comes
        // first.
        add("no KVA_FRONT_END_KEY, method GET", kvatest::requestParams("GET", "transactionId=front&action=test"),
            refused, "", Checks::FrontEndKey);
        add("key only as a request header", with(test, "HTTP_KVA_FRONT_END_KEY", kFrontEndKey), refused, "",
            Checks::FrontEndKey);
        for (const auto& [name, key] : keys) {
            add("front-end key: " + name, with(test, "KVA_FRONT_END_KEY", key), refused, "", Checks::FrontEndKey);
        }
        // Right key, but the file cannot be read: refused, and the log line checked near the end
        // must name the file.
        add("front-end key file unreadable", with(test, "KVA_FRONT_END_KEY", kFrontEndKey), refused, "",
            Checks::UnreadableFrontEndKey);
    }

    // raw is what goes in the query; shown is how the agent echoes the decoded id, with a NUL
    // written as \x00. escapeName gives an id aimed three directories up.
    void addIds(const std::string& escapeName) {
        const std::vector<std::pair<std::string, std::string>> ids = {
            {"..", ".."},
            {".", "."},
            {"a%2Fb", "a/b"},
            {"%2e%2e%2F%2e%2e", "../.."},
            {"a%00b", "a\\x00b"},
            {"..%2F..%2F..%2F" + escapeName, "../../../" + escapeName},
        };
        for (const auto& [raw, shown] : ids) {
            add("transaction id " + raw, post("transactionId=" + raw + "&action=test"),
                late("Invalid transaction id: " + shown));
        }
        // A line feed is a byte of a plain name like any other: served, and
        // only the log has to keep it from starting a line.
        add("transaction id with a line feed", post("transactionId=x" + kForgedQuery + "&action=test"), kHeader + "OK");
        // So are brackets and backslashes: the log's id field must not end
        // early (a line of transaction "forged" at level ERROR) or hold a
        // text that reads as one of its escapes.
        add("transaction id closing its field", post("transactionId=" + kForgedField + "&action=test"), kHeader + "OK");
        // Decodes to x\x5d[: a backslash text that reads like an escape, followed by an opening
        // bracket.
        add("transaction id with a backslash escape", post("transactionId=x%5Cx5d%5B&action=test"), kHeader + "OK");
    }

    // Each name goes into a PUT with tar=0 and body "abc", and is echoed decoded, like the ids.
    void addFileNames() {
        const std::vector<std::pair<std::string, std::string>> names = {
            {"..", ".."},
            {".", "."},
            {"a%2Fb", "a/b"},
            {"..%2F..%2Finternal%2Fauth", "../../internal/auth"},
            {"%2Fetc%2Fpasswd", "/etc/passwd"},
            {"a%00b", "a\\x00b"},
        };
        for (const auto& [raw, shown] : names) {
            const std::string query = "transactionId=file&action=put&tar=0&file=" + raw;
            add("file name " + raw, kvatest::requestParams("PUT", query, "abc"), late("Invalid file name: " + shown), "abc");
        }
        add("file name with a line feed",
            kvatest::requestParams("PUT", "transactionId=file&action=put&tar=0&file=x" + kForgedQuery, "abc"),
            kHeader + "OK", "abc");
        // The missing file and tar parameters are reported by name.
        add("no file name", kvatest::requestParams("PUT", "transactionId=file&action=put&tar=0", "abc"),
            late("GET param 'file' is empty"), "abc");
        add("no tar", kvatest::requestParams("PUT", "transactionId=file&action=put&file=x", "abc"),
            late("GET param 'tar' is empty"), "abc");
    }

    // Filled by the constructor only.
    std::vector<BadInput> rows_;
};

// One agent serves every row in turn, so each row also checks that the rows before it left the
// agent able to serve.
TEST(BadInput, EveryMalformedRequestGetsItsExactAnswerAndChangesNothingOutsideTmp) {
    kvatest::AgentRoot root;
    // Started with the same body limit that the limit rows use.
    kvatest::AgentProcess agent(root, kvatest::AgentMode::Foreground, {"--max-body", std::to_string(kMaxBody)});
    // A put wrapper that exits 0, made executable with mode 0755.
    kvalive::ScopedFile wrapper(root.internalDir() + "/agent_put_wrapper.sh", "#!/bin/sh\nexit 0\n", 0755);
    // The pid makes the escape target's name unique per run; the end of the test checks that
    // nothing with that name appeared in /tmp.
    const std::string escapeName = "kva-bad-input-escape-" + std::to_string(getpid());
    const BadInputs inputs(escapeName);
    // Stops the test if the table ever shrinks below 40 rows.
    ASSERT_GE(inputs.rows().size(), 40u);

    // The log exists from here on. It and the agent's standard error (where
    // the Base64 decoder reports stray characters) may grow; nothing else
    // may change.
    ASSERT_EQ(agent.post("transactionId=first&action=test").out, kHeader + "OK");
    // The tree to leave out of the snapshot and the files allowed to grow, as passed to
    // snapshotTree.
    const std::set<std::string> outsideTmp = {"root/tmp"};
    const std::set<std::string> growing = {"root/logs/agent.log", "agent.stderr"};
    // Taken only after the first request, so the log already exists.
    const auto before = kvalive::snapshotTree(root.scratchDir(), outsideTmp, growing);

    // The file objects are declared inside the loop, so each row's objects end before the next row
    // is sent.
    for (const BadInput& input : inputs.rows()) {
        std::unique_ptr<kvalive::ScopedFile> accessKey;
        std::unique_ptr<kvalive::ScopedFile> rootChain;
        std::unique_ptr<kvalive::ScopedFile> frontEndKey;
        if (input.checks == Checks::AccessKey) {
            // Matches the user and password that the credential rows get wrong.
            accessKey = std::make_unique<kvalive::ScopedFile>(root.internalDir() + "/auth",
                                                              kvalive::accessKeyLine("agentuser", "agent", "s3cret") + "\n");
        }
        if (input.checks == Checks::Certificate) {
            rootChain = std::make_unique<kvalive::ScopedFile>(root.internalDir() + "/rootchain.pem",
                                                              kvalive::TestPki::instance().trustedCa());
        }
        if (input.checks == Checks::FrontEndKey || input.checks == Checks::UnreadableFrontEndKey) {
            // The agent serves as kvaadm: root's file with mode 0 is beyond it.
            frontEndKey = std::make_unique<kvalive::ScopedFile>(
                root.internalDir() + "/front_end_key", kFrontEndKey,
                input.checks == Checks::FrontEndKey ? 0644 : 0);
        }
        // The whole output must match, and reply.ended must show that the request was finished.
        const FcgiReply reply = agent.request(input.params, input.body);
        EXPECT_EQ(reply.out, input.answer) << input.name;
        EXPECT_TRUE(reply.ended) << input.name;
    }

    // No malformed row may have stopped the agent.
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(agent.post("transactionId=last&action=test").out, kHeader + "OK");
    // Every line of the log is one of the agent's own, whatever the requests held.
    const std::string log = root.readLog();
    // Neither the secret nor either 16-character end of the front-end key may appear in the log.
    EXPECT_EQ(log.find(kSecret), std::string::npos);
    EXPECT_EQ(log.find(kFrontEndKey.substr(0, 16)), std::string::npos);
    EXPECT_EQ(log.find(kFrontEndKey.substr(48)), std::string::npos);
    // Left by the row whose key file had mode 0.
    EXPECT_NE(log.find("Untrusted front end: the key file " + root.internalDir() + "/front_end_key cannot be read"),
              std::string::npos);
    std::size_t lines = 0;
    // Each line must end with a line feed; an unfinished last line stops the test.
    for (std::size_t start = 0; start < log.size(); ++lines) {
        const std::size_t end = log.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "unfinished last line";
        const std::string line = log.substr(start, end - start);
        EXPECT_TRUE(isAgentLogLine(line)) << line;
        // No line may begin with the forged line's timestamp-and-tag prefix.
        EXPECT_NE(line.rfind(kForgedLine.substr(0, 28), 0), 0u) << line;
        // The id field ends at the first closing bracket, and no request made
        // one that stops at "forged" or holds an opening bracket.
        const std::string field = line.substr(28, line.find(']', 28) - 28);
        EXPECT_NE(field, "forged") << line;
        EXPECT_EQ(field.find('['), std::string::npos) << line;
        start = end + 1;
    }
    // There must be more log lines than rows.
    EXPECT_GT(lines, inputs.rows().size());
    // Apart from tmp and the two growing files, the scratch tree must be exactly as before the
    // rows.
    EXPECT_EQ(kvalive::snapshotTree(root.scratchDir(), outsideTmp, growing), before);
    // The escape id did not create its target outside the root.
    EXPECT_FALSE(fs::exists("/tmp/" + escapeName));
    std::cout << "bad inputs: " << inputs.rows().size() << " malformed requests answered" << std::endl;
}

}  // namespace
