#include "request/fastcgi_connection.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "runtime/heartbeat.h"
#include "runtime/log.h"

namespace fastcgi {

namespace {

unsigned byteAt(const char* bytes, std::size_t index) { return static_cast<unsigned char>(bytes[index]); }

void appendLength(std::string& out, std::size_t length) {
    if (length < 128) {
        out.push_back(static_cast<char>(length));
        return;
    }
    out.push_back(static_cast<char>(((length >> 24) & 0x7f) | 0x80));
    out.push_back(static_cast<char>((length >> 16) & 0xff));
    out.push_back(static_cast<char>((length >> 8) & 0xff));
    out.push_back(static_cast<char>(length & 0xff));
}

std::size_t readLength(const std::string& stream, std::size_t& at) {
    if (at >= stream.size()) throw ProtocolError("A request variable's length is cut short");
    const unsigned first = byteAt(stream.data(), at);
    if (first < 128) {
        ++at;
        return first;
    }
    if (stream.size() - at < 4) throw ProtocolError("A request variable's length is cut short");
    const std::size_t length = (static_cast<std::size_t>(first & 0x7f) << 24) |
                               (static_cast<std::size_t>(byteAt(stream.data(), at + 1)) << 16) |
                               (static_cast<std::size_t>(byteAt(stream.data(), at + 2)) << 8) |
                               byteAt(stream.data(), at + 3);
    at += 4;
    return length;
}

}  // namespace

Header decodeHeader(const char* bytes) {
    Header header;
    header.version = byteAt(bytes, 0);
    header.type = byteAt(bytes, 1);
    header.requestId = (byteAt(bytes, 2) << 8) | byteAt(bytes, 3);
    header.contentLength = (byteAt(bytes, 4) << 8) | byteAt(bytes, 5);
    header.paddingLength = byteAt(bytes, 6);
    return header;
}

std::string encodeHeader(unsigned type, unsigned requestId, std::size_t contentLength) {
    return {static_cast<char>(kVersion),
            static_cast<char>(type),
            static_cast<char>((requestId >> 8) & 0xff),
            static_cast<char>(requestId & 0xff),
            static_cast<char>((contentLength >> 8) & 0xff),
            static_cast<char>(contentLength & 0xff),
            0,
            0};
}

std::string encodeRecord(unsigned type, unsigned requestId, const std::string& content) {
    return encodeHeader(type, requestId, content.size()) + content;
}

std::string encodeEndRequest(unsigned requestId, unsigned protocolStatus) {
    // Application status 0, then the protocol status and three reserved bytes.
    std::string body(8, '\0');
    body[4] = static_cast<char>(protocolStatus);
    return encodeRecord(kEndRequest, requestId, body);
}

std::string encodePairs(const Pairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        appendLength(out, name.size());
        appendLength(out, value.size());
        out += name;
        out += value;
    }
    return out;
}

Pairs decodePairs(const std::string& stream) {
    Pairs pairs;
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::size_t nameLength = readLength(stream, at);
        const std::size_t valueLength = readLength(stream, at);
        const std::size_t left = stream.size() - at;
        if (nameLength > left || valueLength > left - nameLength) {
            throw ProtocolError("A request variable runs past the end of its stream");
        }
        pairs.emplace_back(stream.substr(at, nameLength), stream.substr(at + nameLength, valueLength));
        at += nameLength + valueLength;
    }
    return pairs;
}

std::string answerGetValues(const std::string& content) {
    Pairs known;
    for (const auto& asked : decodePairs(content)) {
        if (asked.first == "FCGI_MAX_CONNS") {
            known.emplace_back(asked.first, std::to_string(kMaxConns));
        } else if (asked.first == "FCGI_MAX_REQS") {
            known.emplace_back(asked.first, "1");
        } else if (asked.first == "FCGI_MPXS_CONNS") {
            known.emplace_back(asked.first, "0");
        }
    }
    return encodePairs(known);
}

RecordReader::RecordReader() : buffer_(2 * kMaxRecord) {}

char* RecordReader::room() {
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (begin_ > 0 && buffer_.size() - end_ < kMaxRecord) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    return buffer_.data() + end_;
}

std::size_t RecordReader::roomSize() const { return buffer_.size() - end_; }

void RecordReader::received(std::size_t count) { end_ += std::min(count, roomSize()); }

