// The responder side of the FastCGI protocol over one connection: one
// request at a time (no multiplexing), and several in turn when the web
// server keeps the connection.
//
// A connection lives in two places. The intake reads it, without ever
// waiting, until its request's variables are complete and carry the
// front-end key: a client that trickles its bytes or never sends its key
// costs a descriptor and a bounded buffer, not a serving process. Answers sent
// there (management records, refused roles) are gathered and sent once a
// turn without waiting: a peer that does not read them is given up. A
// serving process then takes the keyed request over (passed with what was
// read of it, see PassedRequest) and reads its body and writes its answer with
// waits bounded by the client timeout and by the process's one stop deadline.
//
// Its state says where it stands; every change of state goes through one
// function, which refuses a change that cannot happen:
//
//   Fresh --bytes--> Reading --variables and key--> Keyed --handler--> Serving
//   Serving --answered--> Kept (the web server keeps it) --bytes--> Reading
//   Serving --answered--> Draining (closing: what still comes is dropped)
//   any --send failed, client gone--> Broken
//
// Throws: ProtocolError for bytes that break the protocol (the connection
// must be closed); ClientGone when the client stalled past its timeout,
// hung up, aborted its request or does not read (nobody is left to answer);
// RequestError with status 503 for a body that outlives the stop timeout.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <map>
#include <optional>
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

// What a serving process needs of a request the intake has read: its
// FastCGI id, whether the web server keeps the connection, its variables
// (encoded as FastCGI pairs) and the bytes read beyond them (the start of
// the body, not yet cut into records).
struct PassedRequest {
    unsigned requestId = 0;
    bool keep = false;
    std::string variables;
    std::string buffered;
};

class FastCgiConnection {
public:
    // The total size of one request's variables; a larger set is read and
    // dropped, and the request refused.
    static constexpr std::size_t kMaxVariablesSize = 1024 * 1024;
    // The variables a connection may send before its front-end key has come:
    // one record's worth, which is how a web server sends them.
    static constexpr std::size_t kMaxUnkeyedVariables = fastcgi::kMaxContent;

    enum class State { Fresh, Reading, Keyed, Serving, Kept, Draining, Broken };

    // socket is a connected stream socket, non-blocking. keyVariable names
    // the variable that must be proven (trust()) before more than
    // kMaxUnkeyedVariables bytes of variables are held; nullptr: none.
    FastCgiConnection(FileDescriptor socket, const ConnectionLimits& limits, const char* keyVariable = nullptr);
    // A keyed request passed from the intake, ready for the handler.
    FastCgiConnection(FileDescriptor socket, const ConnectionLimits& limits, const PassedRequest& passed);
    // A kept connection given back, with the bytes read beyond its last
    // request.
    FastCgiConnection(FileDescriptor socket, const ConnectionLimits& limits, const char* keyVariable,
                      const std::string& buffered);
    FastCgiConnection(const FastCgiConnection&) = delete;
    FastCgiConnection& operator=(const FastCgiConnection&) = delete;

    int fd() const { return socket_.get(); }
    State state() const { return state_; }
    static const char* stateName(State state);

    enum class Next {
        Request,  // Keyed: the request's variables are complete and trusted
        KeyDue,   // the variables hold the key, have reached their unkeyed bound or ended: trust() or refuse
        Closed,   // the peer closed before a request began, or a refused role without FCGI_KEEP_CONN
        NotYet,   // nothing complete yet: poll fd() (or look at hasBufferedInput) and call again
    };
    // Reads what has arrived, without waiting, up to the end of the next
    // request's variables, answering management records and refusing other
    // roles and multiplexing on the way; what is left of a request that has
    // ended (a body that was not read) is skipped. A bounded amount per call
    // (bytes and records), so that one fast peer does not starve the others;
    // untilDrained reads on until nothing more has arrived (within a larger
    // bound), for a last look before the connection is judged. The answers
    // it gathered leave at the end of the call.
    Next readRequest(bool untilDrained = false);
    // After KeyDue: the key variable's first value, if it came.
    std::optional<std::string> sentKey() const;
    // After KeyDue: the key is good; the variables may grow to
    // kMaxVariablesSize.
    void trust();
    bool trusted() const { return trusted_; }
    // Bytes this connection holds in the intake: its variables and what
    // waits in its buffer.
    std::size_t heldBytes() const;

    // The variables of the current request. A name sent twice keeps its
    // first value: the web server's own variables come before any that a
    // client could add.
    const std::map<std::string, std::string>& variables() const { return variables_; }
    // The request's variables passed kMaxVariablesSize and were dropped.
    bool variablesTooLarge() const { return variablesTooLarge_; }
    bool keepConnection() const { return keep_; }
    // A request has begun: an answer can still reach its client.
    bool requestBegun() const;
    // A request has begun, or bytes that may be one wait in the buffer: the
    // connection is not idle.
    bool carriesRequest() const;
    // A record that poll on fd() will not report is waiting in the buffer.
    bool hasBufferedInput() const { return reader_.holdsRecord(); }
    // Requests answered on this connection.
    unsigned served() const { return served_; }

