#include <boost/filesystem.hpp>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <vector>

#include "runtime/errors.h"
#include "runtime/fd.h"
#include "runtime/files.h"
#include "runtime/layout.h"
#include "runtime/log.h"
#include "runtime_test_support.h"
#include "tests/support/agent_process.h"

namespace {

void makeDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0) throw std::runtime_error("mkdir failed for " + path);
}

void makeLink(const std::string& target, const std::string& link) {
    if (::symlink(target.c_str(), link.c_str()) != 0) throw std::runtime_error("symlink failed for " + link);
}

std::size_t entriesIn(const std::string& path) {
    std::size_t count = 0;
    for (boost::filesystem::directory_iterator it(path), end; it != end; ++it) ++count;
    return count;
}

// A tree with files, nested and empty directories, a FIFO, a dangling link and
// a link to a directory outside of it that must survive.
class RemoveTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        tree_ = dir_ / "tree";
        outside_ = dir_ / "outside";
        makeDirectory(outside_);
        putContent(outside_ + "/precious", "keep");
        makeDirectory(tree_);
        putContent(tree_ + "/top", "1");
        putContent(tree_ + "/.hidden", "2");
        makeDirectory(tree_ + "/sub");
        makeDirectory(tree_ + "/sub/deeper");
        makeDirectory(tree_ + "/sub/empty");
        putContent(tree_ + "/sub/deeper/leaf", "3");
        ASSERT_EQ(::mkfifo((tree_ + "/sub/fifo").c_str(), 0600), 0);
        makeLink(outside_, tree_ + "/sub/outside-link");
        makeLink(dir_ / "none", tree_ + "/dangling");
    }

    void expectOutsideUntouched() { EXPECT_EQ(contentOf(outside_ + "/precious"), "keep"); }

    TempDir dir_;
    std::string tree_;
    std::string outside_;
};

TEST_F(RemoveTreeTest, EmptiesTheDirectoryAndKeepsIt) {
    removeTree(tree_, false);
    ASSERT_TRUE(entryExists(tree_));
    EXPECT_EQ(entriesIn(tree_), 0u);
    expectOutsideUntouched();
}

TEST_F(RemoveTreeTest, RemovesTheDirectoryItself) {
    removeTree(tree_, true);
    EXPECT_FALSE(entryExists(tree_));
    expectOutsideUntouched();
}

TEST_F(RemoveTreeTest, RemovesAVeryDeepTree) {
    std::string path = tree_;
    for (int level = 0; level < 200; ++level) {
        path += "/d";
        makeDirectory(path);
    }
    putContent(path + "/bottom", "x");
    removeTree(tree_, true);
    EXPECT_FALSE(entryExists(tree_));
}

TEST_F(RemoveTreeTest, MissingPathIsAccepted) {
    for (const bool removeSelf : {false, true}) {
        removeTree(dir_ / "none", removeSelf);
        EXPECT_FALSE(entryExists(dir_ / "none"));
    }
}

TEST_F(RemoveTreeTest, SingleFileOrLinkIsUnlinkedWhateverRemoveSelfSays) {
    for (const bool removeSelf : {false, true}) {
        SCOPED_TRACE(removeSelf);
        putContent(dir_ / "file", "x");
        makeLink(outside_, dir_ / "link");
        removeTree(dir_ / "file", removeSelf);
        removeTree(dir_ / "link", removeSelf);
        EXPECT_FALSE(entryExists(dir_ / "file"));
        EXPECT_FALSE(entryExists(dir_ / "link"));
        expectOutsideUntouched();
    }
}

TEST_F(RemoveTreeTest, RelativePathLeavesTheWorkingDirectoryAsItWas) {
    BaseDirReturn returnToBase;
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    const std::string before = currentDir();
    removeTree("tree", true);
    EXPECT_FALSE(entryExists(tree_));
    EXPECT_EQ(currentDir(), before);
}

