/*
 * Tests the access-key check. A key file in the internal directory switches the check on. Each
 * header's credentials are then decoded, and user and password are compared with the user's lines
 * of that file; a line holds user, realm and a lowercase MD5 hex digest. Every test starts from
 * the shared AgentSandbox with the key file removed and the log cleared, then writes or breaks the
 * file. It compares both the RequestError text of checkAccessKey and the exact messages the check
 * logged.
 */
#include "security/access_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/errors.h"
#include "tests/security/sandbox.h"

namespace {

// md5 of "alice:agent:secret", made with md5sum.
const std::string kAliceDigest = "94b4cd060a0ca8a59e94dfacc0092670";
// A line in the key file's format: user, realm and digest joined by single colons; most rows below
// build on it.
const std::string kAliceLine = "alice:agent:" + kAliceDigest;
// Refusal text for alice whenever no line of hers matches, whether the file is empty, lacks her,
// or holds only wrong or malformed lines.
const std::string kAliceRefused = "[AGENT][SYSTEM ERROR]: No valid authorization info found for supplied user alice";

// Encodes without line breaks; the buffer holds four characters for each started group of three
// bytes plus the NUL that EVP_EncodeBlock writes, e.g. the 12 bytes of alice:secret give
// 4*((12+2)/3) = 16 characters in a 17-byte buffer.
std::string base64(const std::string& text) {
    std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    // Drops the NUL: the returned length counts only the encoded characters, 16 in the example
    // above.
    encoded.resize(static_cast<std::size_t>(length));
    return encoded;
}

// Builds a header value from credentials in the form user:password.
std::string basic(const std::string& credentials) { return "Basic " + base64(credentials); }

class AccessKeyTest : public ::testing::Test {
protected:
    // Without the key file the check is off, so each test starts from that state with an empty
    // log; restoreInternalDir first undoes a directory that an earlier test replaced by a file or
    // made unsearchable.
    void SetUp() override {
        sandbox().restoreInternalDir();
        sandbox().removeInternalEntry("auth");
        sandbox().clearLog();
    }

    static AgentSandbox& sandbox() { return AgentSandbox::instance(); }

