// An open-loop load of `test` requests: new requests start at a fixed rate
// whatever became of the earlier ones, each on a connection of its own and
// with a deadline of its own, so that a stall or an outage shows as failed or
// late requests instead of slowing the load down (a closed loop would send
// nothing while the server is away, and hide the outage).
//
//   kva_open_loop (--unix SOCKET | --http PORT) [--rate N] [--deadline-ms MS]
//
// --unix speaks FastCGI to the socket; --http sends HTTP/1.0 to 127.0.0.1:PORT
// (a front end). Every answer must be exactly the agent's "OK". Runs until its
// standard input ends, then waits for the requests under way. Standard output,
// one line per event:
//   sent N                    the Nth request went out
//   failed MS REASON          a request failed MS ms after the start
//   summary sent=N answered=N failed=N longest_ms=N
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char kFastCgiAnswer[] = "Content-type: text/html\n\nOK";

struct Settings {
    std::string unixPath;
    int httpPort = 0;
    double rate = 100;
    int deadlineMs = 60000;
};

struct Request {
    int fd = -1;
    std::string toSend;
    std::size_t sent = 0;
    std::string received;
    Clock::time_point started;
    bool connecting = false;
};

void appendFastCgiRecord(std::string& out, int type, const std::string& content) {
    const unsigned char header[8] = {1, static_cast<unsigned char>(type), 0, 1,
                                     static_cast<unsigned char>(content.size() >> 8),
                                     static_cast<unsigned char>(content.size()), 0, 0};
    out.append(reinterpret_cast<const char*>(header), sizeof header);
    out += content;
}

void appendPair(std::string& out, const std::string& name, const std::string& value) {
    out += static_cast<char>(name.size());
    out += static_cast<char>(value.size());
    out += name + value;
}

std::string fastCgiRequest(const std::string& query) {
    std::string out;
    appendFastCgiRecord(out, 1, std::string("\0\1\0\0\0\0\0\0", 8));
    std::string params;
    appendPair(params, "REQUEST_METHOD", "POST");
    appendPair(params, "QUERY_STRING", query);
    appendPair(params, "CONTENT_LENGTH", "0");
    appendFastCgiRecord(out, 4, params);
    appendFastCgiRecord(out, 4, "");
    appendFastCgiRecord(out, 5, "");
    return out;
}

// "" when the answer is the agent's OK, else what is wrong with it.
std::string checkFastCgi(const std::string& in) {
    std::string out;
    std::size_t at = 0;
    bool ended = false;
    while (at + 8 <= in.size()) {
        const auto* h = reinterpret_cast<const unsigned char*>(in.data() + at);
        const std::size_t length = (static_cast<std::size_t>(h[4]) << 8) | h[5];
        if (at + 8 + length + h[6] > in.size()) break;
        if (h[1] == 6) out.append(in, at + 8, length);
        if (h[1] == 3) ended = true;
        at += 8 + length + h[6];
    }
    if (!ended) return in.empty() ? "closed without an answer" : "answer cut short";
    return out == kFastCgiAnswer ? "" : "wrong answer";
}

std::string checkHttp(const std::string& in) {
    if (in.empty()) return "closed without an answer";
    const std::size_t end = in.find("\r\n\r\n");
    const std::string status = in.substr(0, in.find("\r\n"));
    if (status.find(" 200 ") == std::string::npos) return "status " + status.substr(std::min<std::size_t>(9, status.size()), 3);
    if (end == std::string::npos || in.substr(end + 4) != "OK") return "wrong answer";
    return "";
}

class Load {
public:
    explicit Load(const Settings& settings) : settings_(settings), start_(Clock::now()) {}

    int run() {
        bool sending = true;
        std::uint64_t next = 0;
        while (sending || !requests_.empty()) {
            const Clock::time_point due = start_ + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(next / settings_.rate));
            if (sending && Clock::now() >= due) {
                begin(next++);
                continue;
            }
            std::vector<pollfd> watched;
            std::vector<int> ids;
            if (sending) watched.push_back({STDIN_FILENO, POLLIN, 0});
            for (auto& [id, request] : requests_) {
                watched.push_back({request.fd, static_cast<short>(wantsToWrite(request) ? POLLOUT : POLLIN), 0});
                ids.push_back(id);
            }
            Clock::time_point wake = sending ? due : Clock::now() + milliseconds(1000);
            for (auto& entry : requests_) wake = std::min(wake, entry.second.started + milliseconds(settings_.deadlineMs));
            const auto waitMs = std::chrono::duration_cast<milliseconds>(wake - Clock::now()).count();
            poll(watched.data(), watched.size(), static_cast<int>(std::clamp<long long>(waitMs + 1, 0, 1000)));
            std::size_t index = 0;
            if (sending) {
                if (watched[0].revents != 0 && stdinEnded()) sending = false;
                index = 1;
            }
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (watched[index + i].revents != 0) progress(ids[i]);
            }
            expireLate();
            std::fflush(stdout);
        }
        std::printf("summary sent=%llu answered=%llu failed=%llu longest_ms=%lld\n",
                    static_cast<unsigned long long>(sent_), static_cast<unsigned long long>(answered_),
                    static_cast<unsigned long long>(failed_), static_cast<long long>(longestMs_));
        std::fflush(stdout);
        return 0;
    }

