/*
 * Tests the FastCGI layer from its byte-level pieces up to a whole served connection. It first
 * checks name-value pair coding, the record reader, and the answers built for management records,
 * each in isolation. Then a Peer from the test helpers sends a prepared byte stream into a
 * FastCgiConnection and collects the records it writes back. With that, the tests check request
 * refusal, bounds on variables, kept connections serving requests in turn, answer framing, and the
 * texts given for lost answers, incomplete requests and the agent's stop. Connections are driven
 * in the order readRequest or readWhole, then beginServing, readStdin and writeStdout, then
 * endRequest.
 */
#include "request/fastcgi_connection.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "request/fastcgi_management.h"
#include "tests/request/fcgi_peer.h"

namespace {

using fastcgi::Pairs;
using fcgitest::beginRecord;
using fcgitest::Peer;
using fcgitest::record;
using fcgitest::requestStream;
using fcgitest::SeenRecord;
using fcgitest::streamRecords;
using std::string_literals::operator""s;

// Builds the four-byte length form: the top bit of the first byte marks it and the remaining 31
// bits hold the length, high byte first. For example, 200 gives 0x80 0x00 0x00 0xC8, and 70000
// gives 0x80 0x01 0x11 0x70.
std::string fourByteLength(std::size_t length) {
    return {static_cast<char>(((length >> 24) & 0x7f) | 0x80), static_cast<char>((length >> 16) & 0xff),
            static_cast<char>((length >> 8) & 0xff), static_cast<char>(length & 0xff)};
}

// One table row: an invalid stream must throw ProtocolError, and a valid one must decode to
// exactly the expected pairs, in order and with duplicates kept.
struct PairsCase {
    const char* name;
    std::string stream;
    bool valid;
    Pairs expected;
};

TEST(FastCgiPairs, DecodeFromATable) {
    const std::string longName(200, 'N');
    const std::string longValue(70000, 'v');
    // The first byte of each "one-byte lengths" stream is the name length (4) and the second the
    // value length (3). "four bytes for a short length" shows that the long form is accepted even
    // where one byte would do. The overlong case masks to 0x7fffffff, far past the stream's end.
    const std::vector<PairsCase> cases = {
        {"empty stream", "", true, {}},
        {"one-byte lengths", "\x04\x03NAMEval"s, true, {{"NAME", "val"}}},
        {"empty name and value", "\x00\x00"s, true, {{"", ""}}},
        {"four-byte name length", fourByteLength(200) + "\x01"s + longName + "x", true, {{longName, "x"}}},
        {"four-byte value length", "\x01"s + fourByteLength(70000) + "V" + longValue, true, {{"V", longValue}}},
        {"four bytes for a short length", fourByteLength(1) + fourByteLength(2) + "ABC", true, {{"A", "BC"}}},
        {"NUL and high bytes", "\x03\x04\x00\xff\x80\x00\x0a\xfe\x00"s, true, {{"\x00\xff\x80"s, "\x00\x0a\xfe\x00"s}}},
        {"two pairs, the same name", "\x01\x01" "A1\x01\x01" "A2"s, true, {{"A", "1"}, {"A", "2"}}},
        {"name length cut short", "\x80\x00"s, false, {}},
        {"value length missing", "\x01"s, false, {}},
        {"value length cut short", "\x01\x80\x00\x00"s, false, {}},
        {"name past the end", "\x05\x00" "abc"s, false, {}},
        {"value past the end", "\x01\x05" "aabc"s, false, {}},
        {"overlong four-byte length", "\xff\xff\xff\xff\x00"s + "abc", false, {}},
        {"second pair cut short", "\x01\x01" "ab\x02"s, false, {}},
    };
    for (const PairsCase& c : cases) {
        // For invalid rows the decoded value is never compared; the test only checks that the
        // throw happens.
        if (!c.valid) {
            EXPECT_THROW(fastcgi::decodePairs(c.stream), ProtocolError) << c.name;
            continue;
        }
        EXPECT_EQ(fastcgi::decodePairs(c.stream), c.expected) << c.name;
    }
}

TEST(FastCgiPairs, EncodeChoosesTheLengthFormAndReadsBack) {
    // Lengths on both sides of the 127/128 boundary, where the encoder must switch from one length
    // byte to four.
    for (std::size_t length : {0u, 1u, 127u, 128u, 255u, 65536u}) {
        const Pairs pairs = {{std::string(length, 'n'), std::string(length, '\xff')}, {"X", "y"}};
        const std::string encoded = fastcgi::encodePairs(pairs);
        const std::size_t lengthBytes = length < 128 ? 1 : 4;
        // The first pair needs two length prefixes plus name and value, and the "X"/"y" pair adds
        // 1+1+1+1 = 4. For length 128 that is 2*4 + 256 + 4 = 268 bytes; for 127 it is 2*1 + 254 +
        // 4 = 260.
        EXPECT_EQ(encoded.size(), 2 * lengthBytes + 2 * length + 4) << length;
        EXPECT_EQ(fastcgi::decodePairs(encoded), pairs) << length;
    }
}

// Records in every shape a web server may send, cut into two pieces at every
// byte: the reader yields the same records whatever the cut.
TEST(FastCgiRecords, SplitAtEveryByteTheSameRecordsArrive) {
    // A begin record, parameter records, stdin records, a management record on id 0 and the
    // closing empty stdin record. The records differ in size and type, so a cut at any offset
    // lands inside a header in some cases and inside content in others.
    const std::string stream = beginRecord(1, true) + record(fastcgi::kParams, "\x01\x01" "ab"s, 1, 3) +
                               record(fastcgi::kParams, "", 1) + record(fastcgi::kStdin, "body\0\xff"s, 1, 7) +
                               record(fastcgi::kGetValues, "", 0) + record(fastcgi::kStdin, "", 1, 255);
    struct Seen {
        unsigned type;
        unsigned id;
        std::string content;
        bool operator==(const Seen& other) const {
            return type == other.type && id == other.id && content == other.content;
        }
    };
    // Only type, id and content are compared, so any trailing bytes a record carries must never
    // leak into the content seen.
    const std::vector<Seen> expected = {{fastcgi::kBeginRequest, 1, "\x00\x01\x01\x00\x00\x00\x00\x00"s},
                                        {fastcgi::kParams, 1, "\x01\x01" "ab"s},
                                        {fastcgi::kParams, 1, ""},
                                        {fastcgi::kStdin, 1, "body\0\xff"s},
                                        {fastcgi::kGetValues, 0, ""},
                                        {fastcgi::kStdin, 1, ""}};
    // The cut runs from 0 to the full size inclusive, so each end also covers an empty first or
    // empty second piece.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        fastcgi::RecordReader reader;
        std::vector<Seen> seen;
        fastcgi::Record taken;
        for (const std::string& piece : {stream.substr(0, cut), stream.substr(cut)}) {
            reader.feed(piece.data(), piece.size());
            // Records are drained after each piece, as a connection would, so a record completed
            // by the second piece is seen only after it arrives.
            while (reader.next(taken)) {
                seen.push_back({taken.header.type, taken.header.requestId,
                                std::string(taken.content, taken.header.contentLength)});
            }
        }
        EXPECT_TRUE(seen == expected) << "cut at " << cut;
        // After the last record no partial bytes may remain buffered, whatever the cut.
        EXPECT_FALSE(reader.holdsBytes()) << "cut at " << cut;
    }
}

