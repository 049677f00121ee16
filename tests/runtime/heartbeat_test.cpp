/*
 * Tests pollWithHeartbeat, which waits like poll while calling the duty set by setHeartbeat. The
 * duty and its interval are process-wide, so TearDown clears them after each test. The tests check
 * that the duty runs during a timed-out wait, that a ready descriptor ends the wait, and that a
 * null duty or a zero interval leaves plain poll behaviour.
 */
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "runtime/heartbeat.h"

namespace {

// The duty takes no arguments, so the count has to live in a global, which SetUp resets.
int beats = 0;
void countBeat() noexcept { ++beats; }

class Heartbeat : public ::testing::Test {
protected:
    void SetUp() override {
        beats = 0;
        // The pipe's read end stays empty unless a test writes to it, so polling it simply waits.
        ASSERT_EQ(pipe2(ends_, O_CLOEXEC), 0);
    }
    void TearDown() override {
        setHeartbeat(nullptr, 0);
        close(ends_[0]);
        close(ends_[1]);
    }
    int ends_[2] = {-1, -1};
};

TEST_F(Heartbeat, AWaitThatTimesOutRunsTheDutyAndLastsItsWholeTimeout) {
    setHeartbeat(countBeat, 20);
    pollfd watched = {ends_[0], POLLIN, 0};
    const auto start = std::chrono::steady_clock::now();
    // With an interval of 20 and a timeout of 100 the wait returns 0 as a poll timeout would. It
    // must not end early because of the beats, and it must have run the duty at least once.
    EXPECT_EQ(pollWithHeartbeat(&watched, 1, 100), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_GE(beats, 1);
    EXPECT_EQ(watched.revents, 0);
}

TEST_F(Heartbeat, AReadyDescriptorEndsTheWaitLikePoll) {
    setHeartbeat(countBeat, 20);
    ASSERT_EQ(write(ends_[1], "x", 1), 1);
    pollfd watched = {ends_[0], POLLIN, 0};
    EXPECT_EQ(pollWithHeartbeat(&watched, 1, -1), 1);
    EXPECT_TRUE(watched.revents & POLLIN);
    // The test expects exactly one duty call even though the descriptor is ready at once and no
    // interval has passed.
    EXPECT_EQ(beats, 1);
}

TEST_F(Heartbeat, WithoutADutyItIsPlainPoll) {
    pollfd watched = {ends_[0], POLLIN, 0};
    EXPECT_EQ(pollWithHeartbeat(&watched, 1, 30), 0);
    heartbeat();
    EXPECT_EQ(beats, 0);
    // An interval of 0 disables the duty just as a null one does.
    setHeartbeat(countBeat, 0);
    heartbeat();
    EXPECT_EQ(beats, 0);
}

}  // namespace
