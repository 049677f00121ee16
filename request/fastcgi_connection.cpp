#include "request/fastcgi_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "request/fastcgi_management.h"
#include "runtime/log.h"

namespace {

using fastcgi::Record;

constexpr std::size_t kOutputBuffer = 64 * 1024;
// Reads per call of readRequest: enough for a web server's whole request in
// one turn, few enough that a peer sending without pause shares the process.
constexpr unsigned kReadsPerTurn = 8;
// The last look before judging a connection: what arrived is read, but a
// peer that keeps sending does not keep the process.
constexpr unsigned kReadsWhenDrained = 64;
// Before its key a connection is read in small pieces: a turn of the loop
// gives it at most kReadsPerTurn of them.
constexpr std::size_t kUntrustedReadSize = 8 * 1024;
// Records taken per call of readRequest, management records included: a
// peer that sends them in a loop gets a share of the loop, not all of it.
constexpr unsigned kRecordsPerTurn = 64;
// Answers to records in the intake that the peer has not read; beyond, it is
// given up.
constexpr std::size_t kMostGathered = 16 * 1024;
// Enough of the answer's start to hold its "Status: NNN".
constexpr std::size_t kAnswerHeadSize = 16;

}  // namespace

FastCgiConnection::FastCgiConnection(FileDescriptor socket, const ConnectionLimits& limits, const char* keyVariable)
    : socket_(std::move(socket)), limits_(limits), keyVariable_(keyVariable), trusted_(keyVariable == nullptr) {}

FastCgiConnection::FastCgiConnection(FileDescriptor socket, const ConnectionLimits& limits,
                                     const PassedRequest& passed)
    : socket_(std::move(socket)), limits_(limits), keyVariable_(nullptr), trusted_(true) {
    requestId_ = passed.requestId;
    keep_ = passed.keep;
    for (auto& pair : fastcgi::decodePairs(passed.variables)) {
        variables_.emplace(std::move(pair.first), std::move(pair.second));
    }
    variablesEnded_ = true;
    reader_.feed(passed.buffered.data(), passed.buffered.size());
    state_ = State::Keyed;
}

FastCgiConnection::FastCgiConnection(FileDescriptor socket, const ConnectionLimits& limits, const char* keyVariable,
                                     const std::string& buffered)
    : socket_(std::move(socket)), limits_(limits), keyVariable_(keyVariable), trusted_(keyVariable == nullptr) {
    served_ = 1;
    state_ = State::Kept;
    reader_.feed(buffered.data(), buffered.size());
    if (reader_.holdsBytes()) moveTo(State::Reading);
}

const char* FastCgiConnection::stateName(State state) {
    switch (state) {
        case State::Fresh:
            return "fresh";
        case State::Reading:
            return "reading";
        case State::Keyed:
            return "keyed";
        case State::Serving:
            return "serving";
        case State::Kept:
            return "kept";
        case State::Draining:
            return "draining";
        case State::Broken:
            return "broken";
    }
    return "unknown";
}

// Every change of state passes here. A change the diagram does not have is
// a fault of the agent's own, never of the client: it is thrown as a
// logic_error, which ends the request and keeps the process.
void FastCgiConnection::moveTo(State next) {
    if (next == state_) return;
    bool allowed = false;
    switch (next) {
        case State::Reading:
            allowed = state_ == State::Fresh || state_ == State::Kept;
            break;
        case State::Keyed:
            allowed = state_ == State::Reading;
            break;
        case State::Serving:
            allowed = state_ == State::Keyed;
            break;
        case State::Kept:
            allowed = state_ == State::Serving || state_ == State::Keyed;
            break;
        case State::Draining:
            allowed = state_ == State::Serving || state_ == State::Keyed || state_ == State::Kept ||
                      state_ == State::Reading;
            break;
        case State::Broken:
            allowed = true;
            break;
        case State::Fresh:
            break;
    }
    if (!allowed) {
        throw std::logic_error(formatString("FastCGI connection cannot go from %s to %s", stateName(state_),
                                            stateName(next)));
    }
    // Bytes after an answer belong to no request until the next one begins:
    // the tail of the ended one is skipped.
    if (next == State::Reading) requestId_ = 0;
    state_ = next;
    sendsWait_ = next == State::Serving;
}

