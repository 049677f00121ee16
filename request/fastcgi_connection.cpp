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
// Enough of the answer's start to hold its "Status: NNN".
constexpr std::size_t kAnswerHeadSize = 16;

void logErrorQuietly(const std::string& message) {
    try {
        logError(message);
    } catch (...) {
    }
}

}  // namespace

FastCgiConnection::FastCgiConnection(FileDescriptor socket, const ConnectionLimits& limits)
    : socket_(std::move(socket)), limits_(limits) {}

void FastCgiConnection::resetRequest() {
    phase_ = Phase::Idle;
    handedOver_ = false;
    requestId_ = 0;
    keep_ = false;
    variablesStream_.clear();
    variablesBytes_ = 0;
    variablesTooLarge_ = false;
    variables_.clear();
    stdinData_ = nullptr;
    stdinLeft_ = 0;
    stdinEnded_ = false;
    bodyReceived_ = 0;
    out_.clear();
    answerHead_.clear();
}

FastCgiConnection::Next FastCgiConnection::readRequest(bool untilDrained) {
    const unsigned reads = untilDrained ? kReadsWhenDrained : kReadsPerTurn;
    for (unsigned read = 0;;) {
        Record record;
        if (!takeRecord(record)) {
            if (read == reads) return Next::NotYet;
            ++read;
            switch (receive()) {
                case Fill::Data:
                    continue;
                case Fill::Nothing:
                    return Next::NotYet;
                case Fill::End:
                    break;
            }
            if (phase_ == Phase::Idle && (served_ || !reader_.holdsBytes())) return Next::Closed;
            throw ClientGone(
                formatString("Client closed the connection while sending request %u (%zu bytes of variables received)",
                             requestId_, bytesOfPhase()));
        }
        if (phase_ == Phase::Idle) {
            // What else arrives now belongs to a request that has ended, such
            // as the rest of a body that was not read: skipped.
            if (record.header.type != fastcgi::kBeginRequest) continue;
            if (!beginRequest(record) && !keep_) return Next::Closed;
            continue;
        }
        if (takeVariables(record)) {
            handedOver_ = true;
            return Next::Request;
        }
    }
}

// The next record of the current request (or, while idle, any record);
// records of the connection itself and of other requests are dealt with on
// the way. False while none is complete.
bool FastCgiConnection::takeRecord(Record& record) {
    while (reader_.next(record)) {
        if (!handleOtherRecord(record)) return true;
    }
    return false;
}

// False for a refused role, which is answered here.
bool FastCgiConnection::beginRequest(const Record& record) {
    if (record.header.contentLength < 8) throw ProtocolError("FCGI_BEGIN_REQUEST record cut short");
    resetRequest();
    const unsigned role =
        (static_cast<unsigned char>(record.content[0]) << 8) | static_cast<unsigned char>(record.content[1]);
    keep_ = (static_cast<unsigned char>(record.content[2]) & fastcgi::kKeepConn) != 0;
    if (role != fastcgi::kResponder) {
        sendNow(fastcgi::encodeEndRequest(record.header.requestId, fastcgi::kUnknownRole));
        return false;
    }
    requestId_ = record.header.requestId;
    phase_ = Phase::Variables;
    return true;
}

