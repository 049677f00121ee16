#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "runtime/errors.h"
#include "runtime/files.h"
#include "runtime/layout.h"
#include "runtime_test_support.h"

namespace {

void makeDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0) throw std::runtime_error("mkdir failed for " + path);
}

void makeLink(const std::string& target, const std::string& link) {
    if (::symlink(target.c_str(), link.c_str()) != 0) throw std::runtime_error("symlink failed for " + link);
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

    static std::size_t entriesIn(const std::string& path) {
        std::size_t count = 0;
        for (boost::filesystem::directory_iterator it(path), end; it != end; ++it) ++count;
        return count;
    }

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

}  // namespace
