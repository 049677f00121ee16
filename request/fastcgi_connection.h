// The responder side of the FastCGI protocol over one connection: one
// request at a time (no multiplexing), and several in turn when the web
// server keeps the connection.
//
// Two stages. Until a request's variables are complete the connection only
// reads what has arrived and never waits: the serving process watches all
// such connections in one poll loop, so that a client that trickles its
// bytes costs a descriptor and a buffer, not the process. Answers sent in
// that stage (management records, refused roles) never wait either: a peer
// that does not read them is given up. Once handed to the request handler,
// the body is read and the answer written with waits bounded by the client
// timeout and by the process's one stop deadline.
//
// Throws: ProtocolError for bytes that break the protocol (the connection
// must be closed); ClientGone when the client stalled past its timeout,
// hung up, aborted its request or does not read (nobody is left to answer);
// RequestError with status 503 for a body that outlives the stop timeout.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <map>
#include <string>

#include "request/connection_deadline.h"
#include "request/fastcgi_codec.h"
#include "runtime/errors.h"
#include "runtime/fd.h"

// The client is gone or stalled: its connection is closed without an answer.
class ClientGone : public RequestError {
public:
    explicit ClientGone(const std::string& message) : RequestError(message, 408) {}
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
        Closed,   // the peer closed before a request began, or a refused role without FCGI_KEEP_CONN
        NotYet,   // nothing complete yet: poll fd() (or look at hasBufferedInput) and call again
    };
    // Reads what has arrived, without waiting, up to the end of the next
    // request's variables, answering management records and refusing other
    // roles and multiplexing on the way; what is left of a request that has
    // ended (a body that was not read) is skipped. A few reads at most per
    // call, so that one fast peer does not starve the others; untilDrained
    // reads on until nothing more has arrived (within a larger bound), for a
    // last look before the connection is judged.
    Next readRequest(bool untilDrained = false);
    // The variables of the current request. A name sent twice keeps its
    // first value: the web server's own variables come before any that a
    // client could add.
    const std::map<std::string, std::string>& variables() const { return variables_; }
    // The request's variables passed kMaxVariablesSize and were dropped.
    bool variablesTooLarge() const { return variablesTooLarge_; }
    bool keepConnection() const { return keep_; }
    // A request has begun: an answer can still reach its client.
    bool requestBegun() const { return phase_ != Phase::Idle; }
    // A request has begun, or bytes that may be one wait in the buffer: the
    // connection is not idle.
    bool carriesRequest() const { return phase_ != Phase::Idle || reader_.holdsBytes(); }
    // A record that poll on fd() will not report is waiting in the buffer.
    bool hasBufferedInput() const { return reader_.holdsRecord(); }
    // One request has been answered on this connection.
    bool served() const { return served_; }

    // Why a connection whose variables are not complete is given up after
    // seconds, counting the bytes of records that are still arriving.
    std::string notCompleteText(unsigned seconds) const;
    // The same when the stop deadline has passed.
    std::string stoppedText() const;

    // Up to size bytes of the current request's FCGI_STDIN; 0 only at the end
    // of the stream (its empty record). ClientGone when the client stalls,
    // hangs up or aborts; RequestError 503 when the body is not complete by
    // the stop deadline.
    std::size_t readStdin(char* buffer, std::size_t size);
    // The whole body has been read (its empty record came).
    bool bodyEnded() const { return stdinEnded_; }

    // FCGI_STDOUT of the current request, buffered up to 64 KiB. A client
    // that is gone or does not read within the client timeout makes the
    // connection broken (logged for a stall); what follows is dropped.
    void writeStdout(const char* data, std::size_t size);
    // A refusal to a client whose request was never handed over: what is
    // sent from now on never waits for the client.
    void sendWithoutWaiting();
    // Sends what is buffered; false once the connection is broken.
    bool flushAnswer();
    // The HTTP status the answer's header gives: its "Status: " line, else 200.
    int answerStatus() const;
    // Flushes, ends the stream and sends FCGI_END_REQUEST (complete, status 0);
    // the connection is then ready for its next request.
    void endRequest();
    // After an answer, on a connection that is kept: the rest of the ended
    // request that has already arrived (the end of a body the action did not
    // read) is dropped, so that the connection waits idle and is seen so
    // before the loop reads it again. Reads only what is there, a few reads
    // at most; false when the client has closed the connection.
    bool dropEndedRequestTail();
    // Before closing a connection after its answer: the web server may still
    // be sending a body that was not read, and closing under it would fail
    // its writes before it has read the answer. Shuts the sending side down
    // and drops what comes, by mode, until the web server closes or the stop.
    enum class Drain {
        Patient,  // until a pause of 2 s
        Bounded,  // a refused request: kRefusedDrain bytes or 1 s in all
        Arrived,  // a request refused before it was trusted: what has arrived, no wait
    };
    void drainBeforeClose(Drain mode);
    static constexpr std::size_t kRefusedDrain = 64 * 1024;
    // Nothing more can be sent: the connection must be closed.
    bool broken() const { return broken_; }
    // The answer of the request handed over did not reach its client whole:
    // a send failed (the client hung up or reset the connection) or the
    // client did not read it in time. Why, for the request's ERROR line; ""
    // while the answer goes out whole. Kept until the next request begins.
    const std::string& answerLostReason() const { return answerLost_; }
    // Gives the connection up: nothing more is sent.
    void abandon() { broken_ = true; }

private:
    enum class Phase { Idle, Variables, Body };
    enum class Fill { Data, End, Nothing };

    void resetRequest();
    bool takeRecord(fastcgi::Record& record);
    bool handleOtherRecord(const fastcgi::Record& record);
    bool beginRequest(const fastcgi::Record& record);
    bool takeVariables(const fastcgi::Record& record);
    bool nextBodyRecord(fastcgi::Record& record);
    Fill receive();
    void waitUntilReadable();
    [[noreturn]] void throwStalled() const;
    [[noreturn]] void throwStopped() const;
    std::size_t bytesOfPhase() const;
    void flush();
    void sendRecords(unsigned type, const char* data, std::size_t size);
    void sendNow(const std::string& bytes);
    void sendAll(iovec* parts, int count);
    bool waitUntilWritable();
    void noteAnswerLost(const std::string& why);

    FileDescriptor socket_;
    ConnectionLimits limits_;
    fastcgi::RecordReader reader_;
    Phase phase_ = Phase::Idle;
    // Handed to the request handler: sends may wait for the client.
    bool handedOver_ = false;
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
    // The first bytes of the answer, for its status.
    std::string answerHead_;
    bool broken_ = false;
    std::string answerLost_;
};