TEST(FastCgiRecords, TruncatedHeaderWaitsAndAnotherVersionIsRefused) {
    fastcgi::RecordReader reader;
    fastcgi::Record taken;
    const std::string whole = record(fastcgi::kStdin, "abc");
    // Seven bytes are fewer than a header, so next must return false and keep the bytes rather
    // than dropping them.
    reader.feed(whole.data(), 7);
    EXPECT_FALSE(reader.next(taken));
    EXPECT_TRUE(reader.holdsBytes());
    reader.feed(whole.data() + 7, whole.size() - 7);
    ASSERT_TRUE(reader.next(taken));
    EXPECT_EQ(std::string(taken.content, taken.header.contentLength), "abc");

    std::string wrong = record(fastcgi::kStdin, "abc");
    // The first header byte is the FastCGI version; any value other than the one the reader
    // accepts must be refused once a whole header is in.
    wrong[0] = 2;
    reader.feed(wrong.data(), fastcgi::kHeaderSize);
    EXPECT_THROW(reader.next(taken), ProtocolError);
}

TEST(FastCgiRecords, TheLargestRecordsPassOneAfterAnother) {
    fastcgi::RecordReader reader;
    fastcgi::Record taken;
    // Content of exactly kMaxContent bytes, the most a header's length field can announce.
    const std::string big = record(fastcgi::kStdin, std::string(fastcgi::kMaxContent, 'b'), 1, 255);
    for (int round = 0; round < 5; ++round) {
        // In odd pieces, so that the buffer's end and its compaction are met.
        for (std::size_t at = 0; at < big.size(); at += 40000) {
            const std::size_t size = std::min<std::size_t>(40000, big.size() - at);
            reader.feed(big.data() + at, size);
        }
        // Each round must yield exactly one record, and nothing more, from the pieces fed.
        ASSERT_TRUE(reader.next(taken)) << round;
        EXPECT_EQ(taken.header.contentLength, fastcgi::kMaxContent);
        EXPECT_EQ(taken.content[fastcgi::kMaxContent - 1], 'b');
        EXPECT_FALSE(reader.next(taken));
    }
}