    // The RequestError text of a refusal, or "" when the credentials pass.
    static std::string refusalOf(const std::string& header) {
        // Only RequestError is caught, so any other exception escapes and fails the test instead
        // of passing for a refusal.
        try {
            checkAccessKey(header);
            return "";
        } catch (const RequestError& error) {
            return error.what();
        }
    }
};

TEST_F(AccessKeyTest, IsRequiredExactlyWhileTheKeyFileExists) {
    EXPECT_FALSE(isAccessKeyRequired());
    // An empty file is enough: presence alone decides, not content, and neither lookup logs
    // anything.
    sandbox().writeInternalFile("auth", "");
    EXPECT_TRUE(isAccessKeyRequired());
    sandbox().removeInternalEntry("auth");
    EXPECT_FALSE(isAccessKeyRequired());
    EXPECT_TRUE(sandbox().logMessages().empty());
}

// One row of the credential table: key-file content, header value, expected refusal text and the
// exact log messages in order.
struct AuthCase {
    const char* name;
    std::string keyFile;
    std::string header;
    std::string refusal;  // "" for success
    std::vector<std::string> log;
};

TEST_F(AccessKeyTest, ChecksCredentialsAgainstTheLinesOfTheUser) {
    const std::string success = "INFO: Authentication successs for user alice";
    const std::string mismatch = "INFO: Auth failed for useralice";
    // The rows show the line rules: fields split at every colon, so adjacent colons make empty
    // fields, and exactly three are needed. User names match whole. The digest must be equal byte
    // for byte, with no trailing blank or carriage return. Lines are tried in order until the
    // first match, and a malformed line is logged and skipped. For the header, any scheme word,
    // even an empty one, passes if a blank follows it, and the password is everything after the
    // first colon.
    const AuthCase cases[] = {
        {"matching line", kAliceLine + "\n", basic("alice:secret"), "", {success}},
        {"last line without line feed", "bob:agent:x\n" + kAliceLine, basic("alice:secret"), "", {success}},
        {"wrong password", kAliceLine + "\n", basic("alice:wrong"), kAliceRefused, {mismatch}},
        {"upper-case digest", "alice:agent:94B4CD060A0CA8A59E94DFACC0092670\n", basic("alice:secret"),
         kAliceRefused, {mismatch}},
        {"digest one digit short", "alice:agent:" + kAliceDigest.substr(1) + "\n", basic("alice:secret"),
         kAliceRefused, {mismatch}},
        {"digest with a trailing blank", kAliceLine + " \n", basic("alice:secret"), kAliceRefused, {mismatch}},
        {"line ending in carriage return", kAliceLine + "\r\n", basic("alice:secret"), kAliceRefused, {mismatch}},
        {"lines tried in order", "alice:agent:" + std::string(32, '0') + "\n" + kAliceLine + "\n",
         basic("alice:secret"), "", {mismatch, success}},
        {"search stops at the first match", kAliceLine + "\nalice:too:many:fields\n", basic("alice:secret"), "",
         {success}},
        {"two fields before a valid line", "alice:agent\n" + kAliceLine + "\n", basic("alice:secret"), "",
         {"INFO: Malformed authentication line, invalid count of fields: 2", success}},
        {"four fields", kAliceLine + ":extra\n", basic("alice:secret"), kAliceRefused,
         {"INFO: Malformed authentication line, invalid count of fields: 4"}},
        {"adjacent colons give empty fields", "alice::agent:" + kAliceDigest + "\n", basic("alice:secret"),
         kAliceRefused, {"INFO: Malformed authentication line, invalid count of fields: 4"}},
        {"empty realm", "alice::cc3a3506aba601d2feee7bf9b34237ce\n", basic("alice:secret"), "", {success}},
        {"longer user name is another user", "alicex:agent:0a3715a686cc995b59fb1c6c9f1ab813\n",
         basic("alice:secret"), kAliceRefused, {}},
        {"user name with a blank is another user", "alice :agent:" + kAliceDigest + "\n", basic("alice:secret"),
         kAliceRefused, {}},
        {"only other users", "bob:agent:a2bd1558718f2eea1475c8ecd51a1785\n", basic("alice:secret"), kAliceRefused,
         {}},
        {"empty key file", "", basic("alice:secret"), kAliceRefused, {}},
        {"password with colons", "alice:agent:89a1787386807bf2f177c5d446e5c81f\n", basic("alice:pa:ss:word"), "",
         {success}},
        {"any scheme word", kAliceLine + "\n", "Digest " + base64("alice:secret"), "", {success}},
        {"empty scheme word", kAliceLine + "\n", " " + base64("alice:secret"), "", {success}},
        {"no blank after the scheme", kAliceLine + "\n", "Basic\t" + base64("alice:secret"),
         "[AGENT][SYSTEM ERROR]: Invalid basic authentication header format: no delimiter between scheme and auth "
         "info" "Basic\t" + base64("alice:secret"),
         {}},
        {"empty header", kAliceLine + "\n", "",
         "[AGENT][SYSTEM ERROR]: Invalid basic authentication header format: no delimiter between scheme and auth "
         "info",
         {}},
        {"credentials without colon", kAliceLine + "\n", basic("secret"),
         "[AGENT][SYSTEM ERROR]: Invalid basic authentication header format: no delimeter found between user and "
         "password in credentials of 6 bytes",
         {}},
        {"credentials not Base64 at all", kAliceLine + "\n", "Basic ***",
         "[AGENT][SYSTEM ERROR]: Invalid basic authentication header format: no delimeter found between user and "
         "password in credentials of 0 bytes",
         {}},
    };
    // Rows share the sandbox, so each one overwrites the key file and clears the log right before
    // its check; SCOPED_TRACE names the row in any failure.
    for (const AuthCase& row : cases) {
        SCOPED_TRACE(row.name);
        sandbox().writeInternalFile("auth", row.keyFile);
        sandbox().clearLog();
        EXPECT_EQ(refusalOf(row.header), row.refusal);
        EXPECT_EQ(sandbox().logMessages(), row.log);
    }
}

TEST_F(AccessKeyTest, UnreadableKeyFileRefusesEveryone) {
    // Gone since the lookup: nothing is wrong with the installation.
    sandbox().removeInternalEntry("auth");
    // checkAccessKey is called without isAccessKeyRequired, so a missing file here gives the usual
    // refusal and no log line at all.
    EXPECT_EQ(refusalOf(basic("alice:secret")), kAliceRefused);
    EXPECT_TRUE(sandbox().logMessages().empty());
    // Something that is not a key file: the operator must learn why.
    ASSERT_EQ(mkdir(sandbox().internalFile("auth").c_str(), 0700), 0);
    EXPECT_EQ(refusalOf(basic("alice:secret")), kAliceRefused);
    // The ERROR line about this path must carry the reason not a regular file; unexpectedErrors
    // returns a non-empty text for anything else.
    EXPECT_EQ(sandbox().unexpectedErrors(sandbox().internalFile("auth"), "not a regular file"), "");
}

// prepare puts something at or around the key file's path before the check runs; it may run
// ASSERTs, which end only the lambda.
struct LookupCase {
    const char* name;
    std::function<void()> prepare;
    // "off", or "on" and what the check made of alice's right password.
    std::string verdict;
    // The system's reason in the ERROR line that names the file; nullptr
    // when nothing may be logged at ERROR.
    const char* reason;
};

TEST_F(AccessKeyTest, SwitchesOffOnlyWhenTheKeyFileIsConfirmedAbsent) {
    const std::string path = sandbox().internalFile("auth");
    const std::string refused = "on, refused: " + kAliceRefused;
    // Only a missing file or a missing internal directory turns the check off; every other entry
    // that is present but unusable keeps it on and refuses alice's right password, with the
    // system's reason logged.
    const LookupCase cases[] = {
        {"readable", [] { sandbox().writeInternalFile("auth", kAliceLine + "\n"); }, "on, admitted", nullptr},
        {"absent", [] {}, "off", nullptr},
        {"internal directory is a file", [] { sandbox().replaceInternalDirWithFile(); }, "off", nullptr},
        {"symbolic link to a readable key file",
         [&] {
             sandbox().writeInternalFile("auth.real", kAliceLine + "\n");
             // The link target is relative, so it resolves inside the internal directory next to
             // the link.
             ASSERT_EQ(symlink("auth.real", path.c_str()), 0);
         },
         "on, admitted", nullptr},
        {"symbolic link to nothing", [&] { ASSERT_EQ(symlink("gone", path.c_str()), 0); }, refused,
         "a symbolic link to nothing"},
        {"symbolic link loop", [&] { ASSERT_EQ(symlink("auth", path.c_str()), 0); }, refused,
         std::strerror(ELOOP)},
        {"a directory in its place", [&] { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }, refused,
         "not a regular file"},
        // Opening a FIFO for reading would wait for a writer forever.
        {"a FIFO in its place", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, refused, "not a regular file"},
        {"internal directory not searchable",
         [] {
             sandbox().writeInternalFile("auth", kAliceLine + "\n");
             // Mode 0600 removes the search bit, so the readable file inside cannot be reached.
             ASSERT_EQ(chmod(sandbox().internalFile("").c_str(), 0600), 0);
         },
         refused, std::strerror(EACCES)},
        {"key file not readable",
         [&] {
             sandbox().writeInternalFile("auth", kAliceLine + "\n");
             ASSERT_EQ(chmod(path.c_str(), 0), 0);
         },
         refused, std::strerror(EACCES)},
    };
    // Every row first restores the directory and removes both possible entries, so a link, FIFO or
    // lock from the previous row cannot carry over.
    for (const LookupCase& row : cases) {
        SCOPED_TRACE(row.name);
        sandbox().restoreInternalDir();
        sandbox().removeInternalEntry("auth");
        sandbox().removeInternalEntry("auth.real");
        row.prepare();
        sandbox().clearLog();
        // The verdict string joins both answers, so one comparison covers whether the check
        // switched on and what it made of the right password.
        const std::string verdict = sandbox().runAsServingAccount([] {
            if (!isAccessKeyRequired()) return std::string("off");
            const std::string refusal = refusalOf(basic("alice:secret"));
            return refusal.empty() ? std::string("on, admitted") : "on, refused: " + refusal;
        });
        // Restored right after the check, so a locked or replaced directory never outlives the
        // row, even when the expectations below fail.
        sandbox().restoreInternalDir();
        EXPECT_EQ(verdict, row.verdict);
        EXPECT_EQ(sandbox().unexpectedErrors(path, row.reason), "");
    }
}

// The same password first passes and then fails once the file is rewritten, so no copy of the
// lines is kept between calls.
TEST_F(AccessKeyTest, ReadsTheKeyFileAfreshForEveryCheck) {
    sandbox().writeInternalFile("auth", kAliceLine + "\n");
    EXPECT_EQ(refusalOf(basic("alice:secret")), "");
    sandbox().writeInternalFile("auth", "bob:agent:a2bd1558718f2eea1475c8ecd51a1785\n");
    EXPECT_EQ(refusalOf(basic("alice:secret")), kAliceRefused);
    EXPECT_EQ(refusalOf(basic("bob:secret")), "");
}

TEST_F(AccessKeyTest, AcceptsLinesMadeByHtdigest) {
    // Skipped rather than failed where the tool is absent.
    if (access("/usr/bin/htdigest", X_OK) != 0) GTEST_SKIP() << "htdigest is not installed";
    const TempDir scratch;
    // htdigest asks for the password twice to confirm it, so the input holds it on two lines; the
    // password itself contains a colon.
    writeWholeFile(scratch / "password", "s3cr:et\ns3cr:et\n");
    // Without a controlling terminal htdigest reads the password from its input.
    ASSERT_EQ(runTool({"setsid", "--wait", "/usr/bin/htdigest", "-c", sandbox().internalFile("auth"), "agent realm",
                       "carol"},
                      scratch / "password", scratch / "out"),
              0)
        << readWholeFile(scratch / "out");
    // htdigest wrote a realm containing a blank into the line and the check still accepts it; the
    // credentials split at their first colon only, so s3cr alone is refused.
    EXPECT_EQ(refusalOf(basic("carol:s3cr:et")), "");
    EXPECT_EQ(refusalOf(basic("carol:s3cr")),
              "[AGENT][SYSTEM ERROR]: No valid authorization info found for supplied user carol");
}

// matchesAccessKey takes user, realm, stored digest and password; the rows alter the stored digest
// in case, by one character less or more, and in the last digit, and only the exact lowercase
// digest matches.
TEST_F(AccessKeyTest, ComparesTheWholeDigestByteForByte) {
    struct {
        const char* digest;
        bool matches;
    } cases[] = {
        {"94b4cd060a0ca8a59e94dfacc0092670", true},
        {"94B4CD060A0CA8A59E94DFACC0092670", false},
        {"94b4cd060a0ca8a59e94dfacc009267", false},
        {"94b4cd060a0ca8a59e94dfacc00926700", false},
        {"94b4cd060a0ca8a59e94dfacc0092671", false},
        {"", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.digest);
        EXPECT_EQ(matchesAccessKey("alice", "agent", row.digest, "secret"), row.matches);
    }
    // With the digest fixed, a changed realm or user also fails, since both are part of the hashed
    // text.
    EXPECT_FALSE(matchesAccessKey("alice", "agentx", kAliceDigest, "secret"));
    EXPECT_FALSE(matchesAccessKey("alicex", "agent", kAliceDigest, "secret"));
}

// Each expected digest is 32 lowercase hex digits.
TEST_F(AccessKeyTest, Md5HexGivesLowercaseDigestsOfTheTextUpToItsFirstNul) {
    const struct {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {"\xff\xfe\x80", "45a6eeda47eb0845d0095f2f0576e2f7"},
        {std::string("abc\0def", 7), "900150983cd24fb0d6963f7d28e17f72"},
        {std::string("\0abc", 4), "d41d8cd98f00b204e9800998ecf8427e"},
    };
    // The last two rows show where hashing stops: abc\0def gives the same digest as abc, and \0abc
    // the same as the empty text, so input from the first NUL on is ignored.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.digest);
        EXPECT_EQ(md5Hex(row.text), row.digest);
    }
}

}  // namespace
