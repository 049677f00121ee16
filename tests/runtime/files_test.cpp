/*
 * Tests the file helpers: fileExists, readFile, writeToFile, createFile, makeDir, makeMissingDir,
 * chmodPath and FileDescriptor. Each test works in its own TempDir. Failures must surface as a
 * RequestError whose text is RequestError::kPrefix followed by the message, and some must also be
 * logged with an "[ERROR]: " line, which LogTail captures. Some tests set the umask with
 * UmaskGuard to show which modes the helpers set themselves and that they leave the umask as they
 * found it.
 */
#include "runtime/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "runtime/errors.h"
#include "runtime/fd.h"
#include "runtime/layout.h"
#include "runtime_test_support.h"

namespace {

// The RequestError text of call, or "" when it does not throw one.
template <typename Call>
std::string requestErrorOf(Call call) {
    // Only a RequestError is caught; any other exception escapes and fails the test.
    try {
        call();
    } catch (const RequestError& error) {
        return error.what();
    }
    return "";
}

std::string reported(const std::string& message) {
    return RequestError::kPrefix + message;
}

// A dangling link, a path below a regular file and the empty path all give false rather than an
// error.
TEST(FileExistsTest, FollowsLinksAndAnswersFalseOnAnyError) {
    TempDir dir;
    putContent(dir / "file", "x");
    ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "none").c_str(), (dir / "dangling").c_str()), 0);
    const std::pair<std::string, bool> rows[] = {
        {dir / "file", true},  {dir.path(), true},          {dir / "link", true}, {dir / "dangling", false},
        {dir / "none", false}, {dir / "file/below", false}, {"", false},
    };
    for (const auto& row : rows) EXPECT_EQ(fileExists(row.first), row.second) << row.first;
}

TEST(ReadFileTest, ReturnsEveryByte) {
    TempDir dir;
    // The content holds a NUL, bytes that are not valid text and a long tail, so that a read which
    // stops at a NUL or which truncates would give itself away.
    std::string content("head\0\xff\xfe\n", 8);
    content += std::string(200000, 'r');
    putContent(dir / "data", content);
    EXPECT_EQ(readFile(dir / "data"), content);
    putContent(dir / "empty", "");
    EXPECT_EQ(readFile(dir / "empty"), "");
}

TEST(ReadFileTest, MissingFileOrDanglingLinkIsReported) {
    TempDir dir;
    ASSERT_EQ(::symlink((dir / "none").c_str(), (dir / "dangling").c_str()), 0);
    // A missing file and a dangling link give the same "does not exist" message, quoting the path
    // as it was given.
    for (const std::string& path : {dir / "none", dir / "dangling"}) {
        EXPECT_EQ(requestErrorOf([&] { readFile(path); }),
                  reported("Unable to read file '" + path + "'. File does not exist."));
    }
}

// The socket entry exists, but open fails on it (ENXIO for a Unix socket), and readFile is
// expected to return empty text rather than throw.
TEST(ReadFileTest, ExistingFileThatCannotBeOpenedGivesEmptyText) {
    TempDir dir;
    const std::string path = dir / "socket";
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(socket.valid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, so the path must be shorter than the array.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(readFile(path), "");
}

// With umask 022 the expected mode 0644 is what a creation mode of 0666 gives (0666 & ~022); the
// second write appends after the first, embedded NUL included.
TEST(WriteToFileTest, AppendsAndCreatesWithTheUmaskApplied) {
    TempDir dir;
    UmaskGuard mask(022);
    writeToFile(dir / "out", "first ");
    writeToFile(dir / "out", std::string("se\0cond", 7));
    EXPECT_EQ(contentOf(dir / "out"), std::string("first se\0cond", 13));
    EXPECT_EQ(permissionsOf(dir / "out"), 0644u);
}

// A path whose parent is missing and a path that is a directory are both skipped: no entry is
// created and nothing is logged.
TEST(WriteToFileTest, UnwritablePathIsSkippedQuietly) {
    TempDir dir;
    LogTail tail;
    writeToFile(dir / "missing/out", "text");
    writeToFile(dir.path(), "text");
    EXPECT_FALSE(entryExists(dir / "missing"));
    EXPECT_EQ(tail.appended(), "");
}

// With umask 0 the file still comes out at 0600, so the mode is not left to the umask, and the
// umask is still 0 afterwards.
TEST(CreateFileTest, NewFileHasModeSixHundredAndIsOpenForReadingAndWriting) {
    TempDir dir;
    UmaskGuard mask(0);
    UniqueFile file(createFile(dir / "upload"));
    ASSERT_TRUE(file);
    EXPECT_EQ(permissionsOf(dir / "upload"), 0600u);
    EXPECT_EQ(currentUmask(), 0u);
    ASSERT_EQ(std::fwrite("payload", 1, 7, file.get()), 7u);
    std::rewind(file.get());
    char back[8] = {};
    ASSERT_EQ(std::fread(back, 1, 7, file.get()), 7u);
    EXPECT_STREQ(back, "payload");
    EXPECT_EQ(file.close(), 0);
    EXPECT_EQ(contentOf(dir / "upload"), "payload");
}

// A dangling link counts as existing and its target is not created, so createFile does not follow
// the link; a directory is refused the same way.
TEST(CreateFileTest, RefusesExistingEntriesWithoutTouchingThem) {
    TempDir dir;
    putContent(dir / "existing", "keep me");
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "directory").c_str(), 0700), 0);
    for (const std::string& path : {dir / "existing", dir / "dangling", dir / "directory"}) {
        EXPECT_EQ(requestErrorOf([&] { UniqueFile file(createFile(path)); }),
                  reported("Unable to create file '" + path + "' - already exists"));
    }
    EXPECT_EQ(contentOf(dir / "existing"), "keep me");
    EXPECT_FALSE(entryExists(dir / "target"));
}

