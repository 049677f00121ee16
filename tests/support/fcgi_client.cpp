/*
 * Builds FastCGI records by hand for request id 1 and moves them over one Unix stream socket held
 * in socket_. Outgoing bytes all pass through sendRaw, either record by record (beginRequest,
 * sendParams, sendStdin, endStdin) or as a single block from sendWholeRequest. readReply then
 * gathers stdout and stderr records until the end record arrives or the connection closes. The
 * read-side calls throw once hangUp has closed the socket. fcgiRequest chains the steps in
 * protocol order: begin, variables with their end record, body, end of body, then the reply.
 */
#include "tests/support/fcgi_client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace kvatest {

namespace {

// Record type codes go in the second header byte. readReply skips any other type it receives.
enum RecordType {
    kBeginRequest = 1,
    kEndRequest = 3,
    kParams = 4,
    kStdin = 5,
    kStdout = 6,
    kStderr = 7,
};

const int kRequestId = 1;
const int kResponderRole = 1;
const std::size_t kHeaderSize = 8;
// This is the largest content a record can carry, because its length field has two bytes. Longer
// streams are cut into pieces of this size.
const std::size_t kMaxRecordContent = 65535;

// Reads errno at the moment of the call, so it must be built right after the failing system call,
// before anything else can change errno.
std::runtime_error systemFailure(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// A length below 128 takes one byte. Any other length takes four bytes, big-endian, with the top
// bit set as the long-form marker. For example, 300 becomes 0x80 0x00 0x01 0x2C.
void appendLength(std::string& buffer, std::size_t length) {
    if (length < 128) {
        buffer.push_back(static_cast<char>(length));
        return;
    }
    buffer.push_back(static_cast<char>(((length >> 24) & 0x7f) | 0x80));
    buffer.push_back(static_cast<char>((length >> 16) & 0xff));
    buffer.push_back(static_cast<char>((length >> 8) & 0xff));
    buffer.push_back(static_cast<char>(length & 0xff));
}

// Each pair is written as name length, value length, name, value. An empty list yields an empty
// string, so sendParams then sends only the end record.
std::string encodeParams(const FcgiParams& params) {
    std::string encoded;
    for (const auto& [name, value] : params) {
        appendLength(encoded, name.size());
        appendLength(encoded, value.size());
        encoded += name;
        encoded += value;
    }
    return encoded;
}

// Reads as unsigned char so that bytes above 127 are not sign-extended when shifted into lengths
// and statuses.
unsigned byteAt(const char* buffer, std::size_t index) { return static_cast<unsigned char>(buffer[index]); }

}  // namespace

FcgiParams requestParams(const std::string& method, const std::string& query, const std::string& body) {
    return {{"REQUEST_METHOD", method}, {"QUERY_STRING", query}, {"CONTENT_LENGTH", std::to_string(body.size())}};
}

// Only the first match changes; any later duplicates keep their values.
void setParam(FcgiParams& params, const std::string& name, const std::string& value) {
    for (auto& param : params) {
        if (param.first == name) {
            param.second = value;
            return;
        }
    }
    params.emplace_back(name, value);
}

// Removes every entry with that name, duplicates included.
void removeParam(FcgiParams& params, const std::string& name) {
    params.erase(std::remove_if(params.begin(), params.end(), [&](const auto& param) { return param.first == name; }),
                 params.end());
}

FcgiConnection::FcgiConnection(const std::string& socketPath)
    : socket_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!socket_.valid()) throw systemFailure("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero that memcpy copies, so a path exactly as long
    // as sun_path is refused.
    if (socketPath.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long: " + socketPath);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (retryOnEintr([&] {
            return ::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        }) != 0) {
        throw systemFailure("connect to " + socketPath);
    }
    // An agent that never reads what is sent fails the send instead of
    // holding the test for good.
    const timeval patience{120, 0};
    if (::setsockopt(socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience) != 0) {
        throw systemFailure("setsockopt SO_SNDTIMEO");
    }
}

