/*
 * Tests RequestFCGI over a real socket pair from fcgi_peer.h. A Peer thread plays the web server
 * and sends a prepared FastCGI stream. The agent side is read until a whole request is accepted,
 * then wrapped in RequestFCGI. Tests read variables, take the body whole with getContent or in
 * pieces with readContent, and write output that the peer thread collects. The body checks cover a
 * cut at CONTENT_LENGTH, draining of whatever was sent beyond it, and ClientGone when the client
 * stalls or hangs up. A separate test follows the spare mapping kept between large bodies.
 */
#include "request/request_fcgi.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <string>

#include "runtime/errors.h"
#include "tests/request/fcgi_peer.h"

namespace {

using fcgitest::Peer;
using fcgitest::requestStream;
using std::string_literals::operator""s;

// Deterministic bytes that change with position and include NULs: byte 0 is 0, and i / 251 shifts
// the i * 7 pattern every 251 bytes, so a chunk put at the wrong offset does not compare equal.
std::string bodyOfSize(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7 + i / 251);
    return body;
}

// A request as the loop sees it: its variables read, its body waiting.
struct Accepted {
    // Request id 1 without keep-connection. With complete false, the stdin stream gets no empty
    // end record. readWhole must report Request, and has then already called beginServing.
    Accepted(const fastcgi::Pairs& variables, const std::string& body, bool complete = true)
        : peer(requestStream(variables, body, 1, false, complete)) {
        EXPECT_EQ(peer.readWhole(), FastCgiConnection::Next::Request);
    }
    FastCgiConnection& connection() { return peer.connection(); }
    // The body stream has been read up to its end.
    bool inputExhausted() {
        char byte;
        return connection().readStdin(&byte, 1) == 0;
    }

    Peer peer;
};

struct BodyCase {
    std::string declared;
    std::string sent;
    std::string expected;
};

std::ostream& operator<<(std::ostream& stream, const BodyCase& bodyCase) {
    return stream << bodyCase.declared << " declared, " << bodyCase.sent.size() << " sent";
}

class RequestFcgiBody : public testing::TestWithParam<BodyCase> {};

// Beyond the bytes themselves, this checks a NUL just past the content, a drained input, the same
// pointer from a second getContent, and 0 from readContent once getContent has taken the body.
TEST_P(RequestFcgiBody, holdsWhatArrivedWithinTheDeclaredLengthAndDrainsTheRest) {
    const BodyCase& bodyCase = GetParam();
    Accepted accepted({{"CONTENT_LENGTH", bodyCase.declared}}, bodyCase.sent);
    RequestFCGI request(accepted.connection());
    const char* content = request.getContent();
    ASSERT_EQ(request.contentSize(), bodyCase.expected.size());
    EXPECT_EQ(std::string(content, request.contentSize()), bodyCase.expected);
    EXPECT_EQ(content[request.contentSize()], '\0');
    EXPECT_TRUE(accepted.inputExhausted());
    EXPECT_EQ(request.getContent(), content);
    EXPECT_EQ(request.readContent(nullptr, 0), 0u);
}

// "0" with "ignored" holds nothing yet still drains the sent bytes. "+12" shows a plus sign is
// accepted. "12" with five bytes holds them, because the stream ended properly. 70000 of 150000
// cuts inside the second 65535-byte record, after 4465 of its bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestFcgiBody,
    testing::Values(BodyCase{"0", "", ""}, BodyCase{"0", "ignored", ""}, BodyCase{"+12", "twelve bytes", "twelve bytes"},
                    BodyCase{"12", "fiveb", "fiveb"}, BodyCase{"5", "twelve bytes", "twelv"},
                    BodyCase{"7", "a\0b\0c\xff\x80"s, "a\0b\0c\xff\x80"s},
                    // a huge declared length costs only what arrives
                    BodyCase{"53687091200", "ten bytes!", "ten bytes!"},
                    // several chunks and buffer doublings, and a cut inside them
                    BodyCase{"200000", bodyOfSize(200000), bodyOfSize(200000)},
                    BodyCase{"70000", bodyOfSize(150000), bodyOfSize(70000)},
                    BodyCase{"3000000", bodyOfSize(3000000), bodyOfSize(3000000)}));