// Keeps the records of one type in their original order, so tests can index the first and second
// answer of a kind.
std::vector<SeenRecord> ofType(const std::vector<SeenRecord>& records, unsigned type) {
    std::vector<SeenRecord> found;
    for (const SeenRecord& seen : records) {
        if (seen.type == type) found.push_back(seen);
    }
    return found;
}

// A question that repeats a name thousands of times gets each known name
// once, in one well-formed record: the answer's size is bounded by what this
// responder knows, never by what was asked.
TEST(FastCgiManagement, RepeatedNamesAreAnsweredOnceInOneWholeRecord) {
    fastcgi::Pairs asked;
    // 8000 names asked, all of them one of two known names.
    for (int count = 0; count < 4000; ++count) {
        asked.emplace_back("FCGI_MAX_CONNS", "");
        asked.emplace_back("FCGI_MPXS_CONNS", "");
    }
    const std::string answer = fastcgi::answerManagementRecord(fastcgi::kGetValues, fastcgi::encodePairs(asked));
    ASSERT_GE(answer.size(), fastcgi::kHeaderSize);
    const fastcgi::Header header = fastcgi::decodeHeader(answer.data());
    EXPECT_EQ(header.type, fastcgi::kGetValuesResult);
    // The content length in the header must equal the bytes that follow it, so the answer is a
    // single record with nothing trailing.
    EXPECT_EQ(header.contentLength, answer.size() - fastcgi::kHeaderSize);
    // Each known name appears once, in the order it was first asked, and FCGI_MPXS_CONNS answers
    // "0" because the connection does not multiplex requests.
    EXPECT_EQ(fastcgi::decodePairs(answer.substr(fastcgi::kHeaderSize)),
              (Pairs{{"FCGI_MAX_CONNS", std::to_string(fastcgi::kMaxConns)}, {"FCGI_MPXS_CONNS", "0"}}));
    // Content that a header cannot announce is never framed at all.
    EXPECT_THROW(fastcgi::encodeRecord(fastcgi::kStdout, 1, std::string(fastcgi::kMaxContent + 1, 'x')), std::length_error);
    EXPECT_EQ(fastcgi::encodeRecord(fastcgi::kStdout, 1, std::string(fastcgi::kMaxContent, 'x')).size(),
              fastcgi::kHeaderSize + fastcgi::kMaxContent);
}

TEST(FastCgiConnection, AnswersManagementRecordsOnTheWay) {
    // OTHER is a name the responder does not know, so the expected answer below leaves it out.
    const std::string asked =
        fastcgi::encodePairs({{"FCGI_MAX_CONNS", ""}, {"FCGI_MAX_REQS", ""}, {"FCGI_MPXS_CONNS", ""}, {"OTHER", ""}});
    // A management query, then a record of type 42 that the connection does not know, then the
    // request itself. Both management records use id 0 and must be answered before the request is
    // handed over.
    Peer peer(record(fastcgi::kGetValues, asked, 0) + record(42, "xyz", 0) +
              requestStream({{"CONTENT_LENGTH", "0"}}, ""));
    ASSERT_EQ(peer.readWhole(), FastCgiConnection::Next::Request);
    EXPECT_EQ(peer.connection().variables().at("CONTENT_LENGTH"), "0");
    // The request is ended before closeAgentSide, so everything written so far is collected.
    peer.connection().endRequest();
    const auto records = peer.closeAgentSide();
    const auto values = ofType(records, fastcgi::kGetValuesResult);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].requestId, 0u);
    EXPECT_EQ(fastcgi::decodePairs(values[0].content),
              (Pairs{{"FCGI_MAX_CONNS", std::to_string(fastcgi::kMaxConns)}, {"FCGI_MAX_REQS", "1"}, {"FCGI_MPXS_CONNS", "0"}}));
    const auto unknown = ofType(records, fastcgi::kUnknownType);
    ASSERT_EQ(unknown.size(), 1u);
    // The unknown-type answer carries the refused type, 42 or 0x2a, in its first byte, with the
    // rest of its eight bytes zero.
    EXPECT_EQ(unknown[0].content, "\x2a\0\0\0\0\0\0\0"s);
}

