// Both ends of one FastCGI connection in a test: a web server thread that
// sends a prepared stream and collects everything the agent side sends until
// that side closes, and the agent side as a FastCgiConnection.
#pragma once

#include <csignal>
#include <fcntl.h>
#include <cstddef>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "request/fastcgi_connection.h"
#include "runtime/fd.h"

namespace fcgitest {

inline std::string record(unsigned type, const std::string& content, unsigned requestId = 1, unsigned padding = 0) {
    std::string header = fastcgi::encodeHeader(type, requestId, content.size());
    header[6] = static_cast<char>(padding);
    return header + content + std::string(padding, '\x5a');
}

inline std::string beginRecord(unsigned requestId = 1, bool keep = false, unsigned role = fastcgi::kResponder) {
    const std::string body = {static_cast<char>(role >> 8), static_cast<char>(role & 0xff),
                              static_cast<char>(keep ? fastcgi::kKeepConn : 0), 0, 0, 0, 0, 0};
    return record(fastcgi::kBeginRequest, body, requestId);
}

// A stream's records: the data in records of at most 65535 bytes, then the
// empty record that ends it.
inline std::string streamRecords(unsigned type, const std::string& data, unsigned requestId = 1) {
    std::string out;
    for (std::size_t offset = 0; offset < data.size(); offset += fastcgi::kMaxContent) {
        out += record(type, data.substr(offset, fastcgi::kMaxContent), requestId);
    }
    return out + record(type, "", requestId);
}

// Begin, variables and, when complete, the body with its end.
inline std::string requestStream(const fastcgi::Pairs& variables, const std::string& body, unsigned requestId = 1,
                                 bool keep = false, bool complete = true) {
    std::string out = beginRecord(requestId, keep) + streamRecords(fastcgi::kParams, fastcgi::encodePairs(variables), requestId);
    if (!complete) {
        for (std::size_t offset = 0; offset < body.size(); offset += fastcgi::kMaxContent) {
            out += record(fastcgi::kStdin, body.substr(offset, fastcgi::kMaxContent), requestId);
        }
        return out;
    }
    return out + streamRecords(fastcgi::kStdin, body, requestId);
}

struct SeenRecord {
    unsigned type;
    unsigned requestId;
    std::string content;
};

class Peer {
public:
    // The web server sends stream, then keeps its end open (a stalling
    // client) until the agent side closes, or with hangUp shuts its sending
    // side down at once.
    explicit Peer(std::string stream, const ConnectionLimits& limits = ConnectionLimits(), bool hangUp = false) {
        std::signal(SIGPIPE, SIG_IGN);
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
        FileDescriptor agentEnd(ends[0]);
        server_ = FileDescriptor(ends[1]);
        fcntl(agentEnd.get(), F_SETFL, O_NONBLOCK);
        connection_ = std::make_unique<FastCgiConnection>(std::move(agentEnd), limits);
        thread_ = std::thread([this, hangUp, stream = std::move(stream)] {
            std::size_t sent = 0;
            while (sent < stream.size()) {
                const ssize_t count =
                    retryOnEintr([&] { return send(server_.get(), stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL); });
                if (count <= 0) break;
                sent += static_cast<std::size_t>(count);
            }
            if (hangUp) shutdown(server_.get(), SHUT_WR);
            char buffer[65536];
            for (;;) {
                const ssize_t count = retryOnEintr([&] { return read(server_.get(), buffer, sizeof buffer); });
                if (count <= 0) break;
                received_.append(buffer, static_cast<std::size_t>(count));
            }
        });
    }

    ~Peer() {
        if (thread_.joinable()) closeAgentSide();
    }

    FastCgiConnection& connection() { return *connection_; }

    // Reads until the connection has more than NotYet to say, the way the
    // intake does: a poll between the reads, bounded by a minute. A whole
    // request is then taken over for serving.
    FastCgiConnection::Next readWhole() {
        for (;;) {
            const FastCgiConnection::Next next = connection_->readRequest();
            // Handed over as a serving process takes it.
            if (next == FastCgiConnection::Next::Request) connection_->beginServing();
            if (next != FastCgiConnection::Next::NotYet) return next;
            if (connection_->hasBufferedInput()) continue;
            pollfd readable{connection_->fd(), POLLIN, 0};
            if (poll(&readable, 1, 60000) != 1) return next;
        }
    }

    // Closes the agent side and returns the records the web server got.
    std::vector<SeenRecord> closeAgentSide() {
        connection_.reset();
        thread_.join();
        std::vector<SeenRecord> records;
        std::size_t at = 0;
        while (received_.size() - at >= fastcgi::kHeaderSize) {
            const fastcgi::Header header = fastcgi::decodeHeader(received_.data() + at);
            records.push_back({header.type, header.requestId, received_.substr(at + 8, header.contentLength)});
            at += fastcgi::kHeaderSize + header.contentLength + header.paddingLength;
        }
        return records;
    }

    // The concatenated STDOUT of request 1, once the agent side is closed.
    std::string stdoutText() {
        std::string out;
        for (const SeenRecord& seen : closeAgentSide()) {
            if (seen.type == fastcgi::kStdout) out += seen.content;
        }
        return out;
    }

private:
    FileDescriptor server_;
    std::unique_ptr<FastCgiConnection> connection_;
    std::thread thread_;
    std::string received_;
};

}  // namespace fcgitest
