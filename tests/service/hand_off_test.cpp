// The queue by which serving processes hand connections over: what is taken
// is the very connection that was sent, with its deadline and count, each
// message reaches one reader, and an empty queue never waits.
#include "service/hand_off.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <tuple>

namespace {

struct Connected {
    FileDescriptor client;
    FileDescriptor served;
};

Connected connectedPair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    return Connected{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

TEST(HandOff, TheTakerGetsTheSameConnectionWithItsDeadlineAndCount) {
    HandOffQueue queue = makeHandOffQueue();
    Connected first = connectedPair();
    Connected second = connectedPair();
    ASSERT_TRUE(handOffConnection(queue.sending.get(), first.served.get(), 123456789012LL, 1));
    ASSERT_TRUE(handOffConnection(queue.sending.get(), second.served.get(), -1, 2));
    // The sender's descriptors go; the connections live on in the queue.
    first.served.reset();
    second.served.reset();

    for (const auto& [client, deadline, count] :
         {std::tuple{first.client.get(), 123456789012LL, 1u}, std::tuple{second.client.get(), -1LL, 2u}}) {
        HandedOff taken = takeHandedOffConnection(queue.receiving.get());
        ASSERT_TRUE(taken.socket.valid());
        EXPECT_EQ(taken.deadlineMs, deadline);
        EXPECT_EQ(taken.handOffs, count);
        EXPECT_EQ(::fcntl(taken.socket.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        ASSERT_EQ(::write(client, "ping", 4), 4);
        char received[8] = {};
        ASSERT_EQ(::read(taken.socket.get(), received, sizeof received), 4);
        EXPECT_EQ(std::string(received, 4), "ping");
    }
    EXPECT_FALSE(takeHandedOffConnection(queue.receiving.get()).socket.valid());
}

TEST(HandOff, AnEmptyQueueGivesNothingWithoutWaiting) {
    HandOffQueue queue = makeHandOffQueue();
    const HandedOff taken = takeHandedOffConnection(queue.receiving.get());
    EXPECT_FALSE(taken.socket.valid());
}

}  // namespace