TEST(FastCgiConnection, RefusesAnotherRoleAndASecondRequestAtOnce) {
    {
        // A begin record asking for a role other than the one served, without the keep flag: the
        // connection answers with one end record and closes.
        Peer peer(beginRecord(3, false, 2) + requestStream({{"A", "1"}}, ""));
        EXPECT_EQ(peer.readWhole(), FastCgiConnection::Next::Closed);
        const auto records = peer.closeAgentSide();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].type, fastcgi::kEndRequest);
        EXPECT_EQ(records[0].requestId, 3u);
        // The fifth byte of the end-request body is the protocol status. The value here differs
        // from the one used further down for a second request that arrives during the first.
        EXPECT_EQ(records[0].content, "\0\0\0\0\x03\0\0\0"s);
    }
    {
        // Kept: the refused request's records are skipped, the next one served.
        Peer peer(beginRecord(3, true, 2) + streamRecords(fastcgi::kParams, "", 3) +
                  requestStream({{"A", "1"}}, "", 4));
        // With the keep flag the refused request's empty parameter stream is skipped, and request
        // 4 is handed over on the same connection.
        ASSERT_EQ(peer.readWhole(), FastCgiConnection::Next::Request);
        EXPECT_EQ(peer.connection().variables().at("A"), "1");
    }
    {
        // Request 2 begins while 1 is being read: refused, its records ignored.
        const std::string stream = beginRecord(1) + record(fastcgi::kParams, fastcgi::encodePairs({{"A", "1"}})) +
                                   beginRecord(2) + record(fastcgi::kParams, fastcgi::encodePairs({{"A", "2"}}), 2) +
                                   record(fastcgi::kParams, "") + record(fastcgi::kStdin, "two", 2) +
                                   streamRecords(fastcgi::kStdin, "one");
        Peer peer(stream);
        ASSERT_EQ(peer.readWhole(), FastCgiConnection::Next::Request);
        EXPECT_EQ(peer.connection().variables().at("A"), "1");
        char buffer[16];
        // readStdin returns the byte count read, 3 here, and then 0 once the body's closing empty
        // record has been read.
        ASSERT_EQ(peer.connection().readStdin(buffer, sizeof buffer), 3u);
        EXPECT_EQ(std::string(buffer, 3), "one");
        EXPECT_EQ(peer.connection().readStdin(buffer, sizeof buffer), 0u);
        peer.connection().endRequest();
        const auto ends = ofType(peer.closeAgentSide(), fastcgi::kEndRequest);
        // Request 2's refusal is written when its begin record arrives, so it comes before request
        // 1's ordinary end with status zero.
        ASSERT_EQ(ends.size(), 2u);
        EXPECT_EQ(ends[0].requestId, 2u);
        EXPECT_EQ(ends[0].content, "\0\0\0\0\x01\0\0\0"s);
        EXPECT_EQ(ends[1].requestId, 1u);
        EXPECT_EQ(ends[1].content, "\0\0\0\0\0\0\0\0"s);
    }
}

TEST(FastCgiConnection, MalformedVariablesOrABodyBeforeThemBreakTheProtocol) {
    // The four streams are a pair whose name runs past its content, stdin before the empty
    // parameter record has closed the variables, a begin record with only two content bytes, and a
    // second begin record for the same id.
    const std::vector<std::string> streams = {
        beginRecord() + streamRecords(fastcgi::kParams, "\x05\x00" "abc"s),
        beginRecord() + record(fastcgi::kParams, "\x01\x01" "ab"s) + record(fastcgi::kStdin, "x"),
        record(fastcgi::kBeginRequest, "\x00\x01"s),
        beginRecord() + beginRecord(),
    };
    for (const std::string& stream : streams) {
        Peer peer(stream);
        EXPECT_THROW(peer.readWhole(), ProtocolError);
    }
}

TEST(FastCgiConnection, VariablesBeyondTheBoundAreDroppedAndFlagged) {
    // The value alone is kMaxVariablesSize bytes, so its name and length prefixes push the encoded
    // variables past the bound.
    const std::string huge(FastCgiConnection::kMaxVariablesSize, 'x');
    Peer peer(requestStream({{"BIG", huge}}, "") + requestStream({{"SMALL", "1"}}, ""));
    ASSERT_EQ(peer.readWhole(), FastCgiConnection::Next::Request);
    EXPECT_TRUE(peer.connection().variablesTooLarge());
    // An oversized set is dropped whole, not cut down, and the flag lets the caller answer the
    // request instead of breaking the connection.
    EXPECT_TRUE(peer.connection().variables().empty());
}

