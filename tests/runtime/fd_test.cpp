/*
 * Tests that closeWhenAnswered closes a descriptor at once when no CloseAfterAnswer scope is
 * alive, and otherwise holds it until the outermost scope ends. Nested scopes share one set of
 * held places: the test expects four descriptors to be held and a fifth to be closed immediately,
 * and expects the places to be free again for the next outermost scope.
 */
#include "runtime/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace {

// F_GETFD fails with -1 (EBADF) on a closed descriptor, so this tells whether the number is still
// open.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(CloseWhenAnswered, ClosesAtOnceOutsideAScope) {
    const int fd = openNull();
    ASSERT_GE(fd, 0);
    closeWhenAnswered(FileDescriptor(fd));
    EXPECT_FALSE(isOpen(fd));
}

// The inner scope ends first, yet the four stay open; only the end of the outer scope closes them.
TEST(CloseWhenAnswered, KeepsUntilTheOutermostScopeEndsAndClosesWhatDoesNotFitAtOnce) {
    std::vector<int> kept;
    int overflow = -1;
    {
        const CloseAfterAnswer answer;
        {
            const CloseAfterAnswer nested;
            for (int i = 0; i < 4; ++i) {
                kept.push_back(openNull());
                ASSERT_GE(kept.back(), 0);
                closeWhenAnswered(FileDescriptor(kept.back()));
            }
        }
        for (const int fd : kept) EXPECT_TRUE(isOpen(fd)) << fd;
        overflow = openNull();
        ASSERT_GE(overflow, 0);
        closeWhenAnswered(FileDescriptor(overflow));
        // The fifth descriptor does not fit among the four already held, so it is closed at once
        // even inside the scope.
        EXPECT_FALSE(isOpen(overflow));
    }
    for (const int fd : kept) EXPECT_FALSE(isOpen(fd)) << fd;

    // The places are free again for the next answer.
    const int next = openNull();
    {
        const CloseAfterAnswer answer;
        closeWhenAnswered(FileDescriptor(next));
        EXPECT_TRUE(isOpen(next));
    }
    EXPECT_FALSE(isOpen(next));
}

}  // namespace
