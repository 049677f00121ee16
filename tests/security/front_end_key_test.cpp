/*
 * Tests the front-end key check against key files in a sandboxed internal directory.
 * frontEndKeyMatches compares a sent value with a key byte for byte. verifyFrontEnd reads the key
 * files for each fake request and either returns, which admits it, or throws a RequestError
 * carrying status 403, the shown refusal and a longer logged reason. Each test starts and ends
 * with the key files removed, and table rows reset files and log per row. Cases that depend on
 * file permissions run in a forked child under the serving account, which reports back one string,
 * and most tables scan the log so that no key leaks.
 */
#include "security/front_end_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "runtime/errors.h"
#include "tests/security/sandbox.h"
#include "tests/support/fake_request.h"

namespace {

// Most cases use this key; only its first and last bytes are changed deliberately.
const std::string kKey = "3f9a0c51d2e847b6a1c0f00dbeefcafe0123456789abcdef0123456789abcdef";
// A refused request shows only this text; its logged text adds ": " and the reason.
const std::string kRefusal = "[AGENT][SYSTEM ERROR]: Untrusted front end";

// Result of one verifyFrontEnd call; status stays 0 and logged stays empty when admitted.
struct Verdict {
    std::string answer;  // "admitted", or the refusal's text
    int status = 0;
    std::string logged;
};

// sent: the parameter's value, or nothing for a request without it.
Verdict verify(const std::optional<std::string>& sent) {
    // A fresh request per call, so no header carries over between verdicts.
    FakeRequest request("POST", "transactionId=t&action=test");
    // No value means no header at all, which the check tells apart from an empty one.
    if (sent) request.headers[kFrontEndKeyParameter] = *sent;
    try {
        // Returning admits; any exception other than RequestError escapes and fails the test.
        verifyFrontEnd(request);
        return {"admitted", 0, ""};
    } catch (const RequestError& refusal) {
        return {refusal.what(), refusal.httpStatus(), refusal.loggedText()};
    }
}

class FrontEndKeyTest : public ::testing::Test {
protected:
    // Removes leftovers of an earlier failed test before the log is emptied.
    void SetUp() override {
        removeKeyFiles();
        sandbox().clearLog();
    }
    void TearDown() override { removeKeyFiles(); }

    // Restores the directory first, since a case may have replaced it with a file or removed its
    // search permission, and nothing inside could be removed then; "key.real" is the link target
    // some cases create.
    static void removeKeyFiles() {
        sandbox().restoreInternalDir();
        for (const char* name : {kFrontEndKeyFileName, kNextFrontEndKeyFileName, "key.real"}) {
            sandbox().removeInternalEntry(name);
        }
    }

    static AgentSandbox& sandbox() { return AgentSandbox::instance(); }