void FastCgiConnection::resetRequest() {
    trusted_ = keyVariable_ == nullptr;
    requestId_ = 0;
    keep_ = false;
    variablesTail_.clear();
    variablesBytes_ = 0;
    variablesEnded_ = false;
    variablesTooLarge_ = false;
    variables_.clear();
    stdinData_ = nullptr;
    stdinLeft_ = 0;
    stdinEnded_ = false;
    bodyReceived_ = 0;
    out_.clear();
    answerHead_.clear();
    answerLost_.clear();
}

bool FastCgiConnection::requestBegun() const {
    return (state_ == State::Reading && requestId_ != 0) || state_ == State::Keyed || state_ == State::Serving;
}

bool FastCgiConnection::carriesRequest() const {
    return state_ == State::Reading || requestBegun() || reader_.holdsBytes();
}

std::size_t FastCgiConnection::heldBytes() const {
    return variablesBytes_ + variablesTail_.size() + reader_.heldBytes();
}

bool FastCgiConnection::keyDue() const {
    if (trusted_ || state_ != State::Reading || requestId_ == 0) return false;
    if (variablesEnded_ || variablesBytes_ > kMaxUnkeyedVariables) return true;
    return keyVariable_ != nullptr && variables_.count(keyVariable_) != 0;
}

std::optional<std::string> FastCgiConnection::sentKey() const {
    if (keyVariable_ == nullptr) return std::nullopt;
    const auto found = variables_.find(keyVariable_);
    if (found == variables_.end()) return std::nullopt;
    return found->second;
}

void FastCgiConnection::trust() { trusted_ = true; }

FastCgiConnection::Next FastCgiConnection::readRequest(bool untilDrained) {
    // The key was proven after the variables had ended.
    if (state_ == State::Reading && variablesEnded_ && trusted_) {
        moveTo(State::Keyed);
        return Next::Request;
    }
    const unsigned reads = untilDrained ? kReadsWhenDrained : kReadsPerTurn;
    const std::size_t readSize = untilDrained || trusted_ ? SIZE_MAX : kUntrustedReadSize;
    Next next = Next::NotYet;
    unsigned records = 0;
    for (unsigned read = 0; next == Next::NotYet;) {
        if (!untilDrained && records == kRecordsPerTurn) break;
        fastcgi::Record record;
        if (!takeRecord(record, records)) {
            if (read == reads) break;
            ++read;
            const Fill fill = receive(readSize);
            if (fill == Fill::Data) continue;
            if (fill == Fill::Nothing) break;
            if (!requestBegun() && (served_ > 0 || !reader_.holdsBytes())) {
                next = Next::Closed;
                break;
            }
            throw ClientGone(
                formatString("Client closed the connection while sending request %u (%zu bytes of variables received)",
                             requestId_, bytesOfRequest()));
        }
        ++records;
        if (!requestBegun()) {
            // What else arrives now belongs to a request that has ended, such
            // as the rest of a body that was not read: skipped.
            if (record.header.type != fastcgi::kBeginRequest) continue;
            if (!beginRequest(record) && !keep_) next = Next::Closed;
            continue;
        }
        if (takeVariables(record)) {
            next = Next::Request;
        } else if (keyDue()) {
            next = Next::KeyDue;
        }
    }
    sendGathered();
    return next;
}

// The next record of the current request (or, while idle, any record);
// records of the connection itself and of other requests are dealt with on
// the way, and counted in records. False while none is complete.
bool FastCgiConnection::takeRecord(Record& record, unsigned& records) {
    while (reader_.next(record)) {
        if (!handleOtherRecord(record)) return true;
        ++records;
        if (records >= kRecordsPerTurn) return false;
    }
    return false;
}

