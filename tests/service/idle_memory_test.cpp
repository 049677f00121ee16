#include "service/idle_memory.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/json_writer.h"
#include "request/request_fcgi.h"
#include "tests/request/fcgi_peer.h"

namespace {

constexpr std::size_t kLargeBody = 3 * 1024 * 1024;

// What a large exec leaves behind: spare output blocks and the mapping of
// its body.
void serveALargeRequest() {
    {
        EscapedText output;
        const std::string chunk(1024 * 1024, 'x');
        for (int piece = 0; piece < 4; ++piece) output.append(chunk.data(), chunk.size());
    }
    const std::string body(kLargeBody, 'b');
    fcgitest::Peer peer(
        fcgitest::requestStream({{"CONTENT_LENGTH", std::to_string(body.size())}}, body, 1, false, true));
    ASSERT_EQ(peer.readWhole(), FastCgiConnection::Next::Request);
    RequestFCGI request(peer.connection());
    request.getContent();
    ASSERT_EQ(request.contentSize(), body.size());
}

void expectKept() {
    EXPECT_GT(escapedTextSpareBlocks(), 0u);
    EXPECT_GE(spareBodyMappingBytes(), kLargeBody);
}

void expectGivenBack() {
    EXPECT_EQ(escapedTextSpareBlocks(), 0u);
    EXPECT_EQ(spareBodyMappingBytes(), 0u);
}

// Clock readings are passed in: the verdicts follow from them alone.
TEST(IdleMemoryTest, KeepsTheMemoryBetweenRequestsAndGivesItBackOnceIdle) {
    IdleMemory idle;
    EXPECT_EQ(idle.msUntilDue(0), -1);
    serveALargeRequest();
    const long long ended = 1000000;
    idle.requestEnded(ended);
    EXPECT_EQ(idle.msUntilDue(ended), IdleMemory::kIdleMs);

    EXPECT_FALSE(idle.releaseIfIdle(ended + IdleMemory::kIdleMs - 1));
    expectKept();

    // Another request before the time is up starts the wait again.
    serveALargeRequest();
    idle.requestEnded(ended + 3000);
    EXPECT_FALSE(idle.releaseIfIdle(ended + IdleMemory::kIdleMs));
    expectKept();
    EXPECT_EQ(idle.msUntilDue(ended + IdleMemory::kIdleMs), 3000);

    EXPECT_TRUE(idle.releaseIfIdle(ended + 3000 + IdleMemory::kIdleMs));
    expectGivenBack();
    // Nothing is held any more: no wake-up is due.
    EXPECT_EQ(idle.msUntilDue(ended + 3000 + IdleMemory::kIdleMs), -1);
    EXPECT_FALSE(idle.releaseIfIdle(ended + 10 * IdleMemory::kIdleMs));
}

// The next large request after a release gets fresh memory and works as
// before.
TEST(IdleMemoryTest, ARequestAfterTheReleaseIsServedWhole) {
    serveALargeRequest();
    releaseKeptMemory();
    expectGivenBack();
    serveALargeRequest();
    expectKept();
    releaseKeptMemory();
}

}  // namespace
