// The responder side of the FastCGI protocol over one connection: records of
// an 8-byte header, content and padding; one request at a time (no
// multiplexing), and several in turn when the web server keeps the
// connection.
//
// Every wait for the peer is a poll on the connection (and on the stop pipe)
// with a deadline, so that a client that stalls never holds a serving
// process longer than the client timeout, and a body still arriving after a
// stop ends with the stop timeout.
//
// The codec (fastcgi::) is pure and owns nothing; FastCgiConnection owns its
// socket and closes it when it goes.
//
// Throws: ProtocolError for bytes that break the protocol (the connection
// must be closed); ClientGone when the client stalled past its timeout,
// hung up or aborted its request (nobody is left to answer); RequestError
// with status 503 for a request whose reads outlive the stop timeout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/uio.h>
#include <utility>
#include <vector>

#include "runtime/errors.h"
#include "runtime/fd.h"

class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The client is gone or stalled: its connection is closed without an answer.
class ClientGone : public RequestError {
public:
    explicit ClientGone(const std::string& message) : RequestError(message, 408) {}
};

namespace fastcgi {

enum RecordType : unsigned {
    kBeginRequest = 1,
    kAbortRequest = 2,
    kEndRequest = 3,
    kParams = 4,
    kStdin = 5,
    kStdout = 6,
    kStderr = 7,
    kData = 8,
    kGetValues = 9,
    kGetValuesResult = 10,
    kUnknownType = 11,
};

enum ProtocolStatus : unsigned {
    kRequestComplete = 0,
    kCantMpxConn = 1,
    kOverloaded = 2,
    kUnknownRole = 3,
};

constexpr unsigned kVersion = 1;
constexpr unsigned kResponder = 1;
constexpr unsigned kKeepConn = 1;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kMaxContent = 65535;
constexpr std::size_t kMaxRecord = kHeaderSize + kMaxContent + 255;
// Idle kept connections one serving process holds; FCGI_MAX_CONNS says so.
constexpr unsigned kMaxConns = 16;

struct Header {
    unsigned version = 0;
    unsigned type = 0;
    unsigned requestId = 0;
    std::size_t contentLength = 0;
    std::size_t paddingLength = 0;
};

// bytes holds kHeaderSize bytes.
Header decodeHeader(const char* bytes);
std::string encodeHeader(unsigned type, unsigned requestId, std::size_t contentLength);
// content holds at most kMaxContent bytes.
std::string encodeRecord(unsigned type, unsigned requestId, const std::string& content);
std::string encodeEndRequest(unsigned requestId, unsigned protocolStatus);

using Pairs = std::vector<std::pair<std::string, std::string>>;
// A length below 128 takes one byte, any other four (top bit set).
std::string encodePairs(const Pairs& pairs);
// The name-value pairs of a whole FCGI_PARAMS (or FCGI_GET_VALUES) stream;
// ProtocolError when a length or a pair is cut short or runs past the end.
Pairs decodePairs(const std::string& stream);
// The content of FCGI_GET_VALUES_RESULT for the content of FCGI_GET_VALUES:
// the values this responder knows among those asked for. ProtocolError for
// malformed content.
std::string answerGetValues(const std::string& content);

// A complete record inside a RecordReader's buffer.
struct Record {
    Header header;
    const char* content = nullptr;
};

// Cuts a byte stream into records, whatever pieces it arrives in. Bytes go
// straight into its buffer (room/received), so a body is copied once more,
// into the reader's caller, and never held beyond one record.
class RecordReader {
public:
    RecordReader();

    // Where the next bytes go: at least one byte of room once every complete
    // record has been taken. Invalidates the content of the record last taken.
    char* room();
    std::size_t roomSize() const;
    void received(std::size_t count);
    // Copies data in through room/received; std::length_error when it does
    // not fit because complete records wait to be taken.
    void feed(const char* data, std::size_t size);

    // Takes the next complete record; false while it is incomplete.
    // ProtocolError for a version other than 1.
    bool next(Record& record);
    // Bytes not yet taken are waiting: a whole record or a part of one.
    bool holdsBytes() const { return end_ > begin_; }
    // A complete record is waiting to be taken.
    bool holdsRecord() const;

private:
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace fastcgi

// How long a connection may keep the agent waiting.
struct ConnectionLimits {
    // Seconds without progress in a read or a write; 0: no limit.
    unsigned clientTimeout = 60;
    // Readable once the agent is stopping; -1: never.
    int stopFd = -1;
    // Seconds a request's reads may go on after the stop.
    unsigned stopTimeout = 30;
};

class FastCgiConnection {
public:
    // The total size of one request's variables; a larger set is read and
    // dropped, and the request refused.
    static constexpr std::size_t kMaxVariablesSize = 1024 * 1024;