    // Why a connection whose variables are not complete is given up after
    // seconds, counting the bytes of records that are still arriving.
    std::string notCompleteText(unsigned seconds) const;
    // The same when the stop deadline has passed.
    std::string stoppedText() const;

    // What a serving process needs to go on with a Keyed request; the
    // connection keeps it all.
    PassedRequest passOn() const;
    // The bytes read beyond the last request, for a Kept connection given
    // back to the intake.
    std::string takeBuffered() { return reader_.takeHeld(); }

    // Keyed -> Serving: the handler has the request; sends may wait for the
    // client from now on.
    void beginServing();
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
    // Flushes, ends the stream and sends FCGI_END_REQUEST (complete, status
    // 0). The connection is then Kept when its web server keeps it and the
    // answer left whole, Draining otherwise (Broken when it could not be sent).
    void endRequest();
    // On a Kept connection: the rest of the ended request that has already
    // arrived (the end of a body the action did not read) is dropped, so
    // that the connection waits idle and is seen so before the intake reads
    // it again. Reads only what is there, a few reads at most; false when the
    // client has closed the connection (it is then Broken).
    bool dropEndedRequestTail();
    // Before closing a connection after its answer: the web server may still
    // be sending a body that was not read, and closing under it would fail
    // its writes before it has read the answer. Shuts the sending side down
    // (Draining) and drops what has arrived, without waiting; false when
    // nothing more can come (the client closed, or the connection is
    // broken). The intake drops the rest with dropArrived, within
    // kDrainBytes and kDrainMs.
    static constexpr std::size_t kDrainBytes = 64 * 1024;
    static constexpr long long kDrainMs = 1000;
    bool startDrain();
    // Nothing more can be sent: the connection must be closed.
    bool broken() const { return state_ == State::Broken; }
    // The answer of the request being served did not reach its client
    // whole: a send failed (the client hung up or reset the connection) or
    // the client did not read it in time. Why, for the request's ERROR line;
    // "" while the answer goes out whole. Kept until the next request begins.
    const std::string& answerLostReason() const { return answerLost_; }
    // Gives the connection up: nothing more is sent.
    void abandon() { moveTo(State::Broken); }

private:
    enum class Fill { Data, End, Nothing };

    void moveTo(State next);
    void resetRequest();
    bool takeRecord(fastcgi::Record& record, unsigned& records);
    bool handleOtherRecord(const fastcgi::Record& record);
    bool beginRequest(const fastcgi::Record& record);
    bool takeVariables(const fastcgi::Record& record);
    void appendVariables(const char* content, std::size_t size);
    bool keyDue() const;
    bool nextBodyRecord(fastcgi::Record& record);
    Fill receive(std::size_t most);
    void waitUntilReadable();
    [[noreturn]] void throwStalled() const;
    [[noreturn]] void throwStopped() const;
    std::size_t bytesOfRequest() const;
    void gatherAnswer(const std::string& bytes);
    void sendGathered();
    void flush();
    void sendRecords(unsigned type, const char* data, std::size_t size);
    void sendAll(iovec* parts, int count);
    bool waitUntilWritable();
    void noteAnswerLost(const std::string& why);

    FileDescriptor socket_;
    ConnectionLimits limits_;
    const char* keyVariable_;
    fastcgi::RecordReader reader_;
    State state_ = State::Fresh;
    // Sends may wait for the client (Serving) or not (a refusal in the
    // intake, sendWithoutWaiting).
    bool sendsWait_ = false;
    bool trusted_;
    unsigned served_ = 0;
    unsigned requestId_ = 0;
    bool keep_ = false;
    // Variables not yet cut into pairs: a pair cut short by its record.
    std::string variablesTail_;
    std::size_t variablesBytes_ = 0;
    bool variablesEnded_ = false;
    bool variablesTooLarge_ = false;
    std::map<std::string, std::string> variables_;
    const char* stdinData_ = nullptr;
    std::size_t stdinLeft_ = 0;
    bool stdinEnded_ = false;
    unsigned long long bodyReceived_ = 0;
    std::string out_;
    // Answers to records read in the intake, sent once a turn.
    std::string gathered_;
    // The first bytes of the answer, for its status.
    std::string answerHead_;
    std::string answerLost_;
};

// Drops what has arrived on a connection whose sending side is shut down;
// dropped counts the bytes. False once the peer has closed, the connection
// failed or dropped has reached FastCgiConnection::kDrainBytes.
bool dropArrived(int fd, std::size_t& dropped);