// A large body's memory is kept for the next large body, which may be
// larger (the memory grows), smaller (it is used as it is) or come after a
// small one or an idle spell (which gave its pages back, lazily): each
// request sees its own body, whole, and nothing of the one before.
TEST(RequestFcgi, largeBodiesInTurnEachHoldTheirOwnBytes) {
    // One request's body size, and whether an idle spell is simulated after it.
    struct Turn {
        std::size_t size;
        bool idleAfter;
    };
    const Turn turns[] = {{3000000, false}, {5000000, true},  {2000000, false}, {100000, false},
                          {1500000, false}, {3000000, false}, {100000, false},  {9000000, true},
                          {9000000, false}};
    // Each body is XORed with a new seed, so the two 9000000-byte turns differ and leftover bytes
    // from the earlier one would fail the comparison.
    char seed = 1;
    for (const Turn& turn : turns) {
        std::string body = bodyOfSize(turn.size);
        for (char& byte : body) byte ^= seed;
        ++seed;
        SCOPED_TRACE(turn.size);
        {
            // The inner scope destroys the request and its connection before the spare mapping is
            // inspected.
            Accepted accepted({{"CONTENT_LENGTH", std::to_string(turn.size)}}, body);
            RequestFCGI request(accepted.connection());
            const char* content = request.getContent();
            ASSERT_EQ(request.contentSize(), turn.size);
            EXPECT_TRUE(std::string(content, turn.size) == body);
            EXPECT_EQ(content[turn.size], '\0');
        }
        if (turn.idleAfter) {
            // Stands in for the idle spell; afterwards the mapping must report its pages given
            // back.
            giveBackSpareBodyMapping();
            EXPECT_TRUE(spareBodyMappingGivenBack());
        }
        // A small body gives the kept mapping back; a large one is kept warm.
        EXPECT_GE(spareBodyMappingBytes(), std::size_t{3000000});
        // Given back exactly when the body was under 1000000 bytes or an idle spell followed.
        EXPECT_EQ(spareBodyMappingGivenBack(), turn.size < 1000000 || turn.idleAfter);
    }
}

TEST(RequestFcgi, streamsTheBodyUpToTheDeclaredLength) {
    std::string sent = bodyOfSize(150007);
    Accepted accepted({{"CONTENT_LENGTH", "150000"}}, sent);
    RequestFCGI request(accepted.connection());
    std::string received;
    // An odd buffer size, so reads never line up with record boundaries. Of the 150007 bytes sent,
    // the 7 beyond the declared length must still be drained.
    char buffer[4093];
    for (std::size_t count; (count = request.readContent(buffer, sizeof buffer)) > 0;) {
        received.append(buffer, count);
    }
    EXPECT_EQ(received, sent.substr(0, 150000));
    EXPECT_TRUE(accepted.inputExhausted());
    EXPECT_EQ(request.readContent(buffer, sizeof buffer), 0u);
}

TEST(RequestFcgi, stopsStreamingWhenTheClientEndsTheBodyEarly) {
    // The stream is complete here: its end record makes 40 bytes a finished body, giving 40 then 0
    // without any throw, unlike the stalled case below.
    Accepted accepted({{"CONTENT_LENGTH", "100"}}, "forty bytes of a body that stops early..");
    RequestFCGI request(accepted.connection());
    char buffer[64];
    std::size_t count = request.readContent(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, count), "forty bytes of a body that stops early..");
    EXPECT_EQ(request.readContent(buffer, sizeof buffer), 0u);
}

// A client that stalls or hangs up in the middle of the body never looks
// like one that sent a short body: the put would store it as complete.
TEST(RequestFcgi, bodyReadsThrowWhenTheClientStallsOrHangsUp) {
    ConnectionLimits limits;
    // One second, which the expected stall message names as "1 s".
    limits.clientTimeout = 1;
    // Four runs, covering a stall or a hang-up, each read through getContent or through a
    // readContent loop. The stream is sent without its stdin end, so 40 of the 100 declared bytes
    // arrive.
    for (bool hangUp : {false, true}) {
        for (bool whole : {false, true}) {
            Peer peer(requestStream({{"CONTENT_LENGTH", "100"}}, "forty bytes of a body that stops early..", 1, false,
                                    false),
                      limits, hangUp);
            ASSERT_EQ(peer.readWhole(), FastCgiConnection::Next::Request);
            RequestFCGI request(peer.connection());
            char buffer[64];
            try {
                if (whole) {
                    request.getContent();
                } else {
                    while (request.readContent(buffer, sizeof buffer) > 0) {
                    }
                }
                ADD_FAILURE() << "a stalled body was taken as complete";
            } catch (const ClientGone& gone) {
                const std::string expected =
                    hangUp ? "Client closed the connection while sending the body (40 bytes received)"
                           : "Client stalled for 1 s while sending the body (40 bytes received); request given up";
                EXPECT_EQ(gone.what(), RequestError::kPrefix + expected);
            }
        }
    }
}

