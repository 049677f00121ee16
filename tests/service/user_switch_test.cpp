/*
 * Tests p_setuid and getUserIds by running each call that switches identity or may end the process
 * inside a forked child, since the switch cannot be undone in the test process. runInChild points
 * the child's standard output and error at two pipes, drain collects both until they close, and
 * waitpid then supplies the status that exitCode turns into a plain exit code. printIdentity and
 * workingDirectory report, from inside the child, the ids, groups and directory the parent
 * compares against. After a failed switch the tests expect each error message on both streams and
 * exit code 1.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/fd.h"
#include "service/user_switch.h"
#include "tests/support/agent_process.h"

namespace {

// status holds the raw waitpid status and stays -1 when fork fails; out and err hold all bytes the
// child wrote to each stream.
struct ChildResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads both pipes together, so a child that fills one pipe while the parent waits on the other
// cannot stall. A slot is dropped once read returns end of file or an error, and the loop ends
// when both are closed. A 20 second poll timeout or a poll failure returns early with whatever was
// collected.
void drain(int outFd, int errFd, ChildResult& result) {
    pollfd streams[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* targets[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        int ready = retryOnEintr([&] { return poll(streams, 2, 20000); });
        if (ready <= 0) return;
        for (int i = 0; i < 2; ++i) {
            // A dropped slot has fd -1, which poll also skips; a hang-up with no data still sets
            // revents and ends here in a zero-byte read.
            if (streams[i].fd < 0 || streams[i].revents == 0) continue;
            char buffer[1024];
            ssize_t count = retryOnEintr([&] { return read(streams[i].fd, buffer, sizeof buffer); });
            if (count <= 0) {
                streams[i].fd = -1;
                --open;
            } else {
                targets[i]->append(buffer, static_cast<std::size_t>(count));
            }
        }
    }
}

// Runs body in a forked child whose standard output and error are captured:
// the switch cannot be undone, and its failures end the process.
ChildResult runInChild(const std::function<void()>& body) {
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps these ends out of any program the body runs; a failure is recorded but
    // the test goes on.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
    FileDescriptor outRead(outPipe[0]), outWrite(outPipe[1]), errRead(errPipe[0]), errWrite(errPipe[1]);
    // Flushing before fork keeps text buffered in the parent from being written a second time by
    // the child.
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        // Exit code 126 marks a failed redirect, distinct from the 1 the tested code exits with.
        if (dup2(outWrite.get(), STDOUT_FILENO) == -1 || dup2(errWrite.get(), STDERR_FILENO) == -1) _exit(126);
        body();
        fflush(stdout);
        fflush(stderr);
        // _exit skips the exit handlers and test framework teardown inherited through fork, so
        // output is flushed by hand first.
        _exit(0);
    }
    ChildResult result;
    if (child == -1) {
        ADD_FAILURE() << "fork";
        return result;
    }
    // The parent must drop its write ends, or the pipes never reach end of file and drain waits
    // for the poll timeout.
    outWrite.reset();
    errWrite.reset();
    drain(outRead.get(), errRead.get(), result);
    retryOnEintr([&] { return waitpid(child, &result.status, 0); });
    return result;
}

// A child ended by a signal gives -1, which never matches an expected exit code.
int exitCode(const ChildResult& result) { return WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1; }

std::string workingDirectory() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

// One line the parent can compare: real and effective ids, groups, cwd.
void printIdentity() {
    // If the process belongs to more than 64 groups, getgroups fails with -1 and no group is
    // printed.
    gid_t groups[64];
    int count = getgroups(64, groups);
    std::printf("%d %d %d %d", static_cast<int>(getuid()), static_cast<int>(geteuid()), static_cast<int>(getgid()),
                static_cast<int>(getegid()));
    for (int i = 0; i < count; ++i) std::printf(" g%d", static_cast<int>(groups[i]));
    std::printf(" cwd=%s", workingDirectory().c_str());
}

// An account name expected to be absent from the password database.
const char* const kMissingAccount = "kva-no-such-account";

TEST(UserSwitch, MissingAccountEndsWithBothMessages) {
    ChildResult result = runInChild([] { p_setuid(kMissingAccount, 0, 0); });
    EXPECT_EQ(exitCode(result), 1);
    const std::string first = std::string("Unable to getpwnam for user ") + kMissingAccount + "\n";
    const std::string second = std::string("User ") + kMissingAccount + " not found\n";
    // On each stream the first message must begin the text and the second must follow it.
    for (const std::string* stream : {&result.err, &result.out}) {
        std::size_t firstAt = stream->find(first);
        ASSERT_EQ(firstAt, 0u) << *stream;
        EXPECT_NE(stream->find(second, firstAt + first.size()), std::string::npos) << *stream;
    }
}

TEST(UserSwitch, RefusesAnAccountWithUidZeroUnlessAllowed) {
    // Second argument 0 leaves the directory alone; third argument 0 forbids uid 0.
    ChildResult refused = runInChild([] { p_setuid("root", 0, 0); });
    EXPECT_EQ(exitCode(refused), 1);
    EXPECT_EQ(refused.err.rfind("Cannot run as forbidden uid: 0\n", 0), 0u) << refused.err;
    EXPECT_EQ(refused.out.rfind("Cannot run as forbidden uid: 0\n", 0), 0u) << refused.out;

    ChildResult allowed = runInChild([] {
        if (p_setuid("root", 0, 1) == 0) std::printf("switched");
    });
    EXPECT_EQ(exitCode(allowed), 0);
    EXPECT_EQ(allowed.out, "switched");
}

TEST(UserSwitch, ProcessWithoutRootCannotSetGroups) {
    kvatest::ensureServiceAccount();
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    uid_t uid = nobody->pw_uid;
    gid_t gid = nobody->pw_gid;
    ChildResult result = runInChild([uid, gid] {
        // Drops to the nobody account first, exiting 125 if that fails, so the later group change
        // lacks privilege and fails with EPERM, system error 1.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(125);
        p_setuid("kvaadm", 0, 0);
    });
    EXPECT_EQ(exitCode(result), 1);
    const std::string expected = "Unable to init new groups for user kvaadm: Operation not permitted\n"
                                 "System error 1: Operation not permitted\n";
    EXPECT_EQ(result.err, expected);
    EXPECT_EQ(result.out, expected);
}

TEST(UserSwitch, SwitchesEveryIdAndKeepsTheWorkingDirectory) {
    kvatest::ServiceAccount account = kvatest::ensureServiceAccount();
    kvatest::AgentRoot scratch;  // a directory kvaadm may stand in
    const std::string dir = scratch.tmpDir();
    ChildResult result = runInChild([&dir] {
        if (chdir(dir.c_str()) != 0) _exit(125);
        if (p_setuid("kvaadm", 0, 0) == 0) printIdentity();
    });
    EXPECT_EQ(exitCode(result), 0) << result.err;
    std::ostringstream expected;
    // Expected order: real and effective uid, real and effective gid, the account's gid as the
    // only supplementary group, then the unchanged directory.
    expected << account.uid << ' ' << account.uid << ' ' << account.gid << ' ' << account.gid << " g" << account.gid
             << " cwd=" << dir;
    EXPECT_EQ(result.out, expected.str());
    EXPECT_EQ(result.err, "");
}

TEST(UserSwitch, ChangesToTheHomeDirectoryOnRequest) {
    ChildResult entered = runInChild([] {
        if (chdir("/") != 0) _exit(125);
        // Second argument 1 asks p_setuid to change to the account's home directory.
        if (p_setuid("root", 1, 1) == 0) std::printf("%s", workingDirectory().c_str());
    });
    EXPECT_EQ(exitCode(entered), 0);
    EXPECT_EQ(entered.out, getpwnam("root")->pw_dir);
}

TEST(UserSwitch, MissingHomeDirectoryEndsTheProcess) {
    kvatest::ensureServiceAccount();
    std::string home = getpwnam("kvaadm")->pw_dir;
    struct stat info {};
    // The test needs an account whose home directory does not exist, so it is skipped where one
    // does.
    if (stat(home.c_str(), &info) == 0) GTEST_SKIP() << "kvaadm has a home directory here: " << home;
    ChildResult missing = runInChild([] { p_setuid("kvaadm", 1, 0); });
    EXPECT_EQ(exitCode(missing), 1);
    EXPECT_EQ(missing.err, "Cannot chdir to kvaadm homedir " + home + "\nSystem error 2: No such file or directory\n");
}

TEST(UserIds, FillsOnlyTheResultsAskedFor) {
    uid_t uid = 77;
    gid_t gid = 77;
    const char* home = nullptr;
    // 77 is a sentinel that a successful lookup of root must overwrite with 0.
    EXPECT_EQ(getUserIds("root", &uid, &gid, &home), 0);
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(gid, 0u);
    ASSERT_NE(home, nullptr);
    EXPECT_STREQ(home, getpwnam("root")->pw_dir);
    // Null pointers ask for no result, and the call must still succeed.
    EXPECT_EQ(getUserIds("root", nullptr, nullptr, nullptr), 0);
}

TEST(UserIds, MissingAccountReportsAndFillsNothing) {
    // Runs in a child because the failure message is written to both standard streams.
    ChildResult result = runInChild([] {
        uid_t uid = 77;
        gid_t gid = 78;
        const char* home = "untouched";
        int answer = getUserIds(kMissingAccount, &uid, &gid, &home);
        // The bar marks where this line starts, after the message text in the same stream.
        std::printf("|%d %d %d %s", answer, static_cast<int>(uid), static_cast<int>(gid), home);
    });
    EXPECT_EQ(exitCode(result), 0);
    const std::string message = std::string("Unable to getpwnam for user ") + kMissingAccount;
    EXPECT_EQ(result.err.rfind(message, 0), 0u) << result.err;
    EXPECT_EQ(result.out.rfind(message, 0), 0u) << result.out;
    EXPECT_NE(result.out.find("|-1 77 78 untouched"), std::string::npos) << result.out;
}

}  // namespace