TEST(FastCgiConnection, KeptConnectionServesRequestsInTurnAndSkipsAnUnreadBody) {
    const std::string body(200000, 'b');
    // Both requests share id 1 and ask to keep the connection, so the second can only follow once
    // the first has ended.
    Peer peer(requestStream({{"N", "1"}}, body, 1, true) + requestStream({{"N", "2"}}, "second", 1, true));
    FastCgiConnection& connection = peer.connection();
    ASSERT_EQ(peer.readWhole(), FastCgiConnection::Next::Request);
    EXPECT_TRUE(connection.keepConnection());
    EXPECT_EQ(connection.variables().at("N"), "1");
    char buffer[10];
    // Only 10 of the 200000 body bytes are read; readRequest must skip the remaining body before
    // it can see the second request.
    ASSERT_EQ(connection.readStdin(buffer, sizeof buffer), 10u);
    connection.writeStdout("first", 5);
    connection.endRequest();

    FastCgiConnection::Next next;
    // Its rest skipped, the first request leaves nothing to serve until the
    // second has arrived.
    while ((next = connection.readRequest()) == FastCgiConnection::Next::NotYet) {
        pollfd readable{connection.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&readable, 1, 60000), 1);
    }
    ASSERT_EQ(next, FastCgiConnection::Next::Request);
    // After a Request from readRequest, beginServing is called before the variables and body are
    // used.
    connection.beginServing();
    EXPECT_EQ(connection.variables().at("N"), "2");
    std::string second;
    // Reads until readStdin returns 0, which marks the end of the body.
    for (std::size_t count; (count = connection.readStdin(buffer, sizeof buffer)) > 0;) second.append(buffer, count);
    EXPECT_EQ(second, "second");
    connection.writeStdout("again", 5);
    connection.endRequest();
    // Each request's output reaches the client in order, with nothing lost between the two ends.
    EXPECT_EQ(peer.stdoutText(), "firstagain");
}

// A kept connection whose request's end arrived with it, unread by the
// action, is idle once that tail is dropped; a next request that came with
// it, and a client that has gone, are told apart.
TEST(FastCgiConnection, TheAnsweredRequestsArrivedTailIsDroppedAndTheKeptConnectionIsIdle) {
    {
        // One send: the empty body's end is in the buffer when the request
        // is handed over.
        Peer peer(requestStream({{"N", "1"}}, "unread body", 1, true));
        FastCgiConnection& connection = peer.connection();
        ASSERT_EQ(peer.readWhole(), FastCgiConnection::Next::Request);
        connection.endRequest();
        // After endRequest the connection still holds the unread body and its closing record in
        // the buffer.
        EXPECT_TRUE(connection.carriesRequest());
        // True means the connection stays usable. The ended request's tail was fully in the
        // buffer, so after dropping it nothing of a further request remains.
        EXPECT_TRUE(connection.dropEndedRequestTail());
        EXPECT_FALSE(connection.carriesRequest());
    }
    {
        Peer peer(requestStream({{"N", "1"}}, "", 1, true) + requestStream({{"N", "2"}}, "", 1, true));
        FastCgiConnection& connection = peer.connection();
        ASSERT_EQ(peer.readWhole(), FastCgiConnection::Next::Request);
        connection.endRequest();
        // Here the buffer also holds the whole second request, so carriesRequest stays true and
        // the next readWhole hands it over without another read.
        EXPECT_TRUE(connection.dropEndedRequestTail());
        EXPECT_TRUE(connection.carriesRequest());
        ASSERT_EQ(peer.readWhole(), FastCgiConnection::Next::Request);
        EXPECT_EQ(connection.variables().at("N"), "2");
        connection.endRequest();
    }
    {
        // The peer in this block stands for a client that has gone away after sending its request.
        Peer peer(requestStream({}, "", 1, true), ConnectionLimits(), true);
        FastCgiConnection& connection = peer.connection();
        ASSERT_EQ(peer.readWhole(), FastCgiConnection::Next::Request);
        connection.endRequest();
        // The hang-up is seen once the buffer is empty.
        pollfd hungUp{connection.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&hungUp, 1, 60000), 1);
        // With the buffer empty and the hang-up readable, false tells the caller to close instead
        // of keeping an idle connection.
        EXPECT_FALSE(connection.dropEndedRequestTail());
    }
}

