#include "service/idle_memory.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/json_writer.h"
#include "request/request_fcgi.h"
#include "tests/request/fcgi_peer.h"

namespace {

constexpr std::size_t kLargeBody = 3 * 1024 * 1024;

// What a large exec leaves behind: spare output blocks and the mapping of
// its body. Each call sends other bytes, so that a request that saw the one
// before it would fail.
void serveALargeRequest(std::size_t bodySize = kLargeBody) {
    static char fill = 'a';
    ++fill;
    {
        EscapedText output;
        const std::string chunk(1024 * 1024, fill);
        for (int piece = 0; piece < 5; ++piece) output.append(chunk.data(), chunk.size());
        std::string all;
        output.writeTo([&](const char* data, std::size_t size) { all.append(data, size); });
        ASSERT_EQ(all.size(), 5u * chunk.size());
        ASSERT_EQ(all.find_first_not_of(fill), std::string::npos);
    }
    trimEscapedTextPool();
    const std::string body(bodySize, fill);
    fcgitest::Peer peer(
        fcgitest::requestStream({{"CONTENT_LENGTH", std::to_string(body.size())}}, body, 1, false, true));
    ASSERT_EQ(peer.readWhole(), FastCgiConnection::Next::Request);
    RequestFCGI request(peer.connection());
    const char* content = request.getContent();
    ASSERT_EQ(request.contentSize(), body.size());
    ASSERT_TRUE(std::string(content, body.size()) == body);
}

void expectKept() {
    EXPECT_GT(escapedTextSpareBlocks(), 0u);
    EXPECT_GE(spareBodyMappingBytes(), kLargeBody);
    EXPECT_FALSE(spareBodyMappingGivenBack());
}

// Given back lazily: nothing warm is left, and the memory stays in place for
// the next large request.
void expectGivenBack() {
    EXPECT_EQ(escapedTextSpareBlocks(), 0u);
    EXPECT_GT(escapedTextGivenBackBlocks(), 0u);
    EXPECT_GE(spareBodyMappingBytes(), kLargeBody);
    EXPECT_TRUE(spareBodyMappingGivenBack());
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

// The next large requests after a release, one larger than what was kept,
// are served whole, each with its own bytes.
TEST(IdleMemoryTest, RequestsAfterTheReleaseAreServedWhole) {
    serveALargeRequest();
    releaseKeptMemory();
    expectGivenBack();
    serveALargeRequest();
    expectKept();
    releaseKeptMemory();
    serveALargeRequest(3 * kLargeBody);
    expectKept();
    releaseKeptMemory();
}

}  // namespace