// False for a refused role, which is answered here.
bool FastCgiConnection::beginRequest(const Record& record) {
    if (record.header.contentLength < 8) throw ProtocolError("FCGI_BEGIN_REQUEST record cut short");
    moveTo(State::Reading);
    resetRequest();
    const unsigned role =
        (static_cast<unsigned char>(record.content[0]) << 8) | static_cast<unsigned char>(record.content[1]);
    keep_ = (static_cast<unsigned char>(record.content[2]) & fastcgi::kKeepConn) != 0;
    if (role != fastcgi::kResponder) {
        gatherAnswer(fastcgi::encodeEndRequest(record.header.requestId, fastcgi::kUnknownRole));
        return false;
    }
    requestId_ = record.header.requestId;
    return true;
}

// Cuts what has come into pairs as it comes, so that the key is seen as soon
// as it has arrived. emplace keeps the first value of a name sent twice.
void FastCgiConnection::appendVariables(const char* content, std::size_t size) {
    variablesTail_.append(content, size);
    fastcgi::Pairs pairs;
    const std::size_t taken = fastcgi::decodeCompletePairs(variablesTail_.data(), variablesTail_.size(), pairs);
    variablesTail_.erase(0, taken);
    for (auto& pair : pairs) variables_.emplace(std::move(pair.first), std::move(pair.second));
}

// True once the variables are complete and trusted.
bool FastCgiConnection::takeVariables(const Record& record) {
    const fastcgi::Header& header = record.header;
    switch (header.type) {
        case fastcgi::kParams:
            if (header.contentLength == 0) {
                if (!variablesTooLarge_ && !variablesTail_.empty()) {
                    throw ProtocolError("A request variable runs past the end of its stream");
                }
                std::string().swap(variablesTail_);
                variablesEnded_ = true;
                if (!trusted_) return false;
                moveTo(State::Keyed);
                return true;
            }
            variablesBytes_ += header.contentLength;
            if (variablesBytes_ > kMaxVariablesSize) {
                variablesTooLarge_ = true;
                std::string().swap(variablesTail_);
                variables_.clear();
            } else {
                appendVariables(record.content, header.contentLength);
            }
            return false;
        case fastcgi::kStdin:
            throw ProtocolError(formatString("Body of request %u before the end of its variables", requestId_));
        case fastcgi::kAbortRequest:
            throw ClientGone(formatString("The web server aborted request %u while sending its variables", requestId_));
        default:
            return false;
    }
}

// Records of the connection itself and of other requests are dealt with
// here; true when the record was one of them.
bool FastCgiConnection::handleOtherRecord(const Record& record) {
    const fastcgi::Header& header = record.header;
    if (header.requestId == 0) {
        gatherAnswer(fastcgi::answerManagementRecord(header.type, std::string(record.content, header.contentLength)));
        return true;
    }
    if (header.type == fastcgi::kBeginRequest && requestBegun()) {
        if (header.requestId == requestId_) {
            throw ProtocolError(formatString("Request %u begun twice", requestId_));
        }
        gatherAnswer(fastcgi::encodeEndRequest(header.requestId, fastcgi::kCantMpxConn));
        return true;
    }
    if (header.type == fastcgi::kBeginRequest) return false;
    return requestBegun() && header.requestId != requestId_;
}

// Answers to records in the intake wait for the end of the turn, and leave
// in one send: a peer that asks in a loop costs one send a turn, and one
// that does not read them is given up once they pile up.
void FastCgiConnection::gatherAnswer(const std::string& bytes) {
    gathered_ += bytes;
    if (sendsWait_) sendGathered();
}

