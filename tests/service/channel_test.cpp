#include "service/channel.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct SocketPair {
    FileDescriptor a;
    FileDescriptor b;
};

SocketPair connectedPair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

// The connection that arrives is the one sent: a byte written on its peer
// can be read from it.
void expectSameConnection(int received, int peer) {
    ASSERT_EQ(::write(peer, "x", 1), 1);
    char byte = 0;
    ASSERT_EQ(::read(received, &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
}

}  // namespace

// Small requests travel inline, large ones (a variables set near its
// limit) in a memory file: both arrive whole with their connection.
TEST(Channel, ARequestArrivesWholeWithItsConnectionWhateverItsSize) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{32 * 1024}, std::size_t{900 * 1024}}) {
        SCOPED_TRACE(size);
        ChannelEnds channel = makeChannel();
        SocketPair client = connectedPair();
        PassedRequest sent;
        sent.requestId = 7;
        sent.keep = true;
        sent.variables = std::string(size, 'v');
        sent.buffered = std::string(size / 3, '\x01');
        ASSERT_TRUE(sendRequest(channel.intake.get(), client.a.get(), sent));
        ChannelMessage got = receiveMessage(channel.serving.get());
        ASSERT_EQ(got.kind, ChannelMessage::Kind::Request);
        EXPECT_EQ(got.request.requestId, 7u);
        EXPECT_TRUE(got.request.keep);
        EXPECT_EQ(got.request.variables, sent.variables);
        EXPECT_EQ(got.request.buffered, sent.buffered);
        ASSERT_TRUE(got.socket.valid());
        EXPECT_NE(fcntl(got.socket.get(), F_GETFD) & FD_CLOEXEC, 0);
        expectSameConnection(got.socket.get(), client.b.get());
    }
}

TEST(Channel, DoneGivesAKeptConnectionBackWithWhatWasReadBeyondItsRequest) {
    ChannelEnds channel = makeChannel();
    SocketPair client = connectedPair();
    ASSERT_TRUE(sendDone(channel.serving.get(), GivenBack::Kept, client.a.get(), "next"));
    ASSERT_TRUE(sendDone(channel.serving.get(), GivenBack::Nothing, -1, ""));
    ChannelMessage kept = receiveMessage(channel.intake.get());
    ASSERT_EQ(kept.kind, ChannelMessage::Kind::Done);
    EXPECT_EQ(kept.givenBack, GivenBack::Kept);
    EXPECT_EQ(kept.buffered, "next");
    expectSameConnection(kept.socket.get(), client.b.get());
    ChannelMessage done = receiveMessage(channel.intake.get());
    EXPECT_EQ(done.kind, ChannelMessage::Kind::Done);
    EXPECT_FALSE(done.socket.valid());
    EXPECT_EQ(receiveMessage(channel.intake.get()).kind, ChannelMessage::Kind::Nothing);
    channel.serving.reset();
    EXPECT_EQ(receiveMessage(channel.intake.get()).kind, ChannelMessage::Kind::Closed);
}

// A receiver at its descriptor limit gets the message with the connection
// dropped by the kernel: it is told, never handed a message that looks
// whole.
TEST(Channel, AConnectionDroppedForWantOfDescriptorsIsReported) {
    ChannelEnds channel = makeChannel();
    SocketPair client = connectedPair();
    ASSERT_TRUE(sendDone(channel.serving.get(), GivenBack::Kept, client.a.get(), ""));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Every descriptor up to a low limit taken, then the limit set there.
    std::vector<FileDescriptor> filler;
    for (;;) {
        FileDescriptor next(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(next.valid());
        const int number = next.get();
        filler.push_back(std::move(next));
        if (number >= 63) break;
    }
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    ChannelMessage got;
    try {
        got = receiveMessage(channel.intake.get());
    } catch (...) {
        setrlimit(RLIMIT_NOFILE, &saved);
        throw;
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(got.kind, ChannelMessage::Kind::Done);
    EXPECT_TRUE(got.descriptorDropped);
    EXPECT_FALSE(got.socket.valid());
}
