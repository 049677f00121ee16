/*
 * Checks where the agent's directories are placed, how the current directory and utilities are
 * found, and how the path helpers parentPath, combinePaths and isPlainName treat edge cases. The
 * expected root comes from testAgentRoot(). Tests that change the working directory hold a
 * BaseDirReturn for their whole body. UtilityFixture puts a real file in the utility directory for
 * the lookup that should succeed.
 */
#include "runtime/layout.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "runtime/errors.h"
#include "runtime/log.h"
#include "runtime/plain_name.h"
#include "runtime_test_support.h"

namespace {

// The subdirectories are only named by the layout: the last two checks show that computing
// tmpDir() and internalDir() creates neither.
TEST(LayoutTest, TreeHangsOffTheParentOfTheBaseDirectory) {
    const std::string& root = testAgentRoot();
    EXPECT_EQ(agentRootDir(), root);
    EXPECT_EQ(tmpDir(), root + "/tmp");
    EXPECT_EQ(logsDir(), root + "/logs");
    EXPECT_EQ(internalDir(), root + "/internal");
    EXPECT_EQ(utilityDir(), "/opt/kva/admin/bin");
    EXPECT_FALSE(entryExists(tmpDir()));
    EXPECT_FALSE(entryExists(internalDir()));
}

// Initialising again from "/" must keep the root fixed the first time instead of deriving it from
// the new working directory.
TEST(LayoutTest, RootStaysFixedWhenTheLayoutIsInitialisedAgain) {
    BaseDirReturn returnToBase;
    ASSERT_EQ(::chdir("/"), 0);
    initAgentLayout();
    EXPECT_EQ(agentRootDir(), testAgentRoot());
}

TEST(LayoutTest, CurrentDirResolvesSymbolicLinks) {
    BaseDirReturn returnToBase;
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "alias").c_str()), 0);
    ASSERT_EQ(::chdir((dir / "alias").c_str()), 0);
    char resolved[PATH_MAX];
    // The expected value is the resolved "real" path, so currentDir() must not report the "alias"
    // path the process changed into.
    ASSERT_NE(::realpath((dir / "real").c_str(), resolved), nullptr);
    EXPECT_EQ(currentDir(), resolved);
}

// Places a file in the utility directory for one test, under a name unique
// to this process; removed also when the test fails.
class UtilityFixture {
public:
    // Creates the utility directory if it is missing; the destructor removes only the file, never
    // the directory.
    explicit UtilityFixture(const std::string& name) : path_(utilityDir() + "/" + name) {
        boost::filesystem::create_directories(utilityDir());
        putContent(path_, "#!/bin/sh\n");
    }
    UtilityFixture(const UtilityFixture&) = delete;
    UtilityFixture& operator=(const UtilityFixture&) = delete;
    ~UtilityFixture() { ::unlink(path_.c_str()); }

private:
    std::string path_;
};

TEST(FindUtilityTest, ReturnsTheFullPathOfAnExistingUtility) {
    // The process id in the name keeps concurrent runs from sharing or deleting each other's file.
    const std::string name = "kva-runtime-test-present-" + std::to_string(::getpid());
    UtilityFixture utility(name);
    LogTail tail;
    EXPECT_EQ(findUtility(LogContext(), name), "/opt/kva/admin/bin/" + name);
    EXPECT_EQ(tail.appended(), "");
}

TEST(FindUtilityTest, MissingUtilityGivesAnEmptyPathAndOneInfoLine) {
    const std::string name = "kva-runtime-test-missing-" + std::to_string(::getpid());
    LogTail tail;
    EXPECT_EQ(findUtility(LogContext(), name), "");
    const std::string text = tail.appended();
    // Only the end is compared because the line begins with a timestamp; the newline count below
    // proves exactly one line was logged.
    const std::string expectedEnd = "[AGENT][][INFO]: Unable to find utility: /opt/kva/admin/bin/" + name + "\n";
    ASSERT_GE(text.size(), expectedEnd.size());
    EXPECT_EQ(text.substr(text.size() - expectedEnd.size()), expectedEnd);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(PathTest, ParentPathFollowsBoostRules) {
    const std::pair<std::string, std::string> rows[] = {
        {"/a/b", "/a"}, {"/a", "/"}, {"a", ""}, {"/a/b/", "/a/b"}, {"", ""}, {"a/b/c", "a/b"}, {"/x/y/www", "/x/y"},
    };
    // A trailing slash drops only the last separator ("/a/b/" gives "/a/b"), and a single relative
    // element has no parent.
    for (const auto& row : rows) EXPECT_EQ(parentPath(row.first), row.second) << "'" << row.first << "'";
}

TEST(PathTest, CombinePathsAddsOneSlashOnlyWhereNeeded) {
    struct Row {
        const char* first;
        const char* second;
        const char* joined;
    };
    // Slashes are added but never removed: "a/" with "/b" keeps both, and an empty side yields the
    // other side unchanged.
    const Row rows[] = {
        {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a", "/b", "a/b"}, {"a/", "/b", "a//b"}, {"", "b", "b"},
        {"a", "", "a"},    {"a/", "", "a/"},   {"/", "b", "/b"},   {"", "", ""},         {"/x/y", "tmp", "/x/y/tmp"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(combinePaths(row.first, row.second), row.joined) << "'" << row.first << "' + '" << row.second << "'";
    }
}

// Only exact "." and ".." are rejected among dot names. An embedded NUL is refused because C calls
// would cut the name there. Bytes above 0x7f and a single space are accepted.
TEST(PlainNameTest, AcceptsOnlyOnePathElementThatStaysInPlace) {
    const std::pair<std::string, bool> rows[] = {
        {"abc", true},
        {"tx-2024.01_a", true},
        {"...", true},
        {"..a", true},
        {".hidden", true},
        {"\xff\xfe", true},
        {" ", true},
        {"", false},
        {".", false},
        {"..", false},
        {"/", false},
        {"a/b", false},
        {"/abc", false},
        {"abc/", false},
        {"../abc", false},
        {std::string("a\0b", 3), false},
        {std::string("\0", 1), false},
    };
    for (const auto& row : rows) EXPECT_EQ(isPlainName(row.first), row.second) << "'" << row.first << "'";
}

}  // namespace