// Between its requests a kept connection is the loop's to watch: a record
// it gets then is dealt with at once, never by waiting there.
TEST(FastCgiConnection, KeptIdleConnectionAnswersAManagementRecordWithoutWaiting) {
    ConnectionLimits limits;
    // A 30 s client timeout makes any wait on the socket inside readRequest show up as a stalled
    // test.
    limits.clientTimeout = 30;
    // One send: everything is in the buffer once the request has been read.
    Peer peer(requestStream({}, "", 1, true) + record(fastcgi::kGetValues, fastcgi::encodePairs({{"FCGI_MAX_REQS", ""}}), 0),
              limits);
    ASSERT_EQ(peer.readWhole(), FastCgiConnection::Next::Request);
    peer.connection().endRequest();
    // readRequest answers the buffered management record and returns NotYet at once, since no
    // begin record is there.
    EXPECT_EQ(peer.connection().readRequest(), FastCgiConnection::Next::NotYet);
    const auto values = ofType(peer.closeAgentSide(), fastcgi::kGetValuesResult);
    ASSERT_EQ(values.size(), 1u);
    // FCGI_MAX_REQS is "1": a connection serves one request at a time.
    EXPECT_EQ(fastcgi::decodePairs(values[0].content), (Pairs{{"FCGI_MAX_REQS", "1"}}));
}

TEST(FastCgiConnection, AnswerGoesOutInRecordsWithinTheLimitThenEnds) {
    Peer peer(requestStream({}, ""));
    ASSERT_EQ(peer.readWhole(), FastCgiConnection::Next::Request);
    const std::string small = "header\n\n";
    // More records than one send takes, in bytes that show a record out of
    // its place.
    std::string large(2 * 16 * fastcgi::kMaxContent + 300007, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('A' + (i / 7919) % 26);
    peer.connection().writeStdout(small.data(), small.size());
    peer.connection().writeStdout(large.data(), large.size());
    peer.connection().endRequest();
    const auto records = peer.closeAgentSide();
    ASSERT_GE(records.size(), 3u);
    std::string out;
    // Every record except the last two must be a non-empty stdout record of at most kMaxContent
    // bytes. Empty records before the end would be read as the close of stdout.
    for (std::size_t index = 0; index + 2 < records.size(); ++index) {
        EXPECT_EQ(records[index].type, fastcgi::kStdout);
        EXPECT_LE(records[index].content.size(), fastcgi::kMaxContent);
        EXPECT_FALSE(records[index].content.empty());
        out += records[index].content;
    }
    EXPECT_EQ(out, small + large);
    // The stream closes with one empty stdout record, then an end-request record whose eight bytes
    // are all zero.
    EXPECT_EQ(records[records.size() - 2].type, fastcgi::kStdout);
    EXPECT_TRUE(records[records.size() - 2].content.empty());
    EXPECT_EQ(records.back().type, fastcgi::kEndRequest);
    EXPECT_EQ(records.back().content, "\0\0\0\0\0\0\0\0"s);
}

// The request's report must know whether its answer arrived: a client that
// read it all leaves no reason; one that hung up, or did not read within the
// client timeout, leaves why the answer did not reach it whole.
TEST(FastCgiConnection, AnAnswerThatDidNotReachTheClientWholeSaysWhy) {
    const std::string large(1024 * 1024, 'L');
    {
        Peer peer(requestStream({}, ""));
        ASSERT_EQ(peer.readWhole(), FastCgiConnection::Next::Request);
        peer.connection().writeStdout(large.data(), large.size());
        peer.connection().endRequest();
        // An empty reason means the whole answer was written. Here the peer reads as it goes, so
        // the 1 MiB answer arrives whole.
        EXPECT_EQ(peer.connection().answerLostReason(), "");
        EXPECT_EQ(peer.stdoutText(), large);
    }
    struct Case {
        const char* name;
        bool hangUp;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"hung up", true, "The answer did not reach the client whole: sending it failed: "},
        {"does not read", false, "The answer did not reach the client whole: the client has not read it for 1 s; "
                                 "connection closed"},
    };
    for (const Case& c : cases) {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        FileDescriptor server(ends[1]);
        // The agent's end is made non-blocking, so readRequest returns NotYet instead of waiting
        // for data.
        ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
        ConnectionLimits limits;
        limits.clientTimeout = 1;
        FastCgiConnection connection{FileDescriptor(ends[0]), limits};
        const std::string stream = requestStream({}, "");
        ASSERT_EQ(send(server.get(), stream.data(), stream.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stream.size()));
        FastCgiConnection::Next next = FastCgiConnection::Next::NotYet;
        // Up to 100 tries, because the data may not yet be readable at the first call.
        for (int turn = 0; turn < 100 && next == FastCgiConnection::Next::NotYet; ++turn) next = connection.readRequest();
        ASSERT_EQ(next, FastCgiConnection::Next::Request) << c.name;
        connection.beginServing();
        if (c.hangUp) server.reset();
        // 1 MiB is more than the socket buffers hold while nobody reads. In the "does not read"
        // case the write stalls until the 1 s client timeout gives up.
        connection.writeStdout(large.data(), large.size());
        connection.endRequest();
        // rfind at position 0 checks only the prefix, since the system error text after "failed: "
        // varies by platform.
        EXPECT_EQ(connection.answerLostReason().rfind(c.reason, 0), 0u) << c.name << ": " << connection.answerLostReason();
        // Either way the connection is marked broken, so it is never kept for another request.
        EXPECT_TRUE(connection.broken()) << c.name;
    }
}