// True once the variables are complete.
bool FastCgiConnection::takeVariables(const Record& record) {
    const fastcgi::Header& header = record.header;
    switch (header.type) {
        case fastcgi::kParams:
            if (header.contentLength == 0) {
                if (!variablesTooLarge_) {
                    // emplace keeps the first value of a name sent twice.
                    for (auto& pair : fastcgi::decodePairs(variablesStream_)) {
                        variables_.emplace(std::move(pair.first), std::move(pair.second));
                    }
                }
                std::string().swap(variablesStream_);
                phase_ = Phase::Body;
                return true;
            }
            variablesBytes_ += header.contentLength;
            if (variablesBytes_ > kMaxVariablesSize) {
                variablesTooLarge_ = true;
                std::string().swap(variablesStream_);
            } else {
                variablesStream_.append(record.content, header.contentLength);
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
        sendNow(fastcgi::answerManagementRecord(header.type, std::string(record.content, header.contentLength)));
        return true;
    }
    if (header.type == fastcgi::kBeginRequest && phase_ != Phase::Idle) {
        if (header.requestId == requestId_) {
            throw ProtocolError(formatString("Request %u begun twice", requestId_));
        }
        sendNow(fastcgi::encodeEndRequest(header.requestId, fastcgi::kCantMpxConn));
        return true;
    }
    if (header.type == fastcgi::kBeginRequest) return false;
    return phase_ != Phase::Idle && header.requestId != requestId_;
}

std::size_t FastCgiConnection::bytesOfPhase() const {
    const std::size_t arriving = reader_.partialContent();
    if (phase_ == Phase::Idle) return arriving;
    if (phase_ == Phase::Body) return static_cast<std::size_t>(bodyReceived_) + stdinLeft_ + arriving;
    return variablesBytes_ + arriving;
}

std::string FastCgiConnection::notCompleteText(unsigned seconds) const {
    if (phase_ == Phase::Idle)
        return formatString("No request from the client within %u s; connection closed", seconds);
    return formatString(
        "Client did not send the whole variables of request %u within %u s (%zu bytes received); "
        "connection closed",
        requestId_, seconds, bytesOfPhase());
}

std::string FastCgiConnection::stoppedText() const {
    const unsigned seconds = limits_.stop == nullptr ? 0 : limits_.stop->stopTimeout();
    const char* what = phase_ == Phase::Body ? "body" : "variables";
    return formatString(
        "The agent is stopping and the request was not complete %u s after the stop "
        "(%zu bytes of %s received)",
        seconds, bytesOfPhase(), what);
}

bool FastCgiConnection::nextBodyRecord(Record& record) {
    while (!takeRecord(record)) {
        waitUntilReadable();
        if (receive() == Fill::End) return false;
    }
    return true;
}

std::size_t FastCgiConnection::readStdin(char* buffer, std::size_t size) {
    if (phase_ != Phase::Body || stdinEnded_ || size == 0) return 0;
    while (stdinLeft_ == 0) {
        Record record;
        if (!nextBodyRecord(record)) {
            throw ClientGone(formatString("Client closed the connection while sending the body (%zu bytes received)",
                                          bytesOfPhase()));
        }
        if (record.header.type == fastcgi::kAbortRequest) {
            throw ClientGone(formatString(
                "The web server aborted the request while sending the body (%zu bytes received)", bytesOfPhase()));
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

// One non-blocking receive.
FastCgiConnection::Fill FastCgiConnection::receive() {
    for (;;) {
        char* room = reader_.room();
        const ssize_t received = ::recv(socket_.get(), room, reader_.roomSize(), MSG_DONTWAIT);
        if (received > 0) {
            reader_.received(static_cast<std::size_t>(received));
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
                     limits_.clientTimeout, bytesOfPhase()));
}

void FastCgiConnection::throwStopped() const { throw RequestError(stoppedText(), 503); }

void FastCgiConnection::writeStdout(const char* data, std::size_t size) {
    if (broken_ || size == 0) return;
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
    return !broken_;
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
            switch (receive()) {
                case Fill::Data:
                    continue;
                case Fill::Nothing:
                    return true;
                case Fill::End:
                    return false;
            }
        }
    } catch (const ClientGone&) {
        return false;
    }
}

void FastCgiConnection::sendWithoutWaiting() { handedOver_ = false; }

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
    // What the loop asks about the request that ended (kept, its body
    // read, its status) stays until the next one begins.
    phase_ = Phase::Idle;
    handedOver_ = false;
    served_ = true;
}

void FastCgiConnection::drainBeforeClose(Drain mode) {
    if (broken_ || stdinEnded_ || ::shutdown(socket_.get(), SHUT_WR) != 0) return;
    constexpr long long kPauseMs = 2000;
    constexpr long long kBoundedMs = 1000;
    const long long boundedUntil = mode == Drain::Arrived ? deadline::nowMs() : deadline::nowMs() + kBoundedMs;
    std::size_t dropped = 0;
    char scratch[16 * 1024];
    for (;;) {
        const long long until = mode == Drain::Patient ? deadline::nowMs() + kPauseMs : boundedUntil;
        WaitEnd end;
        try {
            end = waitForClient(socket_.get(), POLLIN, until, limits_.stop);
        } catch (const std::system_error&) {
            return;
        }
        if (end != WaitEnd::Ready || (limits_.stop != nullptr && limits_.stop->alreadySeen())) return;
        const ssize_t received = ::recv(socket_.get(), scratch, sizeof scratch, MSG_DONTWAIT);
        if (received == 0 || (received < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
        if (received > 0) dropped += static_cast<std::size_t>(received);
        if (mode != Drain::Patient && dropped >= kRefusedDrain) return;
    }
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
    } while (size > 0 && !broken_);
}

// An answer to a record that arrived: before the request is handed over it
// must not wait, so a peer that does not read its answers is given up.
void FastCgiConnection::sendNow(const std::string& bytes) {
    iovec part = {const_cast<char*>(bytes.data()), bytes.size()};
    sendAll(&part, 1);
    if (broken_) throw ClientGone("The client does not read the answers to its records; connection closed");
}

void FastCgiConnection::sendAll(iovec* parts, int count) {
    while (count > 0 && !broken_) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t sent = ::sendmsg(socket_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && handedOver_ && waitUntilWritable()) continue;
            // The client is gone or does not read: nobody is left to tell.
            broken_ = true;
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
    } catch (const std::system_error&) {
        return false;
    }
    if (end == WaitEnd::Ready) return true;
    if (end == WaitEnd::StopDeadline) {
        logErrorQuietly("The agent is stopping and the client has not read the answer; connection closed");
    } else {
        logErrorQuietly(
            formatString("Client has not read the answer for %u s; connection closed", limits_.clientTimeout));
    }
    return false;
}
