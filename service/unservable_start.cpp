#include "service/unservable_start.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "request/fastcgi_codec.h"
#include "runtime/errors.h"
#include "runtime/fd.h"

namespace {

// A web server sends its request with the connection; a peer that has not
// said which request it begins by then is closed unanswered.
constexpr long long kBeginWaitMs = 500;
// After the answer, what the web server still sends (a body nobody reads)
// is dropped for a moment, so that its writes do not fail before it has
// read the answer.
constexpr long long kDrainMs = 500;
constexpr std::size_t kDrainBytes = 64 * 1024;
// The reason quotes the operator's option; a screenful is plenty.
constexpr std::size_t kMostReasonBytes = 1024;

long long nowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// True when fd turned readable before untilMs.
bool readableBefore(int fd, long long untilMs) {
    for (;;) {
        const long long left = untilMs - nowMs();
        if (left <= 0) return false;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min(left, 1000LL)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// The id of the request the connection begins; false when its first record
// is no FCGI_BEGIN_REQUEST or does not come in time.
bool beganRequest(int fd, unsigned& requestId) {
    char header[fastcgi::kHeaderSize];
    std::size_t have = 0;
    const long long until = nowMs() + kBeginWaitMs;
    while (have < sizeof header) {
        if (!readableBefore(fd, until)) return false;
        const ssize_t count = ::recv(fd, header + have, sizeof header - have, MSG_DONTWAIT);
        if (count == 0) return false;
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        have += static_cast<std::size_t>(count);
    }
    const fastcgi::Header decoded = fastcgi::decodeHeader(header);
    if (decoded.version != fastcgi::kVersion || decoded.type != fastcgi::kBeginRequest || decoded.requestId == 0) {
        return false;
    }
    requestId = decoded.requestId;
    return true;
}

std::string unavailableAnswer(unsigned requestId, const std::string& reason) {
    const std::string body = "Status: 503 Service Unavailable\r\nContent-type: text/plain\r\n\r\n" +
                             reason.substr(0, kMostReasonBytes) + "\n";
    return fastcgi::encodeRecord(fastcgi::kStdout, requestId, body) +
           fastcgi::encodeHeader(fastcgi::kStdout, requestId, 0) +
           fastcgi::encodeEndRequest(requestId, fastcgi::kRequestComplete);
}

// The answer is a few hundred bytes: a fresh socket's buffer takes it
// whole, and a peer that does not read never holds the agent.
void sendWithoutWaiting(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        sent += static_cast<std::size_t>(count);
    }
}

void dropWhatFollows(int fd) {
    if (::shutdown(fd, SHUT_WR) != 0) return;
    const long long until = nowMs() + kDrainMs;
    std::size_t dropped = 0;
    char scratch[4096];
    while (dropped < kDrainBytes && readableBefore(fd, until)) {
        const ssize_t count = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (count == 0) return;
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return;
        }
        dropped += static_cast<std::size_t>(count);
    }
}

void answer(FileDescriptor connection, const std::string& reason) {
    unsigned requestId = 0;
    if (!beganRequest(connection.get(), requestId)) return;
    sendWithoutWaiting(connection.get(), unavailableAnswer(requestId, reason));
    dropWhatFollows(connection.get());
}

// Descriptor 3 when the environment says it was passed to this process.
// The variables are removed either way: nothing started later may take it.
int passedListener() {
    const char* pidText = std::getenv("LISTEN_PID");
    const char* countText = std::getenv("LISTEN_FDS");
    const bool ours = pidText != nullptr && countText != nullptr && std::string(countText) == "1" &&
                      std::to_string(getpid()) == pidText;
    if (!ours) return -1;
    if (sd_listen_fds(1) != 1) return -1;
    const int fd = SD_LISTEN_FDS_START;
    if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) return -1;
    // The manager's socket comes blocking: an accept on an empty queue
    // must come back at once.
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return -1;
    return fd;
}

// Answers every connection in the queue; false when accepting fails for
// another reason than an empty queue (out of descriptors, say).
bool answerQueue(int listener, const std::string& reason) {
    for (;;) {
        FileDescriptor connection(
            retryOnEintr([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }));
        if (!connection.valid()) return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED;
        answer(std::move(connection), reason);
    }
}

}  // namespace

bool startedByServiceManager() {
    return std::getenv("NOTIFY_SOCKET") != nullptr || std::getenv("INVOCATION_ID") != nullptr;
}

void answerWaitingAsUnservable(const std::string& reason, long long lingerMs) {
    try {
        const int listener = passedListener();
        if (listener < 0) return;
        const long long until = nowMs() + lingerMs;
        // The connection that started the agent waits already: the first
        // look needs no wait.
        for (bool first = true; first || readableBefore(listener, until); first = false) {
            if (!answerQueue(listener, reason)) return;
        }
    } catch (...) {
        // Out of memory for an answer: the agent exits all the same.
    }
}