// Before its variables are complete a connection is never waited for: it
// says what it has so far, and how far it got when it is given up, the bytes
// of a record still arriving included.
TEST(FastCgiConnection, AnIncompleteRequestIsNotWaitedForAndTellsHowFarItGot) {
    // The encoded pair for A=1 takes 4 bytes, the "4 bytes received" expected below.
    const std::string begun = beginRecord() + record(fastcgi::kParams, fastcgi::encodePairs({{"A", "1"}}));
    // A record that announces 10 bytes of which 6 have come.
    const std::string arriving = begun + fastcgi::encodeHeader(fastcgi::kParams, 1, 10) + "\x01\x03" "ABCD";
    struct Case {
        const char* name;
        std::string stream;
        std::string given;
        std::string stopped;
    };
    const std::vector<Case> cases = {
        {"nothing", "", "No request from the client within 5 s; connection closed",
         "The agent is stopping and the request was not complete 2 s after the stop (0 bytes of variables received)"},
        {"one byte", "\x01", "No request from the client within 5 s; connection closed",
         "The agent is stopping and the request was not complete 2 s after the stop (0 bytes of variables received)"},
        {"variables", begun,
         "Client did not send the whole variables of request 1 within 5 s (4 bytes received); connection closed",
         "The agent is stopping and the request was not complete 2 s after the stop (4 bytes of variables received)"},
        {"a record arriving", arriving,
         "Client did not send the whole variables of request 1 within 5 s (10 bytes received); connection closed",
         "The agent is stopping and the request was not complete 2 s after the stop (10 bytes of variables received)"},
    };
    // The second argument gives the grace after the stop, the 2 s in every expected stopped text.
    // No stop is signalled here; only the texts are built.
    StopDeadline stop(-1, 2);
    ConnectionLimits limits;
    limits.stop = &stop;
    for (const Case& c : cases) {
        Peer peer(c.stream, limits);
        if (!c.stream.empty()) {
            pollfd readable{peer.connection().fd(), POLLIN, 0};
            ASSERT_EQ(poll(&readable, 1, 60000), 1) << c.name;
        }
        EXPECT_EQ(peer.connection().readRequest(), FastCgiConnection::Next::NotYet) << c.name;
        // carriesRequest is true once any byte has come. Even a single byte that does not yet form
        // a begin record counts as 0 bytes of variables.
        EXPECT_EQ(peer.connection().carriesRequest(), !c.stream.empty()) << c.name;
        // The argument is the number of seconds written into the text. A stream without a complete
        // begin record is reported as no request at all.
        EXPECT_EQ(peer.connection().notCompleteText(5), c.given) << c.name;
        EXPECT_EQ(peer.connection().stoppedText(), c.stopped) << c.name;
    }
    Peer kept(requestStream({}, "", 1, true), limits);
    ASSERT_EQ(kept.readWhole(), FastCgiConnection::Next::Request);
    kept.connection().endRequest();
    // A kept connection between requests carries nothing, so when it is given up it is idle rather
    // than an incomplete request.
    EXPECT_EQ(kept.connection().readRequest(), FastCgiConnection::Next::NotYet);
    EXPECT_FALSE(kept.connection().carriesRequest());
}