private:
    static bool wantsToWrite(const Request& request) { return request.connecting || request.sent < request.toSend.size(); }

    bool stdinEnded() {
        char buffer[256];
        const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
        return count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN);
    }

    long long sinceStartMs() const {
        return std::chrono::duration_cast<milliseconds>(Clock::now() - start_).count();
    }

    void failed(const std::string& reason) {
        ++failed_;
        std::printf("failed %lld %s\n", sinceStartMs(), reason.c_str());
    }

    void begin(std::uint64_t number) {
        ++sent_;
        std::printf("sent %llu\n", static_cast<unsigned long long>(sent_));
        const std::string query = "transactionId=load" + std::to_string(getpid()) + "-" + std::to_string(number) +
                                  "&action=test";
        Request request;
        request.started = Clock::now();
        int result = 0;
        if (!settings_.unixPath.empty()) {
            request.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, settings_.unixPath.c_str(), sizeof address.sun_path - 1);
            result = connect(request.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            request.toSend = fastCgiRequest(query);
        } else {
            request.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(settings_.httpPort));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            result = connect(request.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            request.toSend = "POST /?" + query + " HTTP/1.0\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
        }
        if (result != 0 && errno == EINPROGRESS) {
            request.connecting = true;
        } else if (result != 0) {
            failed(std::string("connect: ") + std::strerror(errno));
            close(request.fd);
            return;
        }
        const int id = request.fd;
        requests_[id] = std::move(request);
    }

    void finish(int id, const std::string& failure) {
        Request& request = requests_[id];
        if (failure.empty()) {
            ++answered_;
            longestMs_ = std::max<long long>(
                longestMs_, std::chrono::duration_cast<milliseconds>(Clock::now() - request.started).count());
        } else {
            failed(failure);
        }
        close(request.fd);
        requests_.erase(id);
    }

    void progress(int id) {
        Request& request = requests_[id];
        if (request.connecting) {
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(request.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) return finish(id, std::string("connect: ") + std::strerror(error));
            request.connecting = false;
        }
        if (request.sent < request.toSend.size()) {
            const ssize_t count = send(request.fd, request.toSend.data() + request.sent,
                                       request.toSend.size() - request.sent, MSG_NOSIGNAL);
            if (count < 0 && errno != EAGAIN && errno != EINTR) {
                return finish(id, std::string("send: ") + std::strerror(errno));
            }
            if (count > 0) request.sent += static_cast<std::size_t>(count);
            return;
        }
        char buffer[4096];
        const ssize_t count = read(request.fd, buffer, sizeof buffer);
        if (count > 0) {
            request.received.append(buffer, static_cast<std::size_t>(count));
            return;
        }
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (count < 0) return finish(id, std::string("read: ") + std::strerror(errno));
        finish(id, settings_.unixPath.empty() ? checkHttp(request.received) : checkFastCgi(request.received));
    }

    void expireLate() {
        std::vector<int> late;
        for (auto& [id, request] : requests_) {
            if (Clock::now() - request.started >= milliseconds(settings_.deadlineMs)) late.push_back(id);
        }
        for (int id : late) finish(id, "no answer within " + std::to_string(settings_.deadlineMs) + " ms");
    }

    Settings settings_;
    Clock::time_point start_;
    std::map<int, Request> requests_;
    std::uint64_t sent_ = 0;
    std::uint64_t answered_ = 0;
    std::uint64_t failed_ = 0;
    long long longestMs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--unix") {
            settings.unixPath = argv[i + 1];
        } else if (option == "--http") {
            settings.httpPort = std::atoi(argv[i + 1]);
        } else if (option == "--rate") {
            settings.rate = std::atof(argv[i + 1]);
        } else if (option == "--deadline-ms") {
            settings.deadlineMs = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if ((settings.unixPath.empty() == (settings.httpPort == 0)) || settings.rate <= 0 || settings.deadlineMs <= 0) {
        std::fprintf(stderr, "usage: kva_open_loop (--unix SOCKET | --http PORT) [--rate N] [--deadline-ms MS]\n");
        return 2;
    }
    return Load(settings).run();
}