TEST_F(RemoveTreeTest, CanRemoveTheWorkingDirectory) {
    BaseDirReturn returnToBase;
    ASSERT_EQ(::chdir((tree_ + "/sub").c_str()), 0);
    removeTree(tree_, true);
    EXPECT_FALSE(entryExists(tree_));
    // The process still stands in the removed directory.
    char buffer[PATH_MAX];
    EXPECT_EQ(::getcwd(buffer, sizeof buffer), nullptr);
}

// A utility may leave a tree far deeper than the descriptors a process may
// hold: the removal must not keep one open per level. The child that removes
// it may hold only a few dozen.
TEST_F(RemoveTreeTest, TreeDeeperThanTheDescriptorLimitIsRemoved) {
    constexpr int kDepth = 300;
    constexpr rlim_t kDescriptors = 24;
    std::string path = tree_;
    for (int level = 0; level < kDepth; ++level) {
        path += "/d";
        makeDirectory(path);
        putContent(path + "/f", "x");
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit few{kDescriptors, kDescriptors};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(2);
        try {
            removeTree(tree_, true);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(entryExists(tree_));
    expectOutsideUntouched();
}

TEST_F(RemoveTreeTest, SpecialFileGivenDirectlyIsNotADirectory) {
    const std::string fifo = tree_ + "/sub/fifo";
    try {
        removeTree(fifo, true);
        FAIL() << "removeTree accepted a FIFO";
    } catch (const RequestError& error) {
        EXPECT_EQ(std::string(error.what()), std::string(RequestError::kPrefix) + "Unable to open dir " + fifo + ": " +
                                                 std::strerror(ENOTDIR) + "\n");
    }
    EXPECT_TRUE(entryExists(fifo));
}

// Nothing below /proc can be unlinked, even by root: the failure comes from
// inside the walk, after the working directory has been changed.
TEST(RemoveTreeFailureTest, WorkingDirectoryIsRestoredBeforeTheFailureIsReported) {
    const std::string before = currentDir();
    LogTail tail;
    std::string text;
    try {
        removeTree("/proc/self/fdinfo", false);
    } catch (const RequestError& error) {
        text = error.what();
    }
    const std::string start = std::string(RequestError::kPrefix) + "Unable to remove file ";
    EXPECT_EQ(text.compare(0, start.size(), start), 0) << text;
    EXPECT_EQ(currentDir(), before);
    EXPECT_NE(tail.appended().find("[ERROR]: Unable to remove file "), std::string::npos);
}

// The agent removes transactions as the service account, where every
// permission counts; root passes every check and would hide the faults below.

struct RemovalOutcome {
    int status = -1;    // wait status of the child
    std::string error;  // the RequestError text, "" when none
};

// Child exit codes beside 0 (removed) and 1 (RequestError, text on the pipe).
constexpr int kSetUpFailed = 2;
constexpr int kOtherException = 3;
constexpr int kWorkingDirectoryMoved = 4;

std::string describe(const RemovalOutcome& outcome) {
    return "wait status " + std::to_string(outcome.status) + ", error '" + outcome.error + "'";
}

// Runs removeTree(name, removeSelf) from workingDir in a child serving as the
// service account. Reads the child's report within a generous bound, so that
// a hung removal fails the test instead of stalling the suite.
RemovalOutcome removeAsServiceAccount(const std::string& workingDir, const std::string& name, bool removeSelf) {
    const kvatest::ServiceAccount account = kvatest::ensureServiceAccount();
    // The log makes its directory on first use, which the service account may
    // not do in the test's root-owned tree: a failing removal's ERROR line
    // would fail in its place when this test runs first in its process.
    Logger::instance();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    FileDescriptor readEnd(fds[0]);
    FileDescriptor writeEnd(fds[1]);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        readEnd.reset();
        if (::chdir(workingDir.c_str()) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(account.gid, account.gid, account.gid) != 0 ||
            ::setresuid(account.uid, account.uid, account.uid) != 0) {
            ::_exit(kSetUpFailed);
        }
        int code = 0;
        try {
            removeTree(name, removeSelf);
        } catch (const RequestError& error) {
            const std::string text = error.what();
            const ssize_t ignored = ::write(writeEnd.get(), text.data(), text.size());
            static_cast<void>(ignored);
            code = 1;
        } catch (...) {
            code = kOtherException;
        }
        char here[PATH_MAX];
        if (code != kOtherException && (::getcwd(here, sizeof here) == nullptr || workingDir != here)) {
            code = kWorkingDirectoryMoved;
        }
        ::_exit(code);
    }
    writeEnd.reset();
    RemovalOutcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{readEnd.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        char buffer[4096];
        const ssize_t count = ::read(readEnd.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        outcome.error.append(buffer, static_cast<std::size_t>(count));
    }
    while (::waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
    }
    return outcome;
}

class ServiceAccountTree {
public:
    ServiceAccountTree() : account_(kvatest::ensureServiceAccount()), owned_(dir_ / "owned") {
        makeOwnedDirectory(owned_, 0700);
    }

    // The directory the child works in; the service account may write it.
    const std::string& owned() const { return owned_; }

    void makeOwnedDirectory(const std::string& path, mode_t mode) {
        makeDirectory(path);
        own(path);
        modes_.push_back({path, mode});
    }

    void putOwnedFile(const std::string& path) {
        putContent(path, "x");
        own(path);
    }

    // Modes are set last and deepest first, so that setting up never meets
    // a mode the test is about.
    void applyModes() {
        for (auto it = modes_.rbegin(); it != modes_.rend(); ++it) {
            if (::chmod(it->first.c_str(), it->second) != 0) throw std::runtime_error("chmod failed for " + it->first);
        }
    }

private:
    void own(const std::string& path) const {
        if (::lchown(path.c_str(), account_.uid, account_.gid) != 0) {
            throw std::runtime_error("lchown failed for " + path);
        }
    }

    kvatest::ServiceAccount account_;
    TempDir dir_;
    std::string owned_;
    std::vector<std::pair<std::string, mode_t>> modes_;
};

struct LockedModes {
    const char* name;
    mode_t top;
    bool removeSelf;
};

void PrintTo(const LockedModes& row, std::ostream* out) { *out << row.name; }

class RemoveTreeAsServiceAccount : public ::testing::TestWithParam<LockedModes> {};

// A utility or an archive may leave directories the owner cannot enter, list
// or write; they belong to the agent all the same.
TEST_P(RemoveTreeAsServiceAccount, RemovesItsOwnReadOnlyAndClosedDirectoriesAtEveryLevel) {
    const LockedModes& row = GetParam();
    ServiceAccountTree tree;
    const std::string top = tree.owned() + "/tree";
    const std::string outside = tree.owned() + "/outside";
    // A directory of the same owner reached only through a link: following
    // the link would open it up.
    tree.makeOwnedDirectory(outside, 0500);
    tree.putOwnedFile(outside + "/precious");
    tree.makeOwnedDirectory(top, row.top);
    tree.putOwnedFile(top + "/file");
    tree.makeOwnedDirectory(top + "/a", 0555);
    tree.putOwnedFile(top + "/a/file");
    tree.makeOwnedDirectory(top + "/a/b", 0000);
    tree.putOwnedFile(top + "/a/b/file");
    tree.makeOwnedDirectory(top + "/a/b/c", 0444);
    tree.putOwnedFile(top + "/a/b/c/file");
    tree.makeOwnedDirectory(top + "/a/b/c/d", 0300);
    tree.putOwnedFile(top + "/a/b/c/d/file");
    tree.makeOwnedDirectory(top + "/a/empty", 0000);
    tree.makeOwnedDirectory(top + "/w", 0500);
    makeLink(outside, top + "/w/outside-link");
    tree.applyModes();

    const RemovalOutcome outcome = removeAsServiceAccount(tree.owned(), "tree", row.removeSelf);

    ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << describe(outcome);
    if (row.removeSelf) {
        EXPECT_FALSE(entryExists(top));
    } else {
        ASSERT_TRUE(entryExists(top));
        EXPECT_EQ(entriesIn(top), 0u);
    }
    EXPECT_EQ(permissionsOf(outside), 0500u);
    EXPECT_EQ(contentOf(outside + "/precious"), "x");
}

INSTANTIATE_TEST_SUITE_P(RemoveTree, RemoveTreeAsServiceAccount,
                         ::testing::Values(LockedModes{"OpenTop", 0700, true}, LockedModes{"ReadOnlyTop", 0555, true},
                                           LockedModes{"ClosedTop", 0000, true},
                                           LockedModes{"ReadOnlyTopKept", 0444, false},
                                           LockedModes{"ClosedTopKept", 0000, false}),
                         [](const ::testing::TestParamInfo<LockedModes>& info) { return std::string(info.param.name); });

// Root needs no mode to remove anything; it must not change the mode of a
// directory that belongs to someone else either.
TEST(RemoveTreeAsRootTest, EmptiesADirectoryOfAnotherOwnerWithoutChangingItsMode) {
    ServiceAccountTree tree;
    const std::string kept = tree.owned() + "/kept";
    tree.makeOwnedDirectory(kept, 0555);
    tree.makeOwnedDirectory(kept + "/inner", 0000);
    tree.putOwnedFile(kept + "/inner/file");
    tree.applyModes();

    removeTree(kept, false);

    EXPECT_EQ(entriesIn(kept), 0u);
    EXPECT_EQ(permissionsOf(kept), 0555u);
}

struct ForeignEntry {
    const char* name;
    mode_t foreignMode;       // of the root-owned directory inside the tree
    const char* failureText;  // how the removal reports it
};

void PrintTo(const ForeignEntry& row, std::ostream* out) { *out << row.name; }

class RemoveTreeMeetsAnotherOwner : public ::testing::TestWithParam<ForeignEntry> {};

// What the service account may not remove stays, with its mode, and the
// failure is reported for the caller to log.
TEST_P(RemoveTreeMeetsAnotherOwner, FailsClearlyAndLeavesTheForeignModeAlone) {
    const ForeignEntry& row = GetParam();
    ServiceAccountTree tree;
    const std::string top = tree.owned() + "/tree";
    const std::string foreign = top + "/foreign";
    tree.makeOwnedDirectory(top, 0555);
    tree.putOwnedFile(top + "/file");
    makeDirectory(foreign);
    putContent(foreign + "/root-file", "r");
    tree.applyModes();
    ASSERT_EQ(::chmod(foreign.c_str(), row.foreignMode), 0);

    const RemovalOutcome outcome = removeAsServiceAccount(tree.owned(), "tree", true);

    ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 1) << describe(outcome);
    EXPECT_EQ(outcome.error, std::string(RequestError::kPrefix) + row.failureText);
    EXPECT_EQ(permissionsOf(foreign), row.foreignMode);
    EXPECT_EQ(contentOf(foreign + "/root-file"), "r");
}

INSTANTIATE_TEST_SUITE_P(
    RemoveTree, RemoveTreeMeetsAnotherOwner,
    ::testing::Values(
        ForeignEntry{"ReadOnlyDirectory", 0555, "Unable to remove file root-file: Permission denied\n"},
        ForeignEntry{"StickyDirectory", 01777, "Unable to remove file root-file: Operation not permitted\n"},
        ForeignEntry{"ClosedDirectory", 0000, "Unable to open dir foreign: Permission denied\n"}),
    [](const ::testing::TestParamInfo<ForeignEntry>& info) { return std::string(info.param.name); });

}  // namespace