void RecordReader::feed(const char* data, std::size_t size) {
    while (size > 0) {
        char* into = room();
        const std::size_t count = std::min(size, roomSize());
        if (count == 0) throw std::length_error("complete records wait to be taken");
        std::memcpy(into, data, count);
        received(count);
        data += count;
        size -= count;
    }
}

bool RecordReader::holdsRecord() const {
    if (end_ - begin_ < kHeaderSize) return false;
    const Header header = decodeHeader(buffer_.data() + begin_);
    return end_ - begin_ >= kHeaderSize + header.contentLength + header.paddingLength;
}

bool RecordReader::next(Record& record) {
    if (end_ - begin_ < kHeaderSize) return false;
    const Header header = decodeHeader(buffer_.data() + begin_);
    if (header.version != kVersion) {
        throw ProtocolError("Record of protocol version " + std::to_string(header.version));
    }
    const std::size_t total = kHeaderSize + header.contentLength + header.paddingLength;
    if (end_ - begin_ < total) return false;
    record.header = header;
    record.content = buffer_.data() + begin_ + kHeaderSize;
    begin_ += total;
    return true;
}

}  // namespace fastcgi

namespace {

using fastcgi::Record;

constexpr std::size_t kOutputBuffer = 64 * 1024;
constexpr long long kNever = LLONG_MAX;

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int pollTimeout(long long deadline) {
    if (deadline == kNever) return -1;
    return static_cast<int>(std::clamp<long long>(deadline - nowMs(), 0, INT_MAX));
}

void logErrorQuietly(const std::string& message) {
    try {
        logError(message);
    } catch (...) {
    }
}

}  // namespace

FastCgiConnection::FastCgiConnection(FileDescriptor socket, const ConnectionLimits& limits)
    : socket_(std::move(socket)), limits_(limits) {}

FastCgiConnection::Next FastCgiConnection::readRequest() {
    phase_ = Phase::Idle;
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
    for (;;) {
        Record record;
        if (phase_ == Phase::Idle && served_) {
            // A kept connection may hold only the rest of its last request:
            // the loop watches it with the others until the next one begins.
            if (!reader_.next(record)) {
                const Fill filled = fill(false);
                if (filled == Fill::Nothing) return Next::NotYet;
                if (filled == Fill::End) return Next::Closed;
                continue;
            }
            if (handleOtherRecord(record)) continue;
        } else if (!nextRequestRecord(record)) {
            if (phase_ == Phase::Idle && !reader_.holdsBytes()) return Next::Closed;
            throw ClientGone(formatString("Client closed the connection while sending request %u (%zu bytes of variables received)",
                                          requestId_, variablesBytes_));
        }
        const fastcgi::Header& header = record.header;
        if (phase_ == Phase::Idle) {
            // What else arrives now belongs to a request that has ended, such
            // as the rest of a body that was not read: skipped.
            if (header.type != fastcgi::kBeginRequest) continue;
            bool refused = false;
            beginRequest(record, refused);
            if (refused && !keep_) return Next::Closed;
            if (!refused) phase_ = Phase::Variables;
            continue;
        }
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
                    return Next::Request;
                }
                variablesBytes_ += header.contentLength;
                if (variablesBytes_ > kMaxVariablesSize) {
                    variablesTooLarge_ = true;
                    std::string().swap(variablesStream_);
                } else {
                    variablesStream_.append(record.content, header.contentLength);
                }
                break;
            case fastcgi::kStdin:
                throw ProtocolError(formatString("Body of request %u before the end of its variables", requestId_));
            case fastcgi::kAbortRequest:
                throw ClientGone(formatString("The web server aborted request %u while sending its variables", requestId_));
            default:
                break;
        }
    }
}

void FastCgiConnection::beginRequest(const Record& record, bool& refused) {
    if (record.header.contentLength < 8) throw ProtocolError("FCGI_BEGIN_REQUEST record cut short");
    const unsigned role = (static_cast<unsigned char>(record.content[0]) << 8) | static_cast<unsigned char>(record.content[1]);
    keep_ = (static_cast<unsigned char>(record.content[2]) & fastcgi::kKeepConn) != 0;
    refused = role != fastcgi::kResponder;
    if (refused) {
        const std::string end = fastcgi::encodeEndRequest(record.header.requestId, fastcgi::kUnknownRole);
        iovec part = {const_cast<char*>(end.data()), end.size()};
        sendAll(&part, 1);
        return;
    }
    requestId_ = record.header.requestId;
}