// One record of request 1.
static std::string recordBytes(int type, const std::string& content) {
    // The header holds version, type, request id and content length (the last two big-endian, two
    // bytes each), then padding length and a reserved byte. Callers cut content to 65535 bytes
    // first so it fits the length field.
    std::string record;
    record.push_back(1);  // protocol version
    record.push_back(static_cast<char>(type));
    record.push_back(static_cast<char>(kRequestId >> 8));
    record.push_back(static_cast<char>(kRequestId & 0xff));
    record.push_back(static_cast<char>(content.size() >> 8));
    record.push_back(static_cast<char>(content.size() & 0xff));
    record.push_back(0);  // padding
    record.push_back(0);  // reserved
    record += content;
    return record;
}

// A stream's records, its empty end record included.
static std::string streamBytes(int type, const std::string& data) {
    std::string records;
    // For example, 150000 bytes become records of 65535, 65535 and 18930 bytes, followed by the
    // empty end record. Empty data gives only the end record.
    for (std::size_t offset = 0; offset < data.size(); offset += kMaxRecordContent) {
        records += recordBytes(type, data.substr(offset, kMaxRecordContent));
    }
    return records + recordBytes(type, "");
}

bool FcgiConnection::sendRecord(int type, const std::string& content) { return sendRaw(recordBytes(type, content)); }

bool FcgiConnection::sendWholeRequest(const FcgiParams& params, const std::string& body) {
    // The role goes in bytes 0-1, with the high byte zero for role 1. The flags byte is left zero,
    // so FCGI_KEEP_CONN is not set.
    std::string begin(8, '\0');
    begin[1] = static_cast<char>(kResponderRole);
    return sendRaw(recordBytes(kBeginRequest, begin) + streamBytes(kParams, encodeParams(params)) +
                   streamBytes(kStdin, body));
}

bool FcgiConnection::sendStream(int type, const std::string& data) {
    // Unlike streamBytes, this adds no end record, so empty data sends nothing. sendParams or
    // endStdin add the end separately, which lets a test send the body over several calls.
    for (std::size_t offset = 0; offset < data.size(); offset += kMaxRecordContent) {
        if (!sendRecord(type, data.substr(offset, kMaxRecordContent))) return false;
    }
    return true;
}

// Same layout as the begin record in sendWholeRequest, except the flags byte can carry
// FCGI_KEEP_CONN.
bool FcgiConnection::beginRequest(bool keepConnection) {
    std::string body(8, '\0');
    body[0] = static_cast<char>(kResponderRole >> 8);
    body[1] = static_cast<char>(kResponderRole & 0xff);
    body[2] = keepConnection ? 1 : 0;  // FCGI_KEEP_CONN
    return sendRecord(kBeginRequest, body);
}

// send may take fewer bytes than offered, so the loop resumes at sent until everything is out. Any
// error returns false, possibly after part of the bytes went out. This includes the send timeout
// set in the constructor.
bool FcgiConnection::sendRaw(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL: an agent that hung up must fail the send, not kill the test.
        ssize_t count = retryOnEintr(
            [&] { return ::send(socket_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL); });
        if (count < 0) return false;
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

bool FcgiConnection::waitForClose(int timeoutMs) {
    if (!socket_.valid()) throw std::runtime_error("waitForClose after hangUp");
    // One deadline covers all reads, so data that keeps arriving cannot stretch the wait past
    // timeoutMs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd waiting{socket_.get(), POLLIN, 0};
        int ready = retryOnEintr([&] { return ::poll(&waiting, 1, static_cast<int>(left)); });
        if (ready < 0) throw systemFailure("poll");
        if (ready == 0) return false;
        ssize_t count = retryOnEintr([&] { return ::read(socket_.get(), buffer, sizeof buffer); });
        // End of file and a connection reset both count as closed. Everything read before that
        // point is dropped.
        if (count == 0 || (count < 0 && errno == ECONNRESET)) return true;
        if (count < 0) throw systemFailure("read");
    }
}

bool FcgiConnection::sendParams(const FcgiParams& params) {
    return sendStream(kParams, encodeParams(params)) && sendRecord(kParams, "");
}

bool FcgiConnection::sendStdin(const std::string& data) { return sendStream(kStdin, data); }