TEST(CreateFileTest, ReportsTheReasonWhenTheFileCannotBeCreated) {
    TempDir dir;
    const std::string path = dir / "missing/upload";
    LogTail tail;
    // The message is followed by strerror's text for ENOENT, because the parent folder is missing.
    const std::string message = "Unable to create file '" + path + "'. The reason: " + std::strerror(ENOENT);
    EXPECT_EQ(requestErrorOf([&] { UniqueFile file(createFile(path)); }), reported(message));
    EXPECT_NE(tail.appended().find("[ERROR]: " + message + "\n"), std::string::npos);
}

// Every folder on the way is created at 0700 even though umask 022 would allow 0755, and the umask
// is the same afterwards.
TEST(MakeDirTest, CreatesMissingParentsWithModeSevenHundred) {
    TempDir dir;
    UmaskGuard mask(022);
    makeDir(dir / "a/b/c");
    for (const std::string& path : {dir / "a", dir / "a/b", dir / "a/b/c"}) {
        EXPECT_EQ(permissionsOf(path), 0700u) << path;
    }
    EXPECT_EQ(currentUmask(), 022u);
}

TEST(MakeDirTest, ExistingPathOfAnyKindIsSetToSevenHundred) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "open").c_str(), 0755), 0);
    // chmod after mkdir ensures 0755 whatever umask the test runs under, since mkdir's mode is
    // masked by it.
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0755), 0);
    putContent(dir / "file", "x");
    makeDir(dir / "open");
    // A regular file at the path is not an error: its mode is set to 0700 as well.
    makeDir(dir / "file");
    EXPECT_EQ(permissionsOf(dir / "open"), 0700u);
    EXPECT_EQ(permissionsOf(dir / "file"), 0700u);
}

TEST(MakeDirTest, FailureIsReportedAndTheUmaskRestored) {
    TempDir dir;
    UmaskGuard mask(022);
    putContent(dir / "file", "x");
    const std::string path = dir / "file/sub";
    LogTail tail;
    const std::string text = requestErrorOf([&] { makeDir(path); });
    const std::string start = reported("Unable to makeDir " + path + ". Error occured: ");
    EXPECT_EQ(text.compare(0, start.size(), start), 0) << text;
    // The emptiness check must come first, because calling back() on an empty string is undefined.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(currentUmask(), 022u);
    EXPECT_NE(tail.appended().find("[ERROR]: Unable to makeDir " + path), std::string::npos);
}

// Another process may be working in an existing directory with the mode it
// chose; only what is missing is made.
TEST(MakeMissingDirTest, CreatesMissingParentsWithModeSevenHundredAndLeavesAnExistingPathAlone) {
    // An existing folder keeps its mode and contents, while missing folders are still made at
    // 0700.
    TempDir dir;
    UmaskGuard mask(022);
    ASSERT_EQ(::mkdir((dir / "open").c_str(), 0755), 0);
    // 0555 differs from 0700, so a chmod by makeMissingDir would show up in the expectation below.
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0555), 0);
    putContent(dir / "open/kept", "x");
    makeMissingDir(dir / "open");
    makeMissingDir(dir / "a/b");
    EXPECT_EQ(permissionsOf(dir / "open"), 0555u);
    EXPECT_EQ(contentOf(dir / "open/kept"), "x");
    EXPECT_EQ(permissionsOf(dir / "a"), 0700u);
    EXPECT_EQ(permissionsOf(dir / "a/b"), 0700u);
    EXPECT_EQ(currentUmask(), 022u);
    // A path below a regular file cannot be made, which gives the same error text as makeDir.
    const std::string path = dir / "open/kept/sub";
    const std::string start = reported("Unable to makeDir " + path + ". Error occured: ");
    const std::string text = requestErrorOf([&] { makeMissingDir(path); });
    EXPECT_EQ(text.compare(0, start.size(), start), 0) << text;
}

// A missing path is accepted without error, and chmodPath does not create it.
TEST(ChmodPathTest, SetsTheModeAndAcceptsAMissingPath) {
    TempDir dir;
    putContent(dir / "file", "x");
    chmodPath(dir / "file", 0640);
    EXPECT_EQ(permissionsOf(dir / "file"), 0640u);
    chmodPath(dir / "missing", 0600);
    EXPECT_FALSE(entryExists(dir / "missing"));
}

// Moving the descriptor, whether by construction or by assignment, leaves the source invalid and
// keeps the same number; the close-on-exec flag set by open is still there.
TEST(FileDescriptorTest, MoveHandsOverOwnershipAndTheLastOwnerCloses) {
    int raw = -1;
    {
        FileDescriptor first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(first.valid());
        raw = first.get();
        FileDescriptor second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), raw);
        FileDescriptor third;
        third = std::move(second);
        EXPECT_EQ(third.get(), raw);
        EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
    }
    // Only the last owner closes the descriptor when it leaves the scope, so the number is then
    // closed (EBADF).
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(FileDescriptorTest, ExplicitCloseReportsTheResultOnce) {
    FileDescriptor fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(fd.close(), 0);
    EXPECT_FALSE(fd.valid());
    // A second close on an already closed descriptor returns 0 again instead of closing the number
    // a second time.
    EXPECT_EQ(fd.close(), 0);
}

}  // namespace