// Records of the connection itself and of other requests are dealt with
// here; true when the record was one of them.
bool FastCgiConnection::handleOtherRecord(const Record& record) {
    const fastcgi::Header& header = record.header;
    if (header.requestId == 0) {
        handleManagementRecord(record);
        return true;
    }
    if (header.type == fastcgi::kBeginRequest && phase_ != Phase::Idle) {
        if (header.requestId == requestId_) {
            throw ProtocolError(formatString("Request %u begun twice", requestId_));
        }
        const std::string end = fastcgi::encodeEndRequest(header.requestId, fastcgi::kCantMpxConn);
        iovec part = {const_cast<char*>(end.data()), end.size()};
        sendAll(&part, 1);
        return true;
    }
    if (header.type == fastcgi::kBeginRequest) return false;
    return phase_ != Phase::Idle && header.requestId != requestId_;
}

void FastCgiConnection::handleManagementRecord(const Record& record) {
    std::string answer;
    if (record.header.type == fastcgi::kGetValues) {
        answer = fastcgi::encodeRecord(fastcgi::kGetValuesResult, 0,
                                       fastcgi::answerGetValues(std::string(record.content, record.header.contentLength)));
    } else {
        std::string body(8, '\0');
        body[0] = static_cast<char>(record.header.type);
        answer = fastcgi::encodeRecord(fastcgi::kUnknownType, 0, body);
    }
    iovec part = {answer.data(), answer.size()};
    sendAll(&part, 1);
}

bool FastCgiConnection::nextRequestRecord(Record& record) {
    for (;;) {
        while (!reader_.next(record)) {
            if (fill(true) == Fill::End) return false;
        }
        if (!handleOtherRecord(record)) return true;
    }
}