// Refused before any read: readContent throws too, and the body's first byte "b" is still waiting
// in stdin.
TEST(RequestFcgi, refusesAMinusSignBeforeReadingAnything) {
    Accepted accepted({{"CONTENT_LENGTH", "-1"}}, "body");
    RequestFCGI request(accepted.connection());
    try {
        request.getContent();
        ADD_FAILURE() << "a negative length was accepted";
    } catch (const RequestError& error) {
        EXPECT_EQ(error.what(), std::string(RequestError::kPrefix) + "Invalid CONTENT_LENGTH: -1");
    }
    char buffer[8];
    EXPECT_THROW(request.readContent(buffer, sizeof buffer), RequestError);
    EXPECT_EQ(accepted.connection().readStdin(buffer, 1), 1u);
    EXPECT_EQ(buffer[0], 'b');
}

TEST(RequestFcgi, refusesALengthThatIsNotANumber) {
    Accepted accepted({{"CONTENT_LENGTH", "12abc"}}, "body");
    RequestFCGI request(accepted.connection());
    // A non-numeric length surfaces as boost::bad_lexical_cast, not RequestError.
    EXPECT_THROW(request.getContent(), boost::bad_lexical_cast);
}

TEST(RequestFcgi, namesAMissingVariableReturnsAnEmptyOneAndTheFirstOfTwins) {
    // REQUEST_METHOD is sent twice; the first value wins. Lookup is case-sensitive, so
    // "request_method" is not found.
    Accepted accepted({{"EMPTY", ""}, {"REQUEST_METHOD", "POST"}, {"REQUEST_METHOD", "GET"}}, "");
    RequestFCGI request(accepted.connection());
    EXPECT_EQ(request.getHeader("REQUEST_METHOD"), "POST");
    EXPECT_EQ(request.getHeader("EMPTY"), "");
    for (const std::string name : {"CONTENT_LENGTH", "request_method"}) {
        try {
            request.getHeader(name);
            ADD_FAILURE() << name << " found";
        } catch (const RequestError& error) {
            EXPECT_EQ(error.what(), std::string(RequestError::kPrefix) + "Cannot get header: " + name);
        }
    }
    // Without CONTENT_LENGTH, getContent fails on the header lookup itself.
    try {
        request.getContent();
        ADD_FAILURE() << "body read without CONTENT_LENGTH";
    } catch (const RequestError& error) {
        EXPECT_EQ(error.what(), std::string(RequestError::kPrefix) + "Cannot get header: CONTENT_LENGTH");
    }
}

TEST(RequestFcgi, sendsFormattedTextAndRawBytesInOrderAndNamesItsConnection) {
    Accepted accepted({{"CONTENT_LENGTH", "0"}}, "");
    RequestFCGI request(accepted.connection());
    EXPECT_EQ(request.connectionFd(), accepted.connection().fd());
    // print returns the byte count: "Content-type: " is 14, "text/html" 9 and "\n\n" 2, so 25. The
    // second print gives "42%" plus 3000 q's, 3003.
    EXPECT_EQ(request.print("Content-type: %s\n\n", "text/html"), 25);
    std::string raw = "a\0b\xff"s + bodyOfSize(100000);
    request.write(raw.data(), raw.size());
    const std::string long_text(3000, 'q');
    EXPECT_EQ(request.print("%d%%%s", 42, long_text.c_str()), 3003);
    // endRequest comes first; stdoutText then closes the agent side and joins the peer thread, so
    // all output has arrived before it is compared.
    accepted.connection().endRequest();
    EXPECT_EQ(accepted.peer.stdoutText(), "Content-type: text/html\n\n" + raw + "42%" + long_text);
}

}  // namespace