// A management record before the request is answered without waiting: a
// peer that sends them and never reads the answers is given up, not waited
// for.
TEST(FastCgiConnection, APeerThatDoesNotReadItsManagementAnswersIsGivenUp) {
    std::string asked;
    while (asked.size() < 4 * 1024 * 1024) asked += record(fastcgi::kGetValues, fastcgi::encodePairs({{"FCGI_MAX_REQS", ""}}), 0);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    FileDescriptor agentEnd(ends[0]);
    FileDescriptor peerEnd(ends[1]);
    FastCgiConnection connection(std::move(agentEnd), ConnectionLimits());
    std::size_t sent = 0;
    bool givenUp = false;
    // The peer sends what the socket accepts without blocking. The connection then works through
    // all buffered input, and both repeat until the connection gives up or everything is sent.
    while (!givenUp && sent < asked.size()) {
        const ssize_t count = send(peerEnd.get(), asked.data() + sent, asked.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) sent += static_cast<std::size_t>(count);
        try {
            // The empty body is meant: readRequest is repeated only while it is not done and input
            // remains in the buffer.
            while (connection.readRequest() == FastCgiConnection::Next::NotYet && connection.hasBufferedInput()) {
            }
        } catch (const ClientGone& gone) {
            EXPECT_EQ(gone.what(), RequestError::kPrefix +
                                       "The client does not read the answers to its records; connection closed"s);
            givenUp = true;
        }
    }
    // Sending all 4 MiB without a throw would mean answers were dropped or that the connection
    // waited for the peer to read.
    EXPECT_TRUE(givenUp);
}

TEST(FastCgiConnection, AfterTheStopABodyEndsAtTheStopDeadlineWithAnAnswerableError) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    FileDescriptor stopRead(ends[0]);
    FileDescriptor stopWrite(ends[1]);
    // The pipe's read end is what signals the stop, and 1 s is the grace after it, as the expected
    // text shows.
    StopDeadline stop(stopRead.get(), 1);
    ConnectionLimits limits;
    // A client timeout of 0 leaves the stop deadline as the only limit that can end the body read.
    limits.clientTimeout = 0;
    limits.stop = &stop;
    // The first stdin record, "part", is complete. The next announces 20 bytes but brings only
    // "half", so the body can never finish.
    Peer peer(requestStream({{"CONTENT_LENGTH", "100"}}, "part", 1, false, false) +
                  fastcgi::encodeHeader(fastcgi::kStdin, 1, 20) + "half",
              limits);
    ASSERT_EQ(peer.readWhole(), FastCgiConnection::Next::Request);
    char buffer[100];
    ASSERT_EQ(peer.connection().readStdin(buffer, sizeof buffer), 4u);
    // One byte written to the pipe starts the stop and its 1 s deadline.
    ASSERT_EQ(write(stopWrite.get(), "x", 1), 1);
    try {
        peer.connection().readStdin(buffer, sizeof buffer);
        ADD_FAILURE() << "the body outlived the stop";
    } catch (const ClientGone&) {
        ADD_FAILURE() << "taken for a client that is gone";
    } catch (const RequestError& error) {
        // A RequestError with status 503 means the agent can still answer the client; ClientGone
        // would mean the connection had to be dropped.
        EXPECT_EQ(error.httpStatus(), 503);
        // 8 bytes of body is "part" plus "half", the second counted although its record is
        // incomplete.
        EXPECT_EQ(error.what(), RequestError::kPrefix + "The agent is stopping and the request was not complete 1 s "
                                                       "after the stop (8 bytes of body received)"s);
    }
    // The deadline is the process's: another connection's body, read after
    // it has passed, ends at once with the same error instead of a deadline
    // of its own.
    Peer second(requestStream({{"CONTENT_LENGTH", "100"}}, "more", 1, false, false), limits);
    ASSERT_EQ(second.readWhole(), FastCgiConnection::Next::Request);
    // The first 4 bytes still come from the buffer; only the read that would have to wait throws.
    ASSERT_EQ(second.connection().readStdin(buffer, sizeof buffer), 4u);
    EXPECT_THROW(second.connection().readStdin(buffer, sizeof buffer), RequestError);
    // Still able to answer.
    peer.connection().writeStdout("text", 4);
    peer.connection().endRequest();
    // The stop ended the body, not the connection, so the error answer written after it goes out
    // and the connection is not broken.
    EXPECT_FALSE(peer.connection().broken());
    EXPECT_EQ(peer.stdoutText(), "text");
}

}  // namespace