std::size_t FastCgiConnection::readStdin(char* buffer, std::size_t size) {
    if (phase_ != Phase::Body || stdinEnded_ || size == 0) return 0;
    while (stdinLeft_ == 0) {
        Record record;
        if (!nextRequestRecord(record)) {
            throw ClientGone(formatString("Client closed the connection while sending the body (%llu bytes received)",
                                          bodyReceived_));
        }
        if (record.header.type == fastcgi::kAbortRequest) {
            throw ClientGone(formatString("The web server aborted the request while sending the body (%llu bytes received)",
                                          bodyReceived_));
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

void FastCgiConnection::noteStop(short revents) {
    if (revents == 0 || stopSeen_) return;
    stopSeen_ = true;
    stopSeenAtMs_ = nowMs();
}

// A client's progress restarts its timeout; the stop sets a deadline of its
// own that progress does not move. A kept connection that waits for its next
// request simply ends at either.
FastCgiConnection::Fill FastCgiConnection::fill(bool wait) {
    const bool keptAndIdle = phase_ == Phase::Idle && served_;
    const long long progressDeadline = limits_.clientTimeout == 0 ? kNever : nowMs() + limits_.clientTimeout * 1000LL;
    for (;;) {
        if (keptAndIdle && stopSeen_) return Fill::End;
        if (wait && !waitUntilReadable(progressDeadline, keptAndIdle)) return Fill::End;
        char* room = reader_.room();
        const ssize_t received = ::recv(socket_.get(), room, reader_.roomSize(), MSG_DONTWAIT);
        if (received > 0) {
            reader_.received(static_cast<std::size_t>(received));
            return Fill::Data;
        }
        if (received == 0) return Fill::End;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait) return Fill::Nothing;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) return Fill::End;
        throw ClientGone(std::string("Reading from the client failed: ") + std::strerror(errno));
    }
}

// True once the connection has something (or a hang-up) to read; false for
// a kept connection idle past a deadline; throws for a request past one.
bool FastCgiConnection::waitUntilReadable(long long progressDeadline, bool keptAndIdle) {
    for (;;) {
        const long long stopDeadline = stopSeen_ ? stopSeenAtMs_ + limits_.stopTimeout * 1000LL : kNever;
        const long long deadline = std::min(progressDeadline, stopDeadline);
        pollfd watched[2] = {{socket_.get(), POLLIN, 0}, {limits_.stopFd, POLLIN, 0}};
        const nfds_t count = limits_.stopFd >= 0 && !stopSeen_ ? 2 : 1;
        const int ready = pollWithHeartbeat(watched, count, pollTimeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw ClientGone(std::string("Waiting for the client failed: ") + std::strerror(errno));
        }
        if (count == 2) noteStop(watched[1].revents);
        if (watched[0].revents != 0) return true;
        if (keptAndIdle && stopSeen_) return false;
        if (nowMs() < deadline) continue;
        if (keptAndIdle && !reader_.holdsBytes()) return false;
        if (deadline == stopDeadline) throwStopped();
        throwStalled();
    }
}

void FastCgiConnection::throwStalled() const {
    switch (phase_) {
        case Phase::Idle:
            throw ClientGone(formatString("No request from the client within %u s; connection closed", limits_.clientTimeout));
        case Phase::Variables:
            throw ClientGone(formatString(
                "Client stalled for %u s while sending the variables of request %u (%zu bytes received); connection closed",
                limits_.clientTimeout, requestId_, variablesBytes_));
        case Phase::Body:
            break;
    }
    throw ClientGone(formatString("Client stalled for %u s while sending the body (%llu bytes received); request given up",
                                  limits_.clientTimeout, bodyReceived_));
}

void FastCgiConnection::throwStopped() const {
    throw RequestError(formatString("The agent is stopping and the request was not complete %u s after the stop "
                                    "(%llu bytes of body received)",
                                    limits_.stopTimeout, bodyReceived_),
                       503);
}

void FastCgiConnection::writeStdout(const char* data, std::size_t size) {
    if (broken_ || size == 0) return;
    if (out_.size() + size <= kOutputBuffer) {
        out_.append(data, size);
        if (out_.size() == kOutputBuffer) flush();
        return;
    }
    // A large piece goes out from where it is, behind what was buffered.
    flush();
    sendRecords(fastcgi::kStdout, data, size);
}

void FastCgiConnection::endRequest() {
    flush();
    sendRecords(fastcgi::kStdout, nullptr, 0);
    const std::string end = fastcgi::encodeEndRequest(requestId_, fastcgi::kRequestComplete);
    iovec part = {const_cast<char*>(end.data()), end.size()};
    sendAll(&part, 1);
    phase_ = Phase::Idle;
    served_ = true;
    requestId_ = 0;
}

void FastCgiConnection::drainBeforeClose() {
    if (broken_ || stdinEnded_ || ::shutdown(socket_.get(), SHUT_WR) != 0) return;
    constexpr long long kPauseMs = 2000;
    char scratch[16 * 1024];
    for (;;) {
        pollfd watched[2] = {{socket_.get(), POLLIN, 0}, {limits_.stopFd, POLLIN, 0}};
        const nfds_t count = limits_.stopFd >= 0 && !stopSeen_ ? 2 : 1;
        const int ready = pollWithHeartbeat(watched, count, static_cast<int>(kPauseMs));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || stopSeen_ || (count == 2 && watched[1].revents != 0)) return;
        const ssize_t received = ::recv(socket_.get(), scratch, sizeof scratch, MSG_DONTWAIT);
        if (received == 0 || (received < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
    }
}

void FastCgiConnection::flush() {
    if (out_.empty()) return;
    sendRecords(fastcgi::kStdout, out_.data(), out_.size());
    out_.clear();
}

// size 0 sends the empty record that ends a stream.
void FastCgiConnection::sendRecords(unsigned type, const char* data, std::size_t size) {
    do {
        const std::size_t chunk = std::min(size, fastcgi::kMaxContent);
        std::string header = fastcgi::encodeHeader(type, requestId_, chunk);
        iovec parts[2] = {{header.data(), header.size()}, {const_cast<char*>(data), chunk}};
        sendAll(parts, chunk == 0 ? 1 : 2);
        data += chunk;
        size -= chunk;
    } while (size > 0 && !broken_);
}

void FastCgiConnection::sendAll(iovec* parts, int count) {
    while (count > 0 && !broken_) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t sent = ::sendmsg(socket_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitUntilWritable()) continue;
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

bool FastCgiConnection::waitUntilWritable() {
    const long long deadline = limits_.clientTimeout == 0 ? kNever : nowMs() + limits_.clientTimeout * 1000LL;
    for (;;) {
        pollfd watched[2] = {{socket_.get(), POLLOUT, 0}, {limits_.stopFd, POLLIN, 0}};
        const nfds_t count = limits_.stopFd >= 0 && !stopSeen_ ? 2 : 1;
        const int ready = pollWithHeartbeat(watched, count, pollTimeout(deadline));
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0 && count == 2) noteStop(watched[1].revents);
        // An error or a hang-up shows in the send that follows.
        if (ready > 0 && watched[0].revents != 0) return true;
        if (nowMs() >= deadline) {
            logErrorQuietly(formatString("Client has not read the answer for %u s; connection closed", limits_.clientTimeout));
            return false;
        }
    }
}