void FastCgiConnection::sendGathered() {
    if (gathered_.empty()) return;
    for (;;) {
        const ssize_t sent = ::send(socket_.get(), gathered_.data(), gathered_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            gathered_.erase(0, static_cast<std::size_t>(sent));
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        moveTo(State::Broken);
        throw ClientGone("The client does not read the answers to its records; connection closed");
    }
    if (gathered_.size() > kMostGathered) {
        moveTo(State::Broken);
        throw ClientGone("The client does not read the answers to its records; connection closed");
    }
}

std::size_t FastCgiConnection::bytesOfRequest() const {
    const std::size_t arriving = reader_.partialContent();
    if (!requestBegun()) return arriving;
    if (state_ == State::Keyed || state_ == State::Serving) {
        return static_cast<std::size_t>(bodyReceived_) + stdinLeft_ + arriving;
    }
    return variablesBytes_ + arriving;
}

std::string FastCgiConnection::notCompleteText(unsigned seconds) const {
    if (!requestBegun()) return formatString("No request from the client within %u s; connection closed", seconds);
    return formatString(
        "Client did not send the whole variables of request %u within %u s (%zu bytes received); "
        "connection closed",
        requestId_, seconds, bytesOfRequest());
}

std::string FastCgiConnection::stoppedText() const {
    const unsigned seconds = limits_.stop == nullptr ? 0 : limits_.stop->stopTimeout();
    const char* what = state_ == State::Keyed || state_ == State::Serving ? "body" : "variables";
    return formatString(
        "The agent is stopping and the request was not complete %u s after the stop "
        "(%zu bytes of %s received)",
        seconds, bytesOfRequest(), what);
}

PassedRequest FastCgiConnection::passOn() const {
    if (state_ != State::Keyed) throw std::logic_error("Only a keyed request is passed on");
    // A copy: when the serving process cannot take it, the request stays
    // whole here for another.
    PassedRequest passed;
    passed.requestId = requestId_;
    passed.keep = keep_;
    fastcgi::Pairs pairs(variables_.begin(), variables_.end());
    passed.variables = fastcgi::encodePairs(pairs);
    passed.buffered = reader_.heldCopy();
    return passed;
}

void FastCgiConnection::beginServing() { moveTo(State::Serving); }

bool FastCgiConnection::nextBodyRecord(Record& record) {
    for (;;) {
        unsigned records = 0;
        if (takeRecord(record, records)) break;
        if (records > 0) continue;
        waitUntilReadable();
        if (receive(SIZE_MAX) == Fill::End) return false;
    }
    return true;
}

std::size_t FastCgiConnection::readStdin(char* buffer, std::size_t size) {
    if (state_ != State::Serving || stdinEnded_ || size == 0) return 0;
    while (stdinLeft_ == 0) {
        Record record;
        if (!nextBodyRecord(record)) {
            throw ClientGone(formatString("Client closed the connection while sending the body (%zu bytes received)",
                                          bytesOfRequest()));
        }
        if (record.header.type == fastcgi::kAbortRequest) {
            throw ClientGone(formatString(
                "The web server aborted the request while sending the body (%zu bytes received)", bytesOfRequest()));
        }
        if (record.header.type != fastcgi::kStdin) continue;
        if (record.header.contentLength == 0) {
            stdinEnded_ = true;
            return 0;
        }
        stdinData_ = record.content;
        stdinLeft_ = record.header.contentLength;
    }
    const std::size_t count = std::min(size, stdinLeft_);
    std::memcpy(buffer, stdinData_, count);
    stdinData_ += count;
    stdinLeft_ -= count;
    bodyReceived_ += count;
    return count;
}

// One non-blocking receive of at most most bytes.
FastCgiConnection::Fill FastCgiConnection::receive(std::size_t most) {
    for (;;) {
        char* room = reader_.room();
        const ssize_t received = ::recv(socket_.get(), room, std::min(most, reader_.roomSize()), MSG_DONTWAIT);
        if (received > 0) {
            reader_.received(static_cast<std::size_t>(received));
            if (state_ == State::Fresh || state_ == State::Kept) moveTo(State::Reading);
            return Fill::Data;
        }
        if (received == 0) return Fill::End;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Fill::Nothing;
        if (errno == ECONNRESET) return Fill::End;
        throw ClientGone(std::string("Reading from the client failed: ") + std::strerror(errno));
    }
}

// A client's progress restarts its timeout; the stop's deadline is the
// process's and progress does not move it.
void FastCgiConnection::waitUntilReadable() {
    WaitEnd end;
    try {
        end = waitForClient(socket_.get(), POLLIN, deadline::afterSeconds(limits_.clientTimeout), limits_.stop);
    } catch (const std::system_error& error) {
        throw ClientGone(std::string("Waiting for the client failed: ") + error.what());
    }
    if (end == WaitEnd::StopDeadline) throwStopped();
    if (end == WaitEnd::ClientDeadline) throwStalled();
}

void FastCgiConnection::throwStalled() const {
    throw ClientGone(
        formatString("Client stalled for %u s while sending the body (%zu bytes received); request given up",
                     limits_.clientTimeout, bytesOfRequest()));
}

void FastCgiConnection::throwStopped() const { throw RequestError(stoppedText(), 503); }

void FastCgiConnection::writeStdout(const char* data, std::size_t size) {
    if (broken() || size == 0) return;
    if (answerHead_.size() < kAnswerHeadSize)
        answerHead_.append(data, std::min(size, kAnswerHeadSize - answerHead_.size()));
    if (out_.size() + size <= kOutputBuffer) {
        out_.append(data, size);
        if (out_.size() == kOutputBuffer) flush();
        return;
    }
    // A large piece goes out from where it is, behind what was buffered.
    flush();
    sendRecords(fastcgi::kStdout, data, size);
}

bool FastCgiConnection::flushAnswer() {
    flush();
    return !broken();
}

bool FastCgiConnection::dropEndedRequestTail() {
    try {
        for (unsigned read = 0;; ++read) {
            fastcgi::Header header;
            while (reader_.peekComplete(header)) {
                // A next request, a management record or another version
                // is the intake's to read.
                if (header.version != fastcgi::kVersion || header.requestId != requestId_ ||
                    header.type == fastcgi::kBeginRequest) {
                    return true;
                }
                fastcgi::Record record;
                reader_.next(record);
            }
            if (reader_.holdsBytes() || read == kReadsPerTurn) return true;
            switch (receive(SIZE_MAX)) {
                case Fill::Data:
                    continue;
                case Fill::Nothing:
                    return true;
                case Fill::End:
                    moveTo(State::Broken);
                    return false;
            }
        }
    } catch (const ClientGone&) {
        moveTo(State::Broken);
        return false;
    }
}

void FastCgiConnection::sendWithoutWaiting() { sendsWait_ = false; }

int FastCgiConnection::answerStatus() const {
    static const std::string kStatus = "Status: ";
    if (answerHead_.compare(0, kStatus.size(), kStatus) != 0) return 200;
    return std::atoi(answerHead_.c_str() + kStatus.size());
}

// The rest of the answer, the end of its stream and the end of the request
// leave in one send: each send wakes the peer, and a short answer is then
// one wake-up instead of three.
void FastCgiConnection::endRequest() {
    if (out_.size() > fastcgi::kMaxContent) flush();
    std::string lastRecord = fastcgi::encodeHeader(fastcgi::kStdout, requestId_, out_.size());
    std::string streamEnd = fastcgi::encodeHeader(fastcgi::kStdout, requestId_, 0);
    std::string end = fastcgi::encodeEndRequest(requestId_, fastcgi::kRequestComplete);
    iovec parts[4];
    int count = 0;
    if (!out_.empty()) {
        parts[count++] = {lastRecord.data(), lastRecord.size()};
        parts[count++] = {out_.data(), out_.size()};
    }
    parts[count++] = {streamEnd.data(), streamEnd.size()};
    parts[count++] = {end.data(), end.size()};
    sendAll(parts, count);
    out_.clear();
    ++served_;
    // What the loop asks about the request that ended (kept, its body
    // read, its status) stays until the next one begins.
    if (!broken()) moveTo(keep_ ? State::Kept : State::Draining);
}

bool FastCgiConnection::startDrain() {
    if (broken() || stdinEnded_) return false;
    moveTo(State::Draining);
    if (::shutdown(socket_.get(), SHUT_WR) != 0) return false;
    std::size_t dropped = 0;
    return dropArrived(socket_.get(), dropped);
}

bool dropArrived(int fd, std::size_t& dropped) {
    char scratch[16 * 1024];
    while (dropped < FastCgiConnection::kDrainBytes) {
        const ssize_t received = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (received > 0) {
            dropped += static_cast<std::size_t>(received);
            continue;
        }
        if (received < 0 && errno == EINTR) continue;
        return received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return false;
}

void FastCgiConnection::flush() {
    if (out_.empty()) return;
    sendRecords(fastcgi::kStdout, out_.data(), out_.size());
    out_.clear();
}

// size 0 sends the empty record that ends a stream. A large answer leaves
// in sends of several records each: a send per record (64 KiB) is four
// thousand system calls and as many wake-ups of the peer for 256 MiB.
void FastCgiConnection::sendRecords(unsigned type, const char* data, std::size_t size) {
    constexpr std::size_t kRecordsPerSend = 16;
    do {
        std::string headers[kRecordsPerSend];
        iovec parts[2 * kRecordsPerSend];
        int count = 0;
        for (std::string& header : headers) {
            const std::size_t chunk = std::min(size, fastcgi::kMaxContent);
            header = fastcgi::encodeHeader(type, requestId_, chunk);
            parts[count++] = {header.data(), header.size()};
            if (chunk > 0) parts[count++] = {const_cast<char*>(data), chunk};
            data += chunk;
            size -= chunk;
            if (size == 0) break;
        }
        sendAll(parts, count);
    } while (size > 0 && !broken());
}

void FastCgiConnection::sendAll(iovec* parts, int count) {
    while (count > 0 && !broken()) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t sent = ::sendmsg(socket_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            const bool full = errno == EAGAIN || errno == EWOULDBLOCK;
            if (full && sendsWait_ && waitUntilWritable()) continue;
            // The client is gone or does not read: nobody is left to tell,
            // but the request's report must not count it as answered.
            if (!full && sendsWait_) noteAnswerLost(std::string("sending it failed: ") + std::strerror(errno));
            moveTo(State::Broken);
            return;
        }
        while (count > 0 && static_cast<std::size_t>(sent) >= parts->iov_len) {
            sent -= static_cast<ssize_t>(parts->iov_len);
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + sent;
            parts->iov_len -= static_cast<std::size_t>(sent);
        }
    }
}

// The answer is what the stop waits for: it gets a second beyond the stop
// deadline, and the client timeout bounds a client that does not read it.
bool FastCgiConnection::waitUntilWritable() {
    constexpr long long kAnswerGraceMs = 1000;
    WaitEnd end;
    try {
        end = waitForClient(socket_.get(), POLLOUT, deadline::afterSeconds(limits_.clientTimeout), limits_.stop,
                            kAnswerGraceMs);
    } catch (const std::system_error& error) {
        noteAnswerLost(std::string("waiting for the client failed: ") + error.what());
        return false;
    }
    if (end == WaitEnd::Ready) return true;
    if (end == WaitEnd::StopDeadline) {
        noteAnswerLost("the agent is stopping and the client has not read it; connection closed");
    } else {
        noteAnswerLost(formatString("the client has not read it for %u s; connection closed", limits_.clientTimeout));
    }
    return false;
}

void FastCgiConnection::noteAnswerLost(const std::string& why) {
    if (answerLost_.empty()) answerLost_ = "The answer did not reach the client whole: " + why;
}