    // socket is a connected stream socket, non-blocking.
    FastCgiConnection(FileDescriptor socket, const ConnectionLimits& limits);
    FastCgiConnection(const FastCgiConnection&) = delete;
    FastCgiConnection& operator=(const FastCgiConnection&) = delete;

    int fd() const { return socket_.get(); }

    enum class Next {
        Request,  // a request's variables are complete
        Closed,   // the connection ended before a request began: close it
        NotYet,   // a kept connection has nothing more for now: poll it again
    };
    // Reads up to the end of the next request's variables, answering
    // management records and refusing other roles and multiplexing on the
    // way. Closed: the peer closed the connection, a refused role without
    // FCGI_KEEP_CONN, or a kept connection idle past the client timeout or at
    // a stop. NotYet only for a kept connection, once it has skipped what was
    // left of its last request and nothing of the next one has arrived.
    Next readRequest();
    // The variables of the current request. A name sent twice keeps its
    // first value: the web server's own variables come before any that a
    // client could add.
    const std::map<std::string, std::string>& variables() const { return variables_; }
    // The request's variables passed kMaxVariablesSize and were dropped.
    bool variablesTooLarge() const { return variablesTooLarge_; }
    bool keepConnection() const { return keep_; }
    // A request has begun: an answer can still reach its client.
    bool requestBegun() const { return phase_ != Phase::Idle; }
    // A record that poll on fd() will not report is waiting in the buffer.
    bool hasBufferedInput() const { return reader_.holdsRecord(); }

    // Up to size bytes of the current request's FCGI_STDIN; 0 only at the end
    // of the stream (its empty record). ClientGone when the client stalls,
    // hangs up or aborts; RequestError 503 when the body is not complete by
    // the stop timeout.
    std::size_t readStdin(char* buffer, std::size_t size);

    // FCGI_STDOUT of the current request, buffered up to 64 KiB. A client
    // that is gone or does not read within the client timeout makes the
    // connection broken (logged for a stall); what follows is dropped.
    void writeStdout(const char* data, std::size_t size);
    // Flushes, ends the stream and sends FCGI_END_REQUEST (complete, status 0).
    void endRequest();
    // Before closing a connection after its answer: the web server may still
    // be sending a body that was not read, and closing under it would fail
    // its writes before it has read the answer. Shuts the sending side down
    // and drops what comes until the web server closes, a pause of 2 s, or
    // the stop.
    void drainBeforeClose();
    // Nothing more can be sent: the connection must be closed.
    bool broken() const { return broken_; }
    // Gives the connection up: nothing more is sent.
    void abandon() { broken_ = true; }

private:
    enum class Phase { Idle, Variables, Body };

    bool nextRequestRecord(fastcgi::Record& record);
    bool handleOtherRecord(const fastcgi::Record& record);
    void handleManagementRecord(const fastcgi::Record& record);
    void beginRequest(const fastcgi::Record& record, bool& refused);
    enum class Fill { Data, End, Nothing };
    // Receives more bytes, waiting within the deadlines when wait is set.
    Fill fill(bool wait);
    bool waitUntilReadable(long long progressDeadline, bool keptAndIdle);
    [[noreturn]] void throwStalled() const;
    [[noreturn]] void throwStopped() const;
    void flush();
    void sendRecords(unsigned type, const char* data, std::size_t size);
    void sendAll(iovec* parts, int count);
    bool waitUntilWritable();
    void noteStop(short revents);

    FileDescriptor socket_;
    ConnectionLimits limits_;
    fastcgi::RecordReader reader_;
    Phase phase_ = Phase::Idle;
    bool served_ = false;
    unsigned requestId_ = 0;
    bool keep_ = false;
    std::string variablesStream_;
    std::size_t variablesBytes_ = 0;
    bool variablesTooLarge_ = false;
    std::map<std::string, std::string> variables_;
    const char* stdinData_ = nullptr;
    std::size_t stdinLeft_ = 0;
    bool stdinEnded_ = false;
    unsigned long long bodyReceived_ = 0;
    std::string out_;
    bool broken_ = false;
    bool stopSeen_ = false;
    long long stopSeenAtMs_ = 0;
};
