// The files the agent watches instead of looking them up for every request
// (the key and switch files in internal/, the log's path, tmp): each change,
// made between two requests, is seen by the very next request, exactly as a
// lookup per request sees it. The same table runs against an agent whose
// watch is kept busy until its queue overflows before every change, and
// against agents that get no inotify instance or no watch at all (preloaded),
// which must look everything up as before.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/fd.h"
#include "tests/integration/live_agent.h"
#include "tests/soak/live_fixtures.h"
#include "tests/support/agent_process.h"

#ifndef KVA_NO_INOTIFY_PRELOAD
#error "KVA_NO_INOTIFY_PRELOAD must name the preloaded library"
#endif
#ifndef KVA_NO_INOTIFY_WATCH_PRELOAD
#error "KVA_NO_INOTIFY_WATCH_PRELOAD must name the preloaded library"
#endif

namespace {

namespace fs = std::filesystem;
using kvatest::AgentProcess;
using kvatest::AgentRoot;
using kvatest::FcgiParams;
using kvatest::FcgiReply;

// The key the tree holds in most rows and that Credentials sends by default; rows that must be
// refused send kOtherKey instead, or find it in the file, so the answer shows which of the two the
// agent read.
const std::string kKey = "5c1d0e7a9b3f42c8a6e1d0b9f8c7a6b5e4d3c2b1a0f9e8d7c6b5a4f3e2d1c0b9";
// The same length: a rewrite in place within the same second keeps size and time.
const std::string kOtherKey = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
// Both installAuth's default line and send's basic credentials use this password, so a request
// with password set matches until a row writes the auth file with another.
const std::string kPassword = "panel-password";
// Each expected answer is matched by contains as a piece of the reply's output, so these need only
// be fragments of the full reply.
const std::string kAnswered = "Content-type: text/html\n\nOK";
const std::string kKeyRefused = "Untrusted front end";
const std::string kNoCertificate = "Cannot get header: SSL_CLIENT_CERT";
const std::string kUntrustedClient = "Untrusted client connection";
const std::string kKeyRequired = "401 Unauthorized";

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The row's transaction id: its words joined by dashes.
std::string idOf(const std::string& prefix, std::string what) {
    // Spaces and commas each become one dash, and neither is merged: "front_end_key rewritten in
    // place, same size, same second" with prefix "after-" gives
    // "after-front_end_key-rewritten-in-place--same-size--same-second".
    for (char& c : what) {
        if (c == ' ' || c == ',') c = '-';
    }
    // The tmp rows build the same id with the same prefix to place a file exactly where the after
    // request's directory goes, so the before request, with its "before-" id, is not hit by it.
    return prefix + what;
}

// errno is read only when the check fails, so each call must come right after the system call it
// judges; the exception fails the test that runs the row.
void must(bool done, const std::string& what) {
    if (!done) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The suite's parameter: start preloads a library for the last two, and run floods internal/
// before each change for Overflown.
enum class Watch {
    Watched,     // as installed
    Overflown,   // its queue overflows before every change
    NoInstance,  // inotify_init fails: the descriptor limit
    NoWatch,     // inotify_add_watch fails: the watch limit
};

// Names each row's trace; the empty string after the switch covers values outside the four.
const char* nameOf(Watch watch) {
    switch (watch) {
        case Watch::Watched: return "watched";
        case Watch::Overflown: return "overflown";
        case Watch::NoInstance: return "no instance";
        case Watch::NoWatch: return "no watch";
    }
    return "";
}

// What a request sends beyond its query.
struct Credentials {
    // By default a request sends kKey and nothing else, so Credentials() is answered while the
    // installed key is kKey or no key file exists.
    bool key = true;
    std::string keyValue = kKey;
    bool certificate = false;
    bool password = false;
};

// Holds only a reference to the AgentRoot, so it must not outlive it; FileWatch declares root
// before tree, which keeps that order for construction and destruction.
class AgentTree {
public:
    explicit AgentTree(const AgentRoot& root) : root_(root) {}

    // With no name the path of internal/ itself comes back, which rows use to rename or chmod the
    // folder.
    std::string internal(const std::string& name = "") const {
        return root_.internalDir() + (name.empty() ? "" : "/" + name);
    }
    std::string keyPath() const { return internal("front_end_key"); }

    // A key or switch file as the package leaves it: root's, readable by the
    // service account's group.
    void install(const std::string& path, const std::string& content) const {
        // Mode 0640 is written first, then owner root (uid 0) and the service account's group, so
        // the agent reads it through the group bits.
        kvalive::writeFileText(path, content, 0640);
        must(chown(path.c_str(), 0, kvatest::ensureServiceAccount().gid) == 0, "chown " + path);
    }

    void installKey(const std::string& key) const { install(keyPath(), key); }
    void installRootChain() const { install(internal("rootchain.pem"), kvalive::TestPki::instance().trustedCa()); }
    void installAuth(const std::string& password = kPassword) const {
        install(internal("auth"), kvalive::accessKeyLine("panel", "agent", password) + "\n");
    }

    // The tree as the agent started on it: internal/, logs/ and tmp/ its
    // own, internal/ empty, nothing beside them.
    void reset() const {
        // Undoes every row: the .old and .elsewhere copies made by renames go, internal/ is always
        // remade empty, logs/ and tmp/ are remade only when a row left a link there, and the chmod
        // restores the mode a row took away.
        for (const char* name : {"internal", "logs", "tmp"}) {
            const std::string path = root_.path() + "/" + name;
            for (const std::string& stray : {path + ".old", path + ".elsewhere"}) fs::remove_all(stray);
            std::error_code ignored;
            // remove_all on a symbolic link removes the link, not the folder it points to; the
            // error is ignored so a missing path does not stop the reset.
            if (fs::is_symlink(path) || std::string(name) == "internal") fs::remove_all(path, ignored);
            if (!fs::exists(path)) makeOwnFolder(path);
            must(chmod(path.c_str(), 0750) == 0, "chmod " + path);
        }
    }

    // mkdir fails if the path exists, so callers move or remove the old folder first.
    void makeOwnFolder(const std::string& path) const {
        must(mkdir(path.c_str(), 0750) == 0, "mkdir " + path);
        const kvatest::ServiceAccount account = kvatest::ensureServiceAccount();
        must(chown(path.c_str(), account.uid, account.gid) == 0, "chown " + path);
    }

    // More events in internal/ than the kernel queues for one watcher.
    void overflowQueue() const {
        // Each pass creates and unlinks one file in internal/, two changes to the watched folder;
        // with queued at 16384 the loop runs 8209 passes, 16418 changes, more than the kernel will
        // queue if the watch reports creations and removals.
        const long queued = std::stol(kvalive::readFileText("/proc/sys/fs/inotify/max_queued_events"));
        // One descriptor for the folder lets openat and unlinkat name each flood file without a
        // path lookup.
        const FileDescriptor folder(open(internal().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        must(folder.valid(), "open internal");
        for (long index = 0; index <= queued / 2 + 16; ++index) {
            const std::string name = "flood-" + std::to_string(index);
            FileDescriptor file(openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            must(file.valid() && unlinkat(folder.get(), name.c_str(), 0) == 0, "flood " + name);
        }
    }

    const AgentRoot& root() const { return root_; }

private:
    const AgentRoot& root_;
};

// pwrite at offset 0 without truncation keeps the inode and, when the new bytes have the old
// length, the size too; only the content differs, which a check of size and time alone would miss.
void rewriteInPlace(const std::string& path, const std::string& bytes) {
    FileDescriptor file(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    must(file.valid() && pwrite(file.get(), bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()),
         "rewrite " + path);
}

// rename replaces an existing target in one step, so the agent never sees the key or auth file
// missing during the change.
void renamePath(const std::string& from, const std::string& to) { must(rename(from.c_str(), to.c_str()) == 0, "rename " + from); }

// One row: the state before, a request that must find it, the change, and
// the request right after it that must see the change.
struct Row {
    const char* what;
    // Runs after reset, before the first request, and sets up what answerBefore needs.
    std::function<void(const AgentTree&)> before;
    Credentials credentials;
    std::string answerBefore;
    // Runs between the two requests; nothing else happens there except the overflow for Overflown.
    std::function<void(const AgentTree&)> change;
    std::string answerAfter;
    // An ERROR line the request after the change must have logged ("" none),
    // and a check of the tree afterwards.
    std::function<std::string(const AgentTree&)> errorLine = [](const AgentTree&) { return std::string(); };
    // Runs last; some rows use it to move files back so that reset can return the tree to its
    // start.
    std::function<void(const AgentTree&)> checkAfter = [](const AgentTree&) {};
};

// Sends no KVA_FRONT_END_KEY at all, so it is answered only while no key file applies.
Credentials noKey() {
    Credentials credentials;
    credentials.key = false;
    return credentials;
}

// Keeps key true and replaces only the value sent.
Credentials withKey(const std::string& key) {
    Credentials credentials;
    credentials.keyValue = key;
    return credentials;
}

// Still sends kKey, so the key check passes while the certificate check is what changes.
Credentials withCertificate() {
    Credentials credentials;
    credentials.certificate = true;
    return credentials;
}

// A request without a key is refused only while a key file is in place, and a key is accepted when
// it matches front_end_key or front_end_key.next.
std::vector<Row> keyRows() {
    // Shared setup for most rows: internal/ is empty after reset, so this installs the only key.
    const auto key = [](const AgentTree& tree) { tree.installKey(kKey); };
    return {
        {"front_end_key removed", key, noKey(), kKeyRefused,
         [](const AgentTree& tree) { must(unlink(tree.keyPath().c_str()) == 0, "unlink"); }, kAnswered},
        {"front_end_key created", [](const AgentTree&) {}, noKey(), kAnswered, key, kKeyRefused},
        {"front_end_key replaced by rename", key, withKey(kKey), kAnswered,
         [](const AgentTree& tree) {
             // The new file is complete before the rename, so the key file goes straight from kKey
             // to kOtherKey under a new inode.
             tree.install(tree.internal("front_end_key.new"), kOtherKey);
             renamePath(tree.internal("front_end_key.new"), tree.keyPath());
         },
         kKeyRefused},
        {"front_end_key rewritten in place, same size, same second", key, withKey(kKey), kAnswered,
         [](const AgentTree& tree) { rewriteInPlace(tree.keyPath(), kOtherKey); }, kKeyRefused},
        {"front_end_key turned into a link", key, withKey(kKey), kAnswered,
         [](const AgentTree& tree) {
             // The link points to a file holding kKey, so the refusal shows the link itself is
             // rejected, not its content.
             tree.install(tree.internal("key-elsewhere"), kKey);
             must(unlink(tree.keyPath().c_str()) == 0, "unlink");
             must(symlink(tree.internal("key-elsewhere").c_str(), tree.keyPath().c_str()) == 0, "symlink");
         },
         kKeyRefused,
         [](const AgentTree& tree) {
             // The request after the change must log this as an ERROR; run prefixes it with
             // "[ERROR]: ".
             return "Unable to open the front-end key file " + tree.keyPath() + ": a symbolic link, not a regular file";
         }},
        {"front_end_key made unreadable", key, withKey(kKey), kAnswered,
         [](const AgentTree& tree) { must(chmod(tree.keyPath().c_str(), 0) == 0, "chmod"); }, kKeyRefused,
         [](const AgentTree& tree) {
             // The agent reading the file is refused by mode 0, so root's own rights in the test
             // do not matter.
             return "Unable to open the front-end key file " + tree.keyPath() + ": Permission denied";
         }},
        {"front_end_key.next created", key, withKey(kOtherKey), kKeyRefused,
         [](const AgentTree& tree) { tree.install(tree.internal("front_end_key.next"), kOtherKey); }, kAnswered},
        {"front_end_key.next removed",
         [](const AgentTree& tree) {
             // Both files in place, and the request sends the next key, so it is answered only
             // while front_end_key.next exists.
             tree.installKey(kKey);
             tree.install(tree.internal("front_end_key.next"), kOtherKey);
         },
         withKey(kOtherKey), kAnswered,
         [](const AgentTree& tree) { must(unlink(tree.internal("front_end_key.next").c_str()) == 0, "unlink"); },
         kKeyRefused},
        {"internal renamed", key, noKey(), kKeyRefused,
         [](const AgentTree& tree) { renamePath(tree.internal(), tree.internal() + ".old"); }, kAnswered},
        {"internal made unsearchable", key, withKey(kKey), kAnswered,
         [](const AgentTree& tree) { must(chmod(tree.internal().c_str(), 0600) == 0, "chmod"); }, kKeyRefused,
         [](const AgentTree& tree) { return "Unable to look up " + tree.keyPath() + ": Permission denied"; }},
    };
}

// rootchain.pem makes the agent ask for a client certificate and auth makes it ask for basic
// credentials; removing either stops the asking.
std::vector<Row> switchRows() {
    const auto rootChain = [](const AgentTree& tree) { tree.installRootChain(); };
    const auto auth = [](const AgentTree& tree) { tree.installAuth(); };
    const auto rootChainPath = [](const AgentTree& tree) { return tree.internal("rootchain.pem"); };
    // Keeps the default key, adding basic credentials with kPassword.
    Credentials password;
    password.password = true;
    return {
        {"rootchain.pem created", [](const AgentTree&) {}, Credentials(), kAnswered, rootChain, kNoCertificate},
        {"rootchain.pem removed", rootChain, Credentials(), kNoCertificate,
         [=](const AgentTree& tree) { must(unlink(rootChainPath(tree).c_str()) == 0, "unlink"); }, kAnswered},
        {"rootchain.pem turned into a link to nothing", rootChain, withCertificate(), kAnswered,
         [=](const AgentTree& tree) {
             // The link's target "nowhere" is relative and names nothing in internal/, so the link
             // dangles.
             must(unlink(rootChainPath(tree).c_str()) == 0, "unlink");
             must(symlink("nowhere", rootChainPath(tree).c_str()) == 0, "symlink");
         },
         kUntrustedClient,
         [=](const AgentTree& tree) {
             // A certificate is sent, so the failure to load the chain turns into kUntrustedClient
             // rather than kNoCertificate.
             return "Unable to open the root chain " + rootChainPath(tree) + ": a symbolic link to nothing";
         }},
        {"rootchain.pem made unreadable", rootChain, withCertificate(), kAnswered,
         [=](const AgentTree& tree) { must(chmod(rootChainPath(tree).c_str(), 0) == 0, "chmod"); }, kUntrustedClient,
         [=](const AgentTree& tree) { return "Unable to open the root chain " + rootChainPath(tree) + ": Permission denied"; }},
        {"auth created", [](const AgentTree&) {}, Credentials(), kAnswered, auth, kKeyRequired},
        {"auth removed", auth, Credentials(), kKeyRequired,
         [](const AgentTree& tree) { must(unlink(tree.internal("auth").c_str()) == 0, "unlink"); }, kAnswered},
        {"auth replaced by rename", auth, password, kAnswered,
         [](const AgentTree& tree) {
             // The line is written with "another" while send always offers kPassword, so the
             // credentials stop matching.
             tree.install(tree.internal("auth.new"), kvalive::accessKeyLine("panel", "agent", "another") + "\n");
             renamePath(tree.internal("auth.new"), tree.internal("auth"));
         },
         kKeyRequired},
        {"auth made unreadable", auth, password, kAnswered,
         [](const AgentTree& tree) { must(chmod(tree.internal("auth").c_str(), 0) == 0, "chmod"); }, kKeyRequired,
         [](const AgentTree& tree) {
             return "Unable to open the access key file " + tree.internal("auth") + ": Permission denied";
         }},
    };
}

// The request of these rows logs "Transaction <id> started": where that line
// lands shows which file the log wrote to.
std::vector<Row> logAndTmpRows() {
    // These rows need no setup: reset leaves logs/ and tmp/ in place with their files.
    const auto nothing = [](const AgentTree&) {};
    const auto logPath = [](const AgentTree& tree) { return tree.root().logPath(); };
    // Each after request logs its "after-" id, so its presence in the file at the log's path shows
    // the agent reopened that path.
    const auto newLogHasTheRequest = [=](const AgentTree& tree) {
        EXPECT_TRUE(contains(kvalive::readFileText(logPath(tree)), "Transaction after-")) << logPath(tree);
    };
    return {
        {"agent.log renamed", nothing, Credentials(), kAnswered,
         [=](const AgentTree& tree) { renamePath(logPath(tree), logPath(tree) + ".1"); }, kAnswered,
         [](const AgentTree&) { return std::string(); },
         [=](const AgentTree& tree) {
             // The old file must not hold the after line: writing there would mean the agent kept
             // its old descriptor.
             newLogHasTheRequest(tree);
             EXPECT_FALSE(contains(kvalive::readFileText(logPath(tree) + ".1"), "Transaction after-"));
             // Removed here because reset clears only the folders, not files within logs/.
             fs::remove(logPath(tree) + ".1");
         }},
        {"agent.log removed", nothing, Credentials(), kAnswered,
         [=](const AgentTree& tree) { must(unlink(logPath(tree).c_str()) == 0, "unlink"); }, kAnswered,
         [](const AgentTree&) { return std::string(); }, newLogHasTheRequest},
        {"agent.log turned into a link", nothing, Credentials(), kAnswered,
         [=](const AgentTree& tree) {
             // The log moves to elsewhere.log and the link at the old path leads back to it, so
             // the after line must land in the target.
             const std::string target = tree.root().logsDir() + "/elsewhere.log";
             renamePath(logPath(tree), target);
             must(symlink(target.c_str(), logPath(tree).c_str()) == 0, "symlink");
         },
         kAnswered, [](const AgentTree&) { return std::string(); },
         [=](const AgentTree& tree) {
             // The link is removed and the file moved back, so the next row starts with a regular
             // log file.
             const std::string target = tree.root().logsDir() + "/elsewhere.log";
             EXPECT_TRUE(contains(kvalive::readFileText(target), "Transaction after-"));
             fs::remove(logPath(tree));
             renamePath(target, logPath(tree));
         }},
        {"logs renamed and made anew", nothing, Credentials(), kAnswered,
         [](const AgentTree& tree) {
             // The old folder, with the open log, becomes logs.old, which reset removes as a
             // stray.
             renamePath(tree.root().logsDir(), tree.root().logsDir() + ".old");
             tree.makeOwnFolder(tree.root().logsDir());
         },
         kAnswered, [](const AgentTree&) { return std::string(); }, newLogHasTheRequest},
        {"tmp renamed and made anew", nothing, Credentials(), kAnswered,
         [](const AgentTree& tree) {
             // In the new tmp a file stands in the place of the request's
             // directory: only a request that uses the new tmp fails.
             renamePath(tree.root().tmpDir(), tree.root().tmpDir() + ".old");
             // The new folder belongs to the service account, so only the file placed in it blocks
             // the request.
             tree.makeOwnFolder(tree.root().tmpDir());
             kvalive::writeFileText(tree.root().tmpDir() + "/" + idOf("after-", "tmp renamed and made anew"), "", 0600);
         },
         "Unable to change current dir to",
         [](const AgentTree& tree) {
             // The error names the new tmp path, which shows the request looked up tmp anew.
             return "Unable to change current dir to " + tree.root().tmpDir() + "/" +
                    idOf("after-", "tmp renamed and made anew");
         }},
        {"tmp replaced by a link", nothing, Credentials(), kAnswered,
         [](const AgentTree& tree) {
             // Where the link leads, a file stands in the place of the
             // request's directory: only a request that follows the link
             // to it fails.
             const std::string elsewhere = tree.root().tmpDir() + ".elsewhere";
             // The old tmp is kept aside as tmp.old, so the link at the tmp path is the only way
             // in, and reset later removes both.
             renamePath(tree.root().tmpDir(), tree.root().tmpDir() + ".old");
             tree.makeOwnFolder(elsewhere);
             kvalive::writeFileText(elsewhere + "/" + idOf("after-", "tmp replaced by a link"), "", 0600);
             must(symlink(elsewhere.c_str(), tree.root().tmpDir().c_str()) == 0, "symlink");
         },
         "Unable to change current dir to"},
        {"tmp made unreadable", nothing, Credentials(), kAnswered,
         [](const AgentTree& tree) { must(chmod(tree.root().tmpDir().c_str(), 0) == 0, "chmod"); },
         "Unable to lock transaction dir",
         [](const AgentTree& tree) {
             // Mode 0 on tmp stops the agent before it can change directory, so this row fails
             // earlier than the two above.
             return "Unable to lock transaction dir " + tree.root().tmpDir() + ": Permission denied";
         }},
    };
}

// The inotify watches of the process, from /proc: "inotify wd:" lines.
int inotifyWatchesOf(pid_t pid) {
    // Reads every descriptor's fdinfo of the process and counts the "inotify wd:" lines, one per
    // watch across all inotify instances; other descriptors have no such lines and add nothing.
    const std::string fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
    int watches = 0;
    for (const auto& entry : fs::directory_iterator(fdinfo)) {
        const std::string text = kvalive::readFileText(entry.path());
        // The next search starts one past the last match, so each line is counted once.
        for (std::size_t at = text.find("inotify wd:"); at != std::string::npos; at = text.find("inotify wd:", at + 1)) {
            ++watches;
        }
    }
    return watches;
}

class FileWatch : public ::testing::TestWithParam<Watch> {
protected:
    // The ASan option is appended to any given, since a preloaded library ahead of the sanitizer
    // runtime would fail ASan's link-order check; both environment objects last only until start
    // returns, so AgentProcess must be made while they stand.
    std::unique_ptr<AgentProcess> start() {
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        const kvalive::ScopedEnvironment sanitizerOptions(
            "ASAN_OPTIONS", (sanitizer != nullptr ? std::string(sanitizer) + ":" : "") + "verify_asan_link_order=0");
        std::unique_ptr<kvalive::ScopedEnvironment> preload;
        if (GetParam() == Watch::NoInstance) {
            preload = std::make_unique<kvalive::ScopedEnvironment>("LD_PRELOAD", KVA_NO_INOTIFY_PRELOAD);
        } else if (GetParam() == Watch::NoWatch) {
            preload = std::make_unique<kvalive::ScopedEnvironment>("LD_PRELOAD", KVA_NO_INOTIFY_WATCH_PRELOAD);
        }
        // Watched and Overflown get no preload and start the agent as installed.
        return std::make_unique<AgentProcess>(root);
    }

    // Each request carries its transaction id in the query; key, certificate and basic credentials
    // are added only as the Credentials ask.
    FcgiReply send(const std::string& transactionId, const Credentials& credentials) const {
        FcgiParams params = kvatest::requestParams("POST", "transactionId=" + transactionId + "&action=test");
        if (credentials.key) kvatest::setParam(params, "KVA_FRONT_END_KEY", credentials.keyValue);
        if (credentials.certificate) {
            kvatest::setParam(params, "SSL_CLIENT_CERT", kvalive::TestPki::instance().trustedClient());
        }
        if (credentials.password) {
            kvatest::setParam(params, "HTTP_AUTHORIZATION", kvalive::basicCredentials("panel", kPassword));
        }
        return agent->request(params);
    }

    // Rows run one after another against the same agent, each from a fresh reset; EXPECT failures
    // let later rows run, and the trace names the row and the watch.
    void run(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + ", " + nameOf(GetParam()));
            tree.reset();
            row.before(tree);
            const FcgiReply before = send(idOf("before-", row.what), row.credentials);
            EXPECT_TRUE(contains(before.out, row.answerBefore)) << before.out;
            // The flood comes after the before request, so the overflow is still pending when the
            // change is made and the agent must recover from it to see the change.
            if (GetParam() == Watch::Overflown) tree.overflowQueue();
            row.change(tree);
            const FcgiReply after = send(idOf("after-", row.what), row.credentials);
            EXPECT_TRUE(contains(after.out, row.answerAfter)) << after.out;
            // Rows with no error line return an empty string and skip the log check.
            const std::string errorLine = row.errorLine(tree);
            if (!errorLine.empty()) {
                EXPECT_TRUE(contains(tree.root().readLog(), "[ERROR]: " + errorLine)) << tree.root().readLog();
            }
            row.checkAfter(tree);
        }
        // The last reset leaves the tree as at start for the agent's shutdown.
        tree.reset();
    }

    // Declared in this order so root exists when tree is bound to it and agent is started, and
    // agent is destroyed first.
    AgentRoot root;
    AgentTree tree{root};
    std::unique_ptr<AgentProcess> agent = start();
};

// The key is installed before the first request so the watches for the key file can be in place
// when they are counted.
TEST_P(FileWatch, TheWatchIsInPlaceOnlyWhereTheSystemGrantsIt) {
    tree.installKey(kKey);
    EXPECT_TRUE(contains(send("first", Credentials()).out, kAnswered));
    if (GetParam() == Watch::Watched || GetParam() == Watch::Overflown) {
        // /, the folders down to the root, the root, internal/ and logs/, the key file.
        EXPECT_GE(inotifyWatchesOf(agent->pid()), 4);
    } else {
        // With either preload the agent holds no watch at all and looks everything up per request.
        EXPECT_EQ(inotifyWatchesOf(agent->pid()), 0);
    }
}

TEST_P(FileWatch, TheFrontEndKeyFilesAreSeenChangedByTheNextRequest) { run(keyRows()); }

TEST_P(FileWatch, TheSwitchFilesAreSeenChangedByTheNextRequest) { run(switchRows()); }

TEST_P(FileWatch, TheLogAndTmpAreSeenChangedByTheNextRequest) { run(logAndTmpRows()); }

// The name generator gives each instance a gtest-safe name without spaces, unlike nameOf.
INSTANTIATE_TEST_SUITE_P(Watches, FileWatch,
                         ::testing::Values(Watch::Watched, Watch::Overflown, Watch::NoInstance, Watch::NoWatch),
                         [](const ::testing::TestParamInfo<Watch>& info) {
                             switch (info.param) {
                                 case Watch::Watched: return std::string("Watched");
                                 case Watch::Overflown: return std::string("Overflown");
                                 case Watch::NoInstance: return std::string("NoInstance");
                                 case Watch::NoWatch: return std::string("NoWatch");
                             }
                             return std::string();
                         });

}  // namespace
