/*
 * Checks the error helpers through what they throw, log and print. Three small catchers drive
 * throwSystemError: one returns the caught SystemError, one tells whether a given type catches it,
 * and one returns its dynamic type, so each test checks one property per code. The
 * reportSystemError tests read the new log text through LogTail. The printSystemError tests run
 * the call in a forked child whose standard output and error go to files, because status one ends
 * the process.
 */
#include "runtime/errors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <typeinfo>

#include "runtime/log.h"
#include "runtime_test_support.h"

namespace {

// Returns the caught error by value, so the code check also relies on the copy keeping it; the
// trailing return only supplies a value after ADD_FAILURE when nothing was thrown.
tarvo::SystemError caughtSystemError(int code) {
    try {
        throwSystemError("readToCallback failed", code);
    } catch (const tarvo::SystemError& error) {
        return error;
    }
    ADD_FAILURE() << "throwSystemError returned";
    return tarvo::SystemError("", 0);
}

// Error is tried before the catch-all, so true means Error matches the thrown object, and false
// means something else was thrown or nothing at all.
template <typename Error>
bool caughtAs(int code) {
    try {
        throwSystemError("m", code);
    } catch (const Error&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

// typeid on a reference to a polymorphic object gives its dynamic type, which tells an
// ExSystemError<N> from a plain SystemError; typeid(void) marks that nothing was thrown.
const std::type_info& thrownType(int code) {
    try {
        throwSystemError("m", code);
    } catch (const tarvo::SystemError& error) {
        return typeid(error);
    }
    return typeid(void);
}

TEST(SystemErrorTest, TypeFollowsTheCodeForTheFiveNamedValues) {
    struct Row {
        int code;
        const std::type_info& type;
    };
    // Codes 1, 2, 4, 10 and 11 must give their own ExSystemError<N>, while 3, 32 and -1 stand for
    // every other code and must give plain SystemError; each row also checks the code survives and
    // that std::runtime_error catches it.
    const Row rows[] = {
        {1, typeid(tarvo::ExSystemError<1>)},   {2, typeid(tarvo::ExSystemError<2>)},
        {4, typeid(tarvo::ExSystemError<4>)},   {10, typeid(tarvo::ExSystemError<10>)},
        {11, typeid(tarvo::ExSystemError<11>)}, {3, typeid(tarvo::SystemError)},
        {32, typeid(tarvo::SystemError)},       {-1, typeid(tarvo::SystemError)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        EXPECT_TRUE(thrownType(row.code) == row.type) << thrownType(row.code).name();
        EXPECT_EQ(caughtSystemError(row.code).code(), row.code);
        EXPECT_TRUE(caughtAs<std::runtime_error>(row.code));
    }
}

TEST(SystemErrorTest, NamedTypeIsCaughtOnlyForItsOwnCode) {
    EXPECT_TRUE(caughtAs<tarvo::ExSystemError<2>>(2));
    EXPECT_TRUE(caughtAs<tarvo::SystemError>(2));
    // The template argument is part of the type: ExSystemError<2> does not catch code 3, nor
    // ExSystemError<1> code 2.
    EXPECT_FALSE(caughtAs<tarvo::ExSystemError<2>>(3));
    EXPECT_FALSE(caughtAs<tarvo::ExSystemError<1>>(2));
    EXPECT_TRUE(caughtAs<tarvo::SystemError>(3));
}

TEST(SystemErrorTest, CodeZeroCarriesErrnoInAPlainSystemError) {
    errno = EINTR;
    const std::type_info& type = thrownType(0);
    EXPECT_TRUE(type == typeid(tarvo::SystemError)) << type.name();
    // errno is set again because the first throw may have changed it, and code zero takes its code
    // from errno at the call.
    errno = EINTR;
    EXPECT_EQ(caughtSystemError(0).code(), EINTR);
}

TEST(SystemErrorTest, WhatJoinsMessageAndSystemTextOnce) {
    const tarvo::SystemError error("writeToString failed", 32);
    const char* first = error.what();
    EXPECT_EQ(std::string(first), std::string("writeToString failed: ") + std::strerror(32));
    // Equal pointers show what() hands back one buffer, built on the first call and kept.
    EXPECT_EQ(error.what(), first);

    // An empty message gives only the system text, with no leading colon.
    EXPECT_EQ(std::string(tarvo::SystemError("", 2).what()), std::strerror(2));

    const tarvo::ExSystemError<11> named("select() failed");
    EXPECT_EQ(named.code(), 11);
    EXPECT_EQ(std::string(named.what()), std::string("select() failed: ") + std::strerror(11));
}

TEST(SystemErrorTest, CopyMadeAfterWhatReportsTheSameText) {
    const tarvo::SystemError original("pipe() failed", 24);
    const std::string text = original.what();
    // The copy is made after the original's text is built; the next checks need the same text in a
    // separate buffer.
    const tarvo::SystemError copy = original;
    EXPECT_EQ(copy.what(), text);
    EXPECT_NE(static_cast<const void*>(copy.what()), static_cast<const void*>(original.what()));
}

TEST(RequestErrorTest, TextCarriesThePrefix) {
    EXPECT_STREQ(RequestError("Request parameters is empty").what(),
                 "[AGENT][SYSTEM ERROR]: Request parameters is empty");
    // With an empty message the whole text equals kPrefix.
    EXPECT_STREQ(RequestError("").what(), RequestError::kPrefix);
}

TEST(ReportSystemErrorTest, LogsTheBareMessageAtErrorThenThrows) {
    LogTail tail;
    try {
        reportSystemError("abc");
        FAIL() << "reportSystemError returned";
    } catch (const RequestError& error) {
        EXPECT_STREQ(error.what(), "[AGENT][SYSTEM ERROR]: abc");
    }
    const std::string line = tail.appended();
    // The log line carries an empty context bracket and the bare message; the SYSTEM ERROR prefix
    // appears only in the exception text.
    EXPECT_NE(line.find("[AGENT][][ERROR]: abc\n"), std::string::npos) << line;
    EXPECT_EQ(line.find("SYSTEM ERROR"), std::string::npos) << line;
}

TEST(ReportSystemErrorTest, LogsInTheRequestsContextAndKeepsTheStatus) {
    LogTail tail;
    try {
        // The first LogContext field fills the log bracket, and 503 comes back from httpStatus().
        reportSystemError(LogContext{"t3", "put"}, "Transaction t3 is busy", 503);
        FAIL() << "reportSystemError returned";
    } catch (const RequestError& error) {
        EXPECT_STREQ(error.what(), "[AGENT][SYSTEM ERROR]: Transaction t3 is busy");
        EXPECT_EQ(error.httpStatus(), 503);
    }
    const std::string line = tail.appended();
    EXPECT_NE(line.find("[AGENT][t3][ERROR]: Transaction t3 is busy\n"), std::string::npos) << line;
}

struct ChildReport {
    int exitStatus = -1;
    std::string output;
    std::string error;
};

// Reaching the _exit after body() gives this status, which tells a returning call from one that
// ended the child with status 1.
constexpr int kReturnedNormally = 42;

// Runs body in a child with standard output and error captured in files.
ChildReport runInChild(const std::function<void()>& body) {
    TempDir dir;
    const std::string outputPath = dir / "out";
    const std::string errorPath = dir / "err";
    // Flushed before fork so pending parent output is not written a second time by the child.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int error = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Status 99 marks a failed redirect and differs from both 1 and kReturnedNormally.
        if (output < 0 || error < 0 || ::dup2(output, 1) < 0 || ::dup2(error, 2) < 0) ::_exit(99);
        body();
        ::_exit(kReturnedNormally);
    }
    ChildReport report;
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    report.exitStatus = WEXITSTATUS(status);
    report.output = contentOf(outputPath);
    report.error = contentOf(errorPath);
    return report;
}

TEST(PrintSystemErrorTest, WritesBothStreamsAndReturnsForStatusZero) {
    const ChildReport report = runInChild([] {
        errno = 0;
        printSystemError(0, "abc");
    });
    EXPECT_EQ(report.exitStatus, kReturnedNormally);
    EXPECT_EQ(report.error, "abc\n");
    EXPECT_EQ(report.output, "abc\n");
}

TEST(PrintSystemErrorTest, AppendsTheSystemErrorAndEndsTheProcessForStatusOne) {
    const ChildReport report = runInChild([] {
        errno = ENOENT;
        printSystemError(1, "%s", "abc");
    });
    // With errno ENOENT a second line "System error 2: " plus its text follows, and status 1 ends
    // the child with exit status 1.
    const std::string expected = std::string("abc\nSystem error 2: ") + std::strerror(ENOENT) + "\n";
    EXPECT_EQ(report.exitStatus, 1);
    EXPECT_EQ(report.error, expected);
    EXPECT_EQ(report.output, expected);
}

TEST(PrintSystemErrorTest, AddsNoSecondLineFeed) {
    const ChildReport report = runInChild([] {
        errno = 0;
        // The format already ends in a line feed, so none is added.
        printSystemError(0, "forkExecvPipes: execv() failed: %s\n", "/bin/none");
    });
    EXPECT_EQ(report.output, "forkExecvPipes: execv() failed: /bin/none\n");
    EXPECT_EQ(report.error, report.output);
}

TEST(PrintSystemErrorTest, KeepsLongMessagesAndTheirSuffixWhole) {
    // A 10000-character argument checks the text is not cut short and the errno suffix still
    // follows, even with status zero.
    const std::string longText(10000, 'x');
    const ChildReport report = runInChild([&longText] {
        errno = EPIPE;
        printSystemError(0, "start %s end", longText.c_str());
    });
    const std::string expected = "start " + longText + " end\nSystem error 32: " + std::strerror(EPIPE) + "\n";
    EXPECT_EQ(report.exitStatus, kReturnedNormally);
    EXPECT_EQ(report.output, expected);
    EXPECT_EQ(report.error, expected);
}

}  // namespace