    // Neither key may reach the log or the refusal, not even as a fragment
    // of a few bytes.
    static void expectNoKeyIn(const std::string& text, const std::string& key) {
        // Keys under eight bytes are skipped: an empty or one-byte key would match nearly any
        // text.
        if (key.size() < 8) return;
        // Only the first and last eight bytes are searched, which also catches a key logged
        // partly.
        EXPECT_EQ(text.find(key.substr(0, 8)), std::string::npos) << text;
        EXPECT_EQ(text.find(key.substr(key.size() - 8)), std::string::npos) << text;
    }
};

// One row for the pure comparison; no file is involved.
struct MatchCase {
    const char* name;
    std::string sent;
    std::string key;
    bool matches;
};

// Equality covers length, case, a trailing line feed and bytes after a NUL; an empty key matches
// nothing, not even an empty value.
TEST_F(FrontEndKeyTest, AdmitsExactlyTheSameNonEmptyBytes) {
    std::string lastByteDiffers = kKey;
    // kKey ends in 'f', so this changes only its last byte.
    lastByteDiffers.back() = 'e';
    std::string firstByteDiffers = kKey;
    // kKey starts with '3', so only the first byte changes.
    firstByteDiffers.front() = '4';
    // The NUL rows use the length constructor; a bare literal would end at the first NUL.
    const MatchCase cases[] = {
        {"equal", kKey, kKey, true},
        {"differs in the last byte", lastByteDiffers, kKey, false},
        {"differs in the first byte", firstByteDiffers, kKey, false},
        {"one byte shorter (a prefix)", kKey.substr(0, kKey.size() - 1), kKey, false},
        {"one byte longer", kKey + "0", kKey, false},
        {"the key with a line feed", kKey + "\n", kKey, false},
        {"key file with a line feed, sent without", kKey, kKey + "\n", false},
        {"other case", "3F9A0C51D2E847B6A1C0F00DBEEFCAFE0123456789ABCDEF0123456789ABCDEF", kKey, false},
        {"nothing sent", "", kKey, false},
        {"empty key, nothing sent", "", "", false},
        {"empty key, something sent", "x", "", false},
        {"NUL and high bytes, equal", std::string("a\0\xff\x80z", 5), std::string("a\0\xff\x80z", 5), true},
        {"equal up to a NUL, then not", std::string("ab\0c", 4), std::string("ab\0d", 4), false},
        {"cut at the NUL", "ab", std::string("ab\0c", 4), false},
        {"one byte, equal", "k", "k", true},
        {"long key, equal", std::string(4096, 'q'), std::string(4096, 'q'), true},
    };
    for (const MatchCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(frontEndKeyMatches(row.sent, row.key), row.matches);
    }
    // Comparing alone must not log at ERROR.
    EXPECT_TRUE(sandbox().errorMessages().empty());
}

// No key file switches the check off: any value, or none, passes, and nothing is logged.
TEST_F(FrontEndKeyTest, WithoutTheKeyFileEveryRequestGoesOnUnlogged) {
    EXPECT_EQ(verify(std::nullopt).answer, "admitted");
    EXPECT_EQ(verify("anything").answer, "admitted");
    EXPECT_TRUE(sandbox().logMessages().empty());
}

struct RequestCase {
    const char* name;
    std::string keyFile;
    std::optional<std::string> sent;
    // reason is the tail the logged refusal must end with after ": ".
    const char* reason;  // nullptr when admitted
};

// The file's whole content, trailing line feed and high bytes included, is the key; each refusal
// is a 403 that shows only kRefusal and logs one specific reason.
TEST_F(FrontEndKeyTest, WithTheKeyFileOnlyItsExactContentsPass) {
    const std::string path = sandbox().internalFile(kFrontEndKeyFileName);
    const std::string noParameter = "the request carries no KVA_FRONT_END_KEY";
    const std::string mismatch = "the request's KVA_FRONT_END_KEY does not match the key file";
    // An empty key file refuses every request and names its path in the reason.
    const std::string empty = "the key file " + path + " is empty, which admits nobody";
    // Bytes of 0x80 and above around the key, so signed or encoded handling would show up.
    const std::string high = std::string("\xff\xfe") + kKey + "\x80";
    // In the NUL row the file holds bytes past the NUL that a sent value lacks, so it is refused.
    const RequestCase cases[] = {
        {"right key", kKey, kKey, nullptr},
        {"no parameter", kKey, std::nullopt, noParameter.c_str()},
        {"empty parameter", kKey, "", mismatch.c_str()},
        {"wrong key", kKey, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", mismatch.c_str()},
        {"one byte shorter", kKey, kKey.substr(0, kKey.size() - 1), mismatch.c_str()},
        {"one byte longer", kKey, kKey + "f", mismatch.c_str()},
        {"the key file's line feed is part of the key", kKey + "\n", kKey, mismatch.c_str()},
        {"the client certificate in place of the key", kKey, "-----BEGIN CERTIFICATE-----", mismatch.c_str()},
        {"high bytes, equal", high, high, nullptr},
        {"high bytes, one differs", high, "\xff\xff" + kKey + "\x80", mismatch.c_str()},
        {"a NUL ends what the parameter can carry", kKey + std::string("\0tail", 5), kKey, mismatch.c_str()},
        {"empty key file, no parameter", "", std::nullopt, empty.c_str()},
        {"empty key file, empty parameter", "", "", empty.c_str()},
        {"largest key file", std::string(4096, 'k'), std::string(4096, 'k'), nullptr},
    };
    for (const RequestCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Overwrites the file so its content is exactly row.keyFile; the log is cleared afterwards
        // so only the check's own lines remain.
        sandbox().writeInternalFile(kFrontEndKeyFileName, row.keyFile);
        sandbox().clearLog();
        const Verdict verdict = verify(row.sent);
        if (row.reason == nullptr) {
            EXPECT_EQ(verdict.answer, "admitted");
        } else {
            EXPECT_EQ(verdict.answer, kRefusal);
            EXPECT_EQ(verdict.status, 403);
            // For example, a request without the parameter logs kRefusal + ": the request carries
            // no ..." as given in noParameter.
            EXPECT_EQ(verdict.logged, kRefusal + ": " + row.reason);
        }
        // Scanned even when admitted, for both the file's key and the sent value.
        expectNoKeyIn(verdict.logged, row.keyFile);
        if (row.sent) expectNoKeyIn(verdict.logged, *row.sent);
        EXPECT_TRUE(sandbox().errorMessages().empty());
    }
}

// Each file here is freshly written, so every change is seen by the very next request, and
// removing the file switches the check off again.
TEST_F(FrontEndKeyTest, ReadsTheKeyFileAfreshForEveryRequest) {
    const std::string rotated = "a-new-key-for-the-next-request";
    sandbox().writeInternalFile(kFrontEndKeyFileName, kKey);
    EXPECT_EQ(verify(kKey).answer, "admitted");
    sandbox().writeInternalFile(kFrontEndKeyFileName, rotated);
    EXPECT_EQ(verify(kKey).answer, kRefusal);
    EXPECT_EQ(verify(rotated).answer, "admitted");
    sandbox().removeInternalEntry(kFrontEndKeyFileName);
    EXPECT_EQ(verify(std::nullopt).answer, "admitted");
}

struct LookupCase {
    const char* name;
    // Sets up the key file's path in one way before the check runs.
    std::function<void()> prepare;
    // "off", "admitted", or the text the check refused with.
    std::string verdict;
    // The system's reason in the ERROR lines that name the file; nullptr
    // when nothing may be logged at ERROR.
    const char* reason;
};

// Only an entry confirmed absent, or an internal path that is a file, switches the check off; any
// other failure to read refuses every request and logs an ERROR naming the path and why.
TEST_F(FrontEndKeyTest, SwitchesOffOnlyWhenTheKeyFileIsConfirmedAbsent) {
    const std::string path = sandbox().internalFile(kFrontEndKeyFileName);
    // Every unreadable case shows this logged refusal.
    const std::string unreadable = kRefusal + ": the key file " + path + " cannot be read";
    // Neither key file can be confirmed absent then.
    const std::string bothUnreadable = unreadable + "; the key file " + path + ".next cannot be read";
    const LookupCase cases[] = {
        {"readable", [] { sandbox().writeInternalFile(kFrontEndKeyFileName, kKey); }, "admitted", nullptr},
        {"absent", [] {}, "off", nullptr},
        {"internal directory is a file", [] { sandbox().replaceInternalDirWithFile(); }, "off", nullptr},
        // The key is a regular file at its path: a link is not followed.
        {"symbolic link to nothing", [&] { ASSERT_EQ(symlink("gone", path.c_str()), 0); }, unreadable,
         "a symbolic link, not a regular file"},
        {"symbolic link to a readable key",
         [&] {
             // A link to a readable key is still refused: the path itself must be a regular file.
             sandbox().writeInternalFile("key.real", kKey);
             ASSERT_EQ(symlink("key.real", path.c_str()), 0);
         },
         unreadable, "a symbolic link, not a regular file"},
        {"symbolic link loop", [&] { ASSERT_EQ(symlink(kFrontEndKeyFileName, path.c_str()), 0); }, unreadable,
         "a symbolic link, not a regular file"},
        {"internal directory not searchable",
         [] {
             sandbox().writeInternalFile(kFrontEndKeyFileName, kKey);
             // Mode 0600 removes search permission, so neither key file can be looked up.
             ASSERT_EQ(chmod(sandbox().internalFile("").c_str(), 0600), 0);
         },
         bothUnreadable, std::strerror(EACCES)},
        {"key file not readable",
         [&] {
             sandbox().writeInternalFile(kFrontEndKeyFileName, kKey);
             // Mode 0 leaves the entry present but unreadable.
             ASSERT_EQ(chmod(path.c_str(), 0), 0);
         },
         unreadable, std::strerror(EACCES)},
        {"a directory in its place", [&] { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }, unreadable,
         "not a regular file"},
        // Opening a FIFO for reading would wait for a writer forever.
        {"a FIFO in its place", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, unreadable,
         "not a regular file"},
        {"larger than any key",
         [] { sandbox().writeInternalFile(kFrontEndKeyFileName, std::string(4097, 'k')); }, unreadable,
         "longer than 4096 bytes"},
    };
    for (const LookupCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Also restores the directory left broken by the row before.
        removeKeyFiles();
        row.prepare();
        sandbox().clearLog();
        // Runs unprivileged, since root would pass the permission bits; two requests classify the
        // state: both admitted means off, only the keyed one means the key is enforced, anything
        // else yields the keyed request's logged refusal.
        const std::string verdict = sandbox().runAsServingAccount([] {
            const Verdict withKey = verify(kKey);
            const Verdict without = verify(std::nullopt);
            if (withKey.answer == "admitted" && without.answer == "admitted") return std::string("off");
            if (withKey.answer == "admitted") return std::string("admitted");
            return withKey.logged;
        });
        // The parent restores the directory so the next row can remove entries inside it.
        sandbox().restoreInternalDir();
        EXPECT_EQ(verdict, row.verdict);
        // Empty only when each ERROR line names the path and the reason, or none exists when
        // reason is nullptr.
        EXPECT_EQ(sandbox().unexpectedErrors(path, row.reason), "");
        for (const std::string& message : sandbox().logMessages()) expectNoKeyIn(message, kKey);
    }
}

// What one state of the two key files makes of the old key, the new key, a
// third key and a request without the parameter.
struct TwoFileCase {
    // Each of the four strings is "admitted" or the logged refusal.
    const char* name;
    std::function<void()> prepare;
    std::string old;
    std::string next;
    std::string other;
    std::string none;
    // The key file named by every ERROR line; nullptr when none may be logged.
    const char* errorFile;
};

// With a next key file present either file's key passes; a missing or unreadable file drops out,
// an empty one contributes no key, and refusals name one file or "neither".
TEST_F(FrontEndKeyTest, WhileTheNextKeyFileExistsEitherKeyPasses) {
    const std::string oldKey = kKey;
    const std::string newKey = "9d2e5b7a01c4f3e6d8b9a0c1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1";
    const std::string otherKey = "0000000000000000000000000000000000000000000000000000000000000000";
    const std::string current = sandbox().internalFile(kFrontEndKeyFileName);
    const std::string next = sandbox().internalFile(kNextFrontEndKeyFileName);
    const std::string noParameter = kRefusal + ": the request carries no KVA_FRONT_END_KEY";
    const std::string neither = kRefusal + ": the request's KVA_FRONT_END_KEY matches neither key file";
    const std::string notThe = kRefusal + ": the request's KVA_FRONT_END_KEY does not match the key file";
    // Two per-file reasons are joined with "; ", current file first.
    const std::string bothEmpty = kRefusal + ": the key file " + current + " is empty, which admits nobody; " +
                                  "the key file " + next + " is empty, which admits nobody";
    // Shorthand for writing one key file in the internal directory.
    const auto write = [](const char* name, const std::string& key) { sandbox().writeInternalFile(name, key); };
    const TwoFileCase cases[] = {
        {"both keys", [&] {
             write(kFrontEndKeyFileName, oldKey);
             write(kNextFrontEndKeyFileName, newKey);
         },
         "admitted", "admitted", neither, noParameter, nullptr},
        {"the same key in both", [&] {
             write(kFrontEndKeyFileName, oldKey);
             write(kNextFrontEndKeyFileName, oldKey);
         },
         "admitted", neither, neither, noParameter, nullptr},
        // Fails closed: the next key alone still switches the check on.
        {"only the next key", [&] { write(kNextFrontEndKeyFileName, newKey); }, notThe, "admitted", notThe,
         noParameter, nullptr},
        {"next key file empty", [&] {
             write(kFrontEndKeyFileName, oldKey);
             write(kNextFrontEndKeyFileName, "");
         },
         "admitted", notThe, notThe, noParameter, nullptr},
        {"both empty", [&] {
             write(kFrontEndKeyFileName, "");
             write(kNextFrontEndKeyFileName, "");
         }, bothEmpty,
         bothEmpty, bothEmpty, bothEmpty, nullptr},
        // A next key file that cannot be read takes nothing from the current key.
        {"next key file a symbolic link",
         [&] {
             write(kFrontEndKeyFileName, oldKey);
             write("key.real", newKey);
             ASSERT_EQ(symlink("key.real", next.c_str()), 0);
         },
         "admitted", notThe, notThe, noParameter, kNextFrontEndKeyFileName},
        {"next key file a FIFO",
         [&] {
             write(kFrontEndKeyFileName, oldKey);
             ASSERT_EQ(mkfifo(next.c_str(), 0644), 0);
         },
         "admitted", notThe, notThe, noParameter, kNextFrontEndKeyFileName},
        {"current key file a directory",
         [&] {
             ASSERT_EQ(mkdir(current.c_str(), 0755), 0);
             write(kNextFrontEndKeyFileName, newKey);
         },
         notThe, "admitted", notThe, noParameter, kFrontEndKeyFileName},
    };
    for (const TwoFileCase& row : cases) {
        SCOPED_TRACE(row.name);
        removeKeyFiles();
        row.prepare();
        sandbox().clearLog();
        // Four verdicts in the order old, new, other, none, each ended by a line feed.
        const std::string verdicts = sandbox().runAsServingAccount([&] {
            std::string text;
            for (const std::optional<std::string>& sent :
                 {std::optional<std::string>(oldKey), std::optional<std::string>(newKey),
                  std::optional<std::string>(otherKey), std::optional<std::string>()}) {
                const Verdict verdict = verify(sent);
                text += (verdict.answer == "admitted" ? verdict.answer : verdict.logged) + "\n";
            }
            return text;
        });
        EXPECT_EQ(verdicts, row.old + "\n" + row.next + "\n" + row.other + "\n" + row.none + "\n");
        const std::vector<std::string> errors = sandbox().errorMessages();
        if (row.errorFile == nullptr) {
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else {
            // Four requests, each logging one ERROR for the unreadable file.
            EXPECT_EQ(errors.size(), 4u);
            for (const std::string& error : errors) {
                EXPECT_NE(error.find(sandbox().internalFile(row.errorFile) + ":"), std::string::npos) << error;
            }
        }
        for (const std::string& message : sandbox().logMessages()) {
            for (const std::string& key : {oldKey, newKey, otherKey}) expectNoKeyIn(message, key);
        }
    }
}

// The next file is added, then renamed over the current one, and at no step does a sender of the
// current key get refused.
TEST_F(FrontEndKeyTest, RotationThroughTheNextKeyFileRefusesNoFrontEnd) {
    const std::string oldKey = kKey;
    const std::string newKey = "9d2e5b7a01c4f3e6d8b9a0c1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1";
    sandbox().writeInternalFile(kFrontEndKeyFileName, oldKey);
    EXPECT_EQ(verify(oldKey).answer, "admitted");
    // The new key is given to the agent first: front ends not yet reloaded
    // still send the old one.
    sandbox().writeInternalFile(kNextFrontEndKeyFileName, newKey);
    EXPECT_EQ(verify(oldKey).answer, "admitted");
    EXPECT_EQ(verify(newKey).answer, "admitted");
    // Then it replaces the old key in one rename.
    ASSERT_EQ(rename(sandbox().internalFile(kNextFrontEndKeyFileName).c_str(),
                     sandbox().internalFile(kFrontEndKeyFileName).c_str()),
              0);
    EXPECT_EQ(verify(newKey).answer, "admitted");
    EXPECT_EQ(verify(oldKey).answer, kRefusal);
    EXPECT_TRUE(sandbox().errorMessages().empty());
}

// Waits, polling the clock, until the file's times are more than a second
// old: only then may the check keep what it read of it.
void waitUntilSettled(const std::string& path) {
    struct stat status;
    // lstat so a link's own times count, not its target's.
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    const auto settledAfter = std::chrono::system_clock::time_point(
        std::chrono::seconds(std::max(status.st_mtim.tv_sec, status.st_ctim.tv_sec) + 2));
    for (int polls = 0; std::chrono::system_clock::now() < settledAfter; ++polls) {
        ASSERT_LT(polls, 200) << "the clock does not move";
        usleep(20000);
    }
}

struct ReplacementCase {
    const char* name;
    // Puts something else at the key file's path.
    std::function<void(const std::string& path)> replace;
    // What the old key then gets, what the new one gets: "admitted" or the
    // logged refusal.
    std::string old;
    std::string next;
};

// A key file read a while ago is kept only as long as the very same file
// stands at its path: whatever replaces it is seen by the next request, even
// with the same size and the same inode.
TEST_F(FrontEndKeyTest, WhateverReplacesAKeyFileReadBeforeIsSeenAtOnce) {
    // Same size as kKey, so a size comparison cannot notice the replacement.
    const std::string sameSize = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";
    ASSERT_EQ(sameSize.size(), kKey.size());
    const std::string path = sandbox().internalFile(kFrontEndKeyFileName);
    const std::string unreadable = kRefusal + ": the key file " + path + " cannot be read";
    const std::string mismatch = kRefusal + ": the request's KVA_FRONT_END_KEY does not match the key file";
    const ReplacementCase cases[] = {
        {"written over in place",
         [&](const std::string&) { sandbox().writeInternalFile(kFrontEndKeyFileName, sameSize); }, mismatch,
         "admitted"},
        {"renamed over",
         [&](const std::string& at) {
             sandbox().writeInternalFile("key.real", sameSize);
             // A rename puts a new inode at the path, with the same size as before.
             ASSERT_EQ(rename(sandbox().internalFile("key.real").c_str(), at.c_str()), 0);
         },
         mismatch, "admitted"},
        {"a symbolic link to the same key",
         [&](const std::string& at) {
             sandbox().writeInternalFile("key.real", kKey);
             ASSERT_EQ(unlink(at.c_str()), 0);
             // The link replaces the regular file, so both keys are refused as unreadable.
             ASSERT_EQ(symlink("key.real", at.c_str()), 0);
         },
         unreadable, unreadable},
        {"removed", [&](const std::string& at) { ASSERT_EQ(unlink(at.c_str()), 0); }, "admitted", "admitted"},
    };
    for (const ReplacementCase& row : cases) {
        SCOPED_TRACE(row.name);
        removeKeyFiles();
        sandbox().writeInternalFile(kFrontEndKeyFileName, kKey);
        // Settled first so the check may keep what it reads; the two requests below read it and
        // confirm it works before the replacement.
        waitUntilSettled(path);
        EXPECT_EQ(verify(kKey).answer, "admitted");
        EXPECT_EQ(verify(sameSize).answer, kRefusal);
        row.replace(path);
        // Folds a verdict to "admitted" or its logged refusal, as the table's strings are written.
        const auto outcome = [](const Verdict& verdict) {
            return verdict.answer == "admitted" ? verdict.answer : verdict.logged;
        };
        EXPECT_EQ(outcome(verify(kKey)), row.old);
        EXPECT_EQ(outcome(verify(sameSize)), row.next);
    }
}

}  // namespace