bool FcgiConnection::endStdin() { return sendRecord(kStdin, ""); }

void FcgiConnection::hangUp() { socket_.reset(); }

void FcgiConnection::shutDownSending() {
    if (::shutdown(socket_.get(), SHUT_WR) != 0) throw systemFailure("shutdown");
}

// Each poll gets the full timeoutMs afresh. Silence longer than that throws. End of file or a
// reset before size bytes arrive returns false, leaving the buffer partly filled.
bool FcgiConnection::readExactly(char* buffer, std::size_t size, int timeoutMs) {
    std::size_t done = 0;
    while (done < size) {
        pollfd waiting{socket_.get(), POLLIN, 0};
        int ready = retryOnEintr([&] { return ::poll(&waiting, 1, timeoutMs); });
        if (ready < 0) throw systemFailure("poll");
        if (ready == 0) throw std::runtime_error("no answer from the agent within the time limit");
        ssize_t count = retryOnEintr([&] { return ::read(socket_.get(), buffer + done, size - done); });
        if (count < 0 && errno == ECONNRESET) return false;
        if (count < 0) throw systemFailure("read");
        if (count == 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

bool FcgiConnection::waitForReply(int timeoutMs) {
    if (!socket_.valid()) throw std::runtime_error("waitForReply after hangUp");
    pollfd waiting{socket_.get(), POLLIN, 0};
    int ready = retryOnEintr([&] { return ::poll(&waiting, 1, timeoutMs); });
    if (ready < 0) throw systemFailure("poll");
    // Readiness also covers end of file, so a closed connection returns true as well. Nothing is
    // consumed.
    return ready > 0;
}

FcgiReply FcgiConnection::readReply(int timeoutMs) {
    if (!socket_.valid()) throw std::runtime_error("readReply after hangUp");
    FcgiReply reply;
    char header[kHeaderSize];
    while (readExactly(header, kHeaderSize, timeoutMs)) {
        // The content length comes from header bytes 4-5 and the padding length from byte 6. Both
        // are read together and the padding is then trimmed. For example, length 5 with padding 3
        // reads 8 bytes and keeps 5.
        std::size_t contentLength = (byteAt(header, 4) << 8) | byteAt(header, 5);
        std::string content(contentLength + byteAt(header, 6), '\0');
        if (!readExactly(content.data(), content.size(), timeoutMs)) break;
        content.resize(contentLength);
        switch (byteAt(header, 1)) {
            case kStdout:
                reply.out += content;
                break;
            case kStderr:
                reply.err += content;
                break;
            case kEndRequest:
                // The end body holds the app status in bytes 0-3, big-endian, and the protocol
                // status in byte 4.
                if (content.size() < 5) throw std::runtime_error("short FCGI_END_REQUEST record");
                reply.appStatus = (byteAt(content.data(), 0) << 24) | (byteAt(content.data(), 1) << 16) |
                                  (byteAt(content.data(), 2) << 8) | byteAt(content.data(), 3);
                reply.protocolStatus = static_cast<int>(byteAt(content.data(), 4));
                reply.ended = true;
                return reply;
            default:
                break;
        }
    }
    // Reached when the connection closes before the end record. ended stays false, and whatever
    // out and err gathered is kept.
    return reply;
}

FcgiReply fcgiRequest(const std::string& socketPath, const FcgiParams& params, const std::string& body,
                      std::size_t chunkSize) {
    FcgiConnection connection(socketPath);
    // A failed send means the agent already answered and hung up: its reply
    // is still waiting to be read.
    bool open = connection.beginRequest() && connection.sendParams(params);
    // A chunkSize of 0 sends the whole body as one piece. Taking the max with 1 keeps step above
    // zero when the body is empty, where the loop does not run anyway.
    std::size_t step = chunkSize == 0 ? std::max<std::size_t>(body.size(), 1) : chunkSize;
    for (std::size_t offset = 0; open && offset < body.size(); offset += step) {
        open = connection.sendStdin(body.substr(offset, step));
    }
    // The result of endStdin is not checked; readReply still collects whatever has arrived.
    if (open) connection.endStdin();
    return connection.readReply();
}

}  // namespace kvatest
