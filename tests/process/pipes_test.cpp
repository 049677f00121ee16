/*
 * Exercises the low-level pipe helpers the runner is built on: draining a nonblocking read end
 * into a callback, writing a string into a pipe that takes only part of it, moving one descriptor
 * onto another, and running a child that reads its stdin from a string while its stdout and stderr
 * go to callbacks or strings. Each test builds its own pipes or child, and the ProcessTest fixture
 * checks afterwards that no descriptor or child is left behind. Payloads are patterned so that a
 * lost, doubled or reordered chunk changes the result.
 */
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "process/pipes.h"
#include "process_test_support.h"
#include "runtime/errors.h"
#include "runtime/fd.h"

namespace {

// Both ends are owned, so a test that resets one end closes it; that is how end of file and a
// missing reader are produced.
struct TestPipe {
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
};

TestPipe makePipe(int flags) {
    int fds[2];
    if (pipe2(fds, flags) != 0) throw std::runtime_error("pipe2 failed");
    return TestPipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

// Matches the callback shape readToCallback takes: context is the vector the test passed, and each
// call appends one chunk as delivered, so the vector's length counts the deliveries.
void recordChunk(const char* data, ssize_t size, void* context) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(data, static_cast<size_t>(size));
}

std::string joined(const std::vector<std::string>& chunks) {
    std::string all;
    for (const std::string& chunk : chunks) all += chunk;
    return all;
}

// Bytes vary with position; for example, i=1 gives 131 and i=7 gives (917 + 1) & 0xFF = 150. A
// chunk delivered twice or out of place therefore breaks equality with the source, where a
// constant fill would not.
std::string patterned(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return text;
}

class PipesTest : public ProcessTest {};

TEST_F(PipesTest, ReadToCallbackDrainsInChunksOfAtMostAPipeful) {
    TestPipe pipe = makePipe(O_NONBLOCK | O_CLOEXEC);
    // The pipe is grown so that the single write of 200000 bytes fits without blocking; the kernel
    // may round the size up, so only a lower bound is checked.
    ASSERT_GE(fcntl(pipe.writeEnd.get(), F_SETPIPE_SZ, 256 * 1024), 256 * 1024);
    const std::string data = patterned(200000);
    ASSERT_EQ(write(pipe.writeEnd.get(), data.data(), data.size()), 200000);

    std::vector<std::string> chunks;
    // True means the pipe is still open after everything in it was read.
    EXPECT_TRUE(readToCallback(pipe.readEnd.get(), recordChunk, &chunks)) << "open pipe, drained";
    EXPECT_EQ(joined(chunks), data);
    EXPECT_GT(chunks.size(), 1u);
    for (const std::string& chunk : chunks) EXPECT_LE(chunk.size(), 64u * 1024);

    ASSERT_EQ(write(pipe.writeEnd.get(), "tail", 4), 4);
    pipe.writeEnd.reset();
    // With the writer gone, the remaining bytes still reach the callback before false reports end
    // of file.
    EXPECT_FALSE(readToCallback(pipe.readEnd.get(), recordChunk, &chunks)) << "end of file";
    EXPECT_EQ(joined(chunks), data + "tail");
}

TEST_F(PipesTest, ReadToCallbackWithoutCallbackDropsDataButReportsState) {
    TestPipe pipe = makePipe(O_NONBLOCK | O_CLOEXEC);
    ASSERT_EQ(write(pipe.writeEnd.get(), "dropped", 7), 7);
    // A null callback still reads, dropping the bytes, and the return value still tells open from
    // closed.
    EXPECT_TRUE(readToCallback(pipe.readEnd.get(), nullptr, nullptr));
    pipe.writeEnd.reset();
    EXPECT_FALSE(readToCallback(pipe.readEnd.get(), nullptr, nullptr));
}

TEST_F(PipesTest, ReadAndWriteFailuresAreSystemErrorsWithErrno) {
    TestPipe pipe = makePipe(O_NONBLOCK | O_CLOEXEC);
    const int writeOnly = pipe.writeEnd.get();
    try {
        // A write end can't be read, so read fails with EBADF, which the helper turns into a
        // SystemError carrying errno and its name in the message.
        readToCallback(writeOnly, nullptr, nullptr);
        ADD_FAILURE() << "reading a write end must fail";
    } catch (const tarvo::SystemError& e) {
        EXPECT_EQ(e.code(), EBADF);
        EXPECT_EQ(std::string(e.what()), std::string("readToCallback failed: ") + strerror(EBADF));
    }

    // Closing the only read end makes the write fail with EPIPE rather than end the test program,
    // since the fixture's set-up ignores SIGPIPE.
    pipe.readEnd.reset();
    std::string text = "nobody reads this";
    try {
        writeToString(pipe.writeEnd.get(), text);
        ADD_FAILURE() << "writing to a pipe without reader must fail";
    } catch (const tarvo::SystemError& e) {
        EXPECT_EQ(e.code(), EPIPE);
        EXPECT_EQ(std::string(e.what()), std::string("writeToString failed: ") + strerror(EPIPE));
    }
    EXPECT_EQ(text, "nobody reads this") << "nothing was written, nothing erased";
}

TEST_F(PipesTest, WriteToStringKeepsExactlyWhatThePipeDidNotTake) {
    TestPipe pipe = makePipe(O_NONBLOCK | O_CLOEXEC);
    const std::string data = patterned(1 << 20);  // far more than a pipe holds
    std::string rest = data;
    // The pipe is nonblocking, so the call takes what fits and returns, leaving in rest only the
    // bytes not yet written.
    writeToString(pipe.writeEnd.get(), rest);
    ASSERT_FALSE(rest.empty());
    ASSERT_LT(rest.size(), data.size());

    std::vector<std::string> chunks;
    ASSERT_TRUE(readToCallback(pipe.readEnd.get(), recordChunk, &chunks));
    EXPECT_EQ(joined(chunks) + rest, data);

    // Once drained, the pipe takes more, so rest shrinks again.
    writeToString(pipe.writeEnd.get(), rest);
    EXPECT_LT(rest.size(), data.size());
}

TEST_F(PipesTest, Dup2CustomMovesTheDescriptorOrClearsCloseOnExecInPlace) {
    TestPipe pipe = makePipe(O_CLOEXEC);
    // Released so that the wrapper won't close it again after dup2Custom has closed it.
    const int source = pipe.writeEnd.release();
    // A second descriptor with close-on-exec set, to be overwritten by the write end.
    FileDescriptor target(fcntl(pipe.readEnd.get(), F_DUPFD_CLOEXEC, 0));
    ASSERT_TRUE(target.valid());

    EXPECT_EQ(dup2Custom(source, target.get()), target.get());
    EXPECT_EQ(fcntl(source, F_GETFD), -1) << "source is closed";
    EXPECT_EQ(fcntl(target.get(), F_GETFD), 0) << "a dup2 copy is not close-on-exec";
    ASSERT_EQ(write(target.get(), "x", 1), 1) << "target is now the write end";

    ASSERT_EQ(fcntl(target.get(), F_SETFD, FD_CLOEXEC), 0);
    // dup2 with equal descriptors does nothing, so when source and target are the same, the helper
    // clears FD_CLOEXEC and leaves the descriptor open.
    EXPECT_EQ(dup2Custom(target.get(), target.get()), target.get());
    EXPECT_EQ(fcntl(target.get(), F_GETFD), 0) << "kept open, close-on-exec cleared";
}

TEST_F(PipesTest, GetOutErrConsumesInputAndAcceptsMissingCallbacks) {
    std::string input = "consumed";
    char sh[] = "sh", dashC[] = "-c", script[] = "cat; echo err >&2; exit 7";
    char* const argv[] = {sh, dashC, script, nullptr};
    // With no callbacks and no context, output and error are read and dropped, yet the exit code
    // is still returned and input is emptied as cat takes it.
    EXPECT_EQ(forkExecvGetOutErr(input, nullptr, nullptr, "/bin/sh", argv, {}, nullptr), 7);
    EXPECT_TRUE(input.empty());
}

void countChunk(const char*, ssize_t size, void* context) {
    *static_cast<size_t*>(context) += static_cast<size_t>(size);
}

// A JSON string's size plus 16 bytes, really produced: the callbacks get what
// a string can hold and not a byte more, and the run is ended for it without
// a limit of its own.
TEST_F(PipesTest, OutputPastWhatAJsonStringHoldsEndsTheRun) {
#ifdef KVA_SANITIZED_BUILD
    GTEST_SKIP() << "gigabytes through the sanitizers take too long";
#endif
    std::string input;
    size_t delivered = 0;
    // execv takes char* const[], hence writable arrays rather than string literals.
    char head[] = "head", count[] = "-c", size[] = "2147483664", zero[] = "/dev/zero";
    char* const argv[] = {head, count, size, zero, nullptr};
    try {
        // head writes all of it and exits 0, so the EMSGSIZE comes from the helper's own cap;
        // countChunk adds each delivered size into delivered.
        forkExecvGetOutErr(input, countChunk, nullptr, "/usr/bin/head", argv, {}, &delivered);
        ADD_FAILURE() << "the run must not succeed";
    } catch (const tarvo::SystemError& e) {
        EXPECT_EQ(e.code(), EMSGSIZE);
    }
    EXPECT_EQ(delivered, static_cast<size_t>(INT_MAX));
}

// poll, write and waitpid are interrupted over and over (the child closes its
// pipes a while before it exits); no byte may be lost or doubled.
TEST_F(PipesTest, SignalsDuringTheTransferLoseNothing) {
    // Three MiB on each stream is many pipefuls, so the transfer takes many poll rounds for the
    // storm to interrupt.
    const std::string data = patterned(3 << 20);
    std::string output, error;
    char sh[] = "sh", dashC[] = "-c";
    // tee copies its stdin both to stdout and to fd 2, so output and error must each equal the
    // input.
    char script[] = "sleep 0.1; tee /dev/fd/2; exec <&- >&- 2>&-; sleep 0.1";
    char* const argv[] = {sh, dashC, script, nullptr};
    int code;
    {
        // The storm lives only for the call, so the checks below run without it.
        const SignalStorm storm;
        code = forkExecvToStrings(data, output, error, "/bin/sh", argv, {});
    }
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(output == data) << "output differs, " << output.size() << " bytes";
    EXPECT_TRUE(error == data) << "error differs, " << error.size() << " bytes";
}

}  // namespace
