// An open-loop load of agent requests: new requests start at a fixed rate
// whatever became of the earlier ones, each on a connection of its own and
// with a deadline of its own, so that a stall or an outage shows as failed or
// late requests instead of slowing the load down (a closed loop would send
// nothing while the server is away, and hide the outage). One thread and one
// poll loop carry every request, so the rate does not depend on how many are
// under way.
//
//   kva_open_loop TARGET [--query QUERY] [--rate N] [--deadline-ms MS]
//                 [--expect-status CODE] [--expect-body TEXT]
//                 [--started-file FILE] [--ignore-stdin] [--basic-auth-file FILE]
//   TARGET: --unix SOCKET [--param NAME=VALUE]...
//         | --http PORT [--host ADDRESS] [--path PATH]
//         | --https PORT --ca FILE --cert FILE --key FILE [--host ADDRESS]
//                 [--server-name NAME] [--path PATH]
//
// --unix speaks FastCGI to the socket (--param adds a variable); --http sends
// HTTP/1.0 to ADDRESS:PORT (default 127.0.0.1), --https the same over TLS
// with a client certificate, verifying the server's against --ca for NAME
// (default localhost, also the Host header). Every request is a POST of
// PATH (default /) with QUERY (default transactionId=load<pid>-%N&action=test;
// %N becomes the request's number, from 0). An answer passes when its status
// (HTTP's, or FastCGI's Status header, 200 without one) is CODE (default
// 200) and its body is exactly TEXT (default OK). --started-file is made once
// the first answer has passed. --basic-auth-file names a file holding
// "user:password" (one line): every request carries them as HTTP Basic
// credentials (the Authorization header; HTTP_AUTHORIZATION for --unix), for
// an agent with access keys. A file, so that no password shows in ps.
//
// Runs until its standard input ends (unless --ignore-stdin) or SIGTERM or
// SIGINT comes, then waits for the requests under way. Standard output, one
// line per event:
//   sent N                    the Nth request went out
//   failed MS REASON          a request failed MS ms after the start
//   summary sent=N answered=N failed=N longest_ms=N p50_ms=X p99_ms=X
// (the percentiles of the passing answers' times). Exit status 0 after a run,
// failed requests included (they are the measurement), 2 for a usage or
// set-up error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class Target { None, Unix, Http, Https };

struct Settings {
    Target target = Target::None;
    std::string unixPath;
    int port = 0;
    std::string host = "127.0.0.1";
    std::string serverName = "localhost";
    std::string path = "/";
    std::string query;
    std::vector<std::pair<std::string, std::string>> params;
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    double rate = 100;
    int deadlineMs = 60000;
    int expectStatus = 200;
    std::string expectBody = "OK";
    std::string startedFile;
    bool ignoreStdin = false;
    // "Basic ..." or empty.
    std::string authorization;
};

struct SslDeleter {
    void operator()(SSL* tls) const { SSL_free(tls); }
};
struct SslContextDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using UniqueSsl = std::unique_ptr<SSL, SslDeleter>;
using UniqueSslContext = std::unique_ptr<SSL_CTX, SslContextDeleter>;

enum class Phase { Connecting, Handshaking, Sending, Receiving };

struct Request {
    int fd = -1;
    UniqueSsl tls;
    Phase phase = Phase::Connecting;
    // What the next step waits for: TLS may need to read while it sends.
    bool wantsWrite = true;
    std::string toSend;
    std::size_t sent = 0;
    std::string received;
    Clock::time_point started;
};

void appendFastCgiRecord(std::string& out, int type, const std::string& content) {
    const unsigned char header[8] = {1, static_cast<unsigned char>(type), 0, 1,
                                     static_cast<unsigned char>(content.size() >> 8),
                                     static_cast<unsigned char>(content.size()), 0, 0};
    out.append(reinterpret_cast<const char*>(header), sizeof header);
    out += content;
}

void appendLength(std::string& out, std::size_t length) {
    if (length < 128) {
        out += static_cast<char>(length);
        return;
    }
    out += static_cast<char>(0x80 | ((length >> 24) & 0x7f));
    out += static_cast<char>((length >> 16) & 0xff);
    out += static_cast<char>((length >> 8) & 0xff);
    out += static_cast<char>(length & 0xff);
}

void appendPair(std::string& out, const std::string& name, const std::string& value) {
    appendLength(out, name.size());
    appendLength(out, value.size());
    out += name + value;
}

std::string fastCgiRequest(const std::string& query, const std::vector<std::pair<std::string, std::string>>& extra) {
    std::string out;
    appendFastCgiRecord(out, 1, std::string("\0\1\0\0\0\0\0\0", 8));
    std::string params;
    appendPair(params, "REQUEST_METHOD", "POST");
    appendPair(params, "QUERY_STRING", query);
    appendPair(params, "CONTENT_LENGTH", "0");
    for (const auto& [name, value] : extra) appendPair(params, name, value);
    appendFastCgiRecord(out, 4, params);
    appendFastCgiRecord(out, 4, "");
    appendFastCgiRecord(out, 5, "");
    return out;
}

std::string printable(const std::string& text) {
    std::string shown;
    for (char c : text.substr(0, 100)) shown += (c >= ' ' && c < 127) ? c : '.';
    return shown;
}

// "" when status and body are the expected ones, else what differs.
std::string compareAnswer(const Settings& settings, int status, const std::string& body) {
    if (status == settings.expectStatus && body == settings.expectBody) return "";
    return "status " + std::to_string(status) + ", " + std::to_string(body.size()) +
           " bytes of body: " + printable(body);
}

// The CGI answer of FastCGI's standard output: headers up to an empty line,
// a Status header or 200.
std::string checkCgiAnswer(const Settings& settings, const std::string& out) {
    std::size_t end = out.find("\r\n\r\n");
    std::size_t bodyAt = end == std::string::npos ? std::string::npos : end + 4;
    const std::size_t plainEnd = out.find("\n\n");
    if (plainEnd != std::string::npos && (end == std::string::npos || plainEnd < end)) {
        end = plainEnd;
        bodyAt = plainEnd + 2;
    }
    if (end == std::string::npos) return "no end of the headers in " + printable(out);
    int status = 200;
    const std::string headers = "\n" + out.substr(0, end);
    const std::size_t statusAt = headers.find("\nStatus: ");
    if (statusAt != std::string::npos) status = std::atoi(headers.c_str() + statusAt + 9);
    return compareAnswer(settings, status, out.substr(bodyAt));
}

std::string checkFastCgi(const Settings& settings, const std::string& in) {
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
    return checkCgiAnswer(settings, out);
}

std::string checkHttp(const Settings& settings, const std::string& in) {
    if (in.empty()) return "closed without an answer";
    int status = 0;
    if (std::sscanf(in.c_str(), "HTTP/1.%*d %d", &status) != 1) return "no HTTP status line in " + printable(in);
    const std::size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) return "status " + std::to_string(status) + " without the end of the headers";
    return compareAnswer(settings, status, in.substr(end + 4));
}

std::string requestQuery(const Settings& settings, std::uint64_t number) {
    std::string query = settings.query;
    const std::string numberText = std::to_string(number);
    for (std::size_t at = query.find("%N"); at != std::string::npos; at = query.find("%N", at + numberText.size())) {
        query.replace(at, 2, numberText);
    }
    return query;
}

std::string sslErrorText() {
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    if (error == 0) return errno != 0 ? std::strerror(errno) : "connection closed";
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    return text;
}

UniqueSslContext makeClientContext(const Settings& settings) {
    UniqueSslContext context(SSL_CTX_new(TLS_client_method()));
    if (!context || SSL_CTX_load_verify_locations(context.get(), settings.caFile.c_str(), nullptr) != 1 ||
        SSL_CTX_use_certificate_chain_file(context.get(), settings.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context.get(), settings.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        return nullptr;
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    // A front end may close after the answer without a TLS close; the exact
    // body comparison still catches an answer cut short.
    SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    return context;
}

// SIGTERM and SIGINT as a descriptor the poll loop watches; -1 when they
// cannot be caught that way.
int stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
    return signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

class Load {
public:
    Load(const Settings& settings, SSL_CTX* tlsContext, int signalFd)
        : settings_(settings), tlsContext_(tlsContext), signalFd_(signalFd), start_(Clock::now()) {}

    void run() {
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
            if (sending) {
                watched.push_back({signalFd_, POLLIN, 0});
                watched.push_back({settings_.ignoreStdin ? -1 : STDIN_FILENO, POLLIN, 0});
            }
            const std::size_t firstRequest = watched.size();
            std::vector<int> ids;
            for (auto& [id, request] : requests_) {
                watched.push_back({request.fd, static_cast<short>(request.wantsWrite ? POLLOUT : POLLIN), 0});
                ids.push_back(id);
            }
            Clock::time_point wake = sending ? due : Clock::now() + milliseconds(1000);
            for (auto& entry : requests_) wake = std::min(wake, entry.second.started + milliseconds(settings_.deadlineMs));
            const auto waitMs = std::chrono::duration_cast<milliseconds>(wake - Clock::now()).count();
            if (poll(watched.data(), watched.size(), static_cast<int>(std::clamp<long long>(waitMs + 1, 0, 1000))) < 0 &&
                errno != EINTR) {
                std::perror("poll");
                std::exit(2);
            }
            if (sending && (watched[0].revents != 0 || (watched[1].revents != 0 && stdinEnded()))) sending = false;
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (watched[firstRequest + i].revents != 0) progress(ids[i]);
            }
            expireLate();
            std::fflush(stdout);
        }
        std::sort(times_.begin(), times_.end());
        std::printf("summary sent=%llu answered=%llu failed=%llu longest_ms=%lld p50_ms=%.3f p99_ms=%.3f\n",
                    static_cast<unsigned long long>(sent_), static_cast<unsigned long long>(answered_),
                    static_cast<unsigned long long>(failed_), static_cast<long long>(longestMs_), percentile(0.50),
                    percentile(0.99));
        std::fflush(stdout);
    }

private:
    double percentile(double share) const {
        if (times_.empty()) return 0;
        const std::size_t index = static_cast<std::size_t>(share * static_cast<double>(times_.size() - 1) + 0.5);
        return times_[std::min(index, times_.size() - 1)];
    }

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

    // A non-blocking socket connecting to the target; -1 (reported) when it
    // cannot even begin.
    int connectToTarget(bool& connecting) {
        const bool local = settings_.target == Target::Unix;
        const int fd = socket(local ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            failed(std::string("socket: ") + std::strerror(errno));
            return -1;
        }
        int result;
        if (local) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, settings_.unixPath.c_str(), sizeof address.sun_path - 1);
            result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(settings_.port));
            inet_pton(AF_INET, settings_.host.c_str(), &address.sin_addr);
            result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        connecting = result != 0 && errno == EINPROGRESS;
        if (result != 0 && !connecting) {
            failed(std::string("connect: ") + std::strerror(errno));
            close(fd);
            return -1;
        }
        return fd;
    }

    void begin(std::uint64_t number) {
        ++sent_;
        std::printf("sent %llu\n", static_cast<unsigned long long>(sent_));
        const std::string query = requestQuery(settings_, number);
        Request request;
        request.started = Clock::now();
        bool connecting = false;
        request.fd = connectToTarget(connecting);
        if (request.fd < 0) return;
        if (settings_.target == Target::Unix) {
            request.toSend = fastCgiRequest(query, settings_.params);
        } else {
            const std::string credentials =
                settings_.authorization.empty() ? "" : "Authorization: " + settings_.authorization + "\r\n";
            request.toSend = "POST " + settings_.path + "?" + query + " HTTP/1.0\r\nHost: " + settings_.serverName +
                             "\r\n" + credentials + "Content-Length: 0\r\n\r\n";
        }
        const int id = request.fd;
        requests_[id] = std::move(request);
        if (!connecting) connected(id);
    }

    void connected(int id) {
        Request& request = requests_[id];
        if (settings_.target != Target::Https) {
            request.phase = Phase::Sending;
            return;
        }
        request.tls.reset(SSL_new(tlsContext_));
        if (!request.tls || SSL_set_fd(request.tls.get(), request.fd) != 1 ||
            SSL_set_tlsext_host_name(request.tls.get(), settings_.serverName.c_str()) != 1 ||
            SSL_set1_host(request.tls.get(), settings_.serverName.c_str()) != 1) {
            return finish(id, "TLS set-up failed: " + sslErrorText());
        }
        request.phase = Phase::Handshaking;
        handshake(id);
    }

    // False, with the request finished, when the TLS call failed for good;
    // otherwise what it waits for is noted.
    bool tlsMayGoOn(int id, int result, const char* what) {
        Request& request = requests_[id];
        const int error = SSL_get_error(request.tls.get(), result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            request.wantsWrite = error == SSL_ERROR_WANT_WRITE;
            return true;
        }
        finish(id, std::string(what) + ": " + sslErrorText());
        return false;
    }

    void handshake(int id) {
        Request& request = requests_[id];
        errno = 0;
        const int result = SSL_connect(request.tls.get());
        if (result == 1) {
            request.phase = Phase::Sending;
            request.wantsWrite = true;
            return;
        }
        tlsMayGoOn(id, result, "TLS handshake failed");
    }

    void sendSome(int id) {
        Request& request = requests_[id];
        const char* data = request.toSend.data() + request.sent;
        const std::size_t left = request.toSend.size() - request.sent;
        if (request.tls) {
            std::size_t written = 0;
            errno = 0;
            const int result = SSL_write_ex(request.tls.get(), data, left, &written);
            if (result != 1) {
                tlsMayGoOn(id, result, "sending failed");
                return;
            }
            request.sent += written;
        } else {
            const ssize_t count = send(request.fd, data, left, MSG_NOSIGNAL);
            if (count < 0 && errno != EAGAIN && errno != EINTR) {
                return finish(id, std::string("send: ") + std::strerror(errno));
            }
            if (count > 0) request.sent += static_cast<std::size_t>(count);
        }
        if (request.sent == request.toSend.size()) {
            request.phase = Phase::Receiving;
            request.wantsWrite = false;
        }
    }

    void receiveSome(int id) {
        Request& request = requests_[id];
        char buffer[4096];
        if (request.tls) {
            std::size_t count = 0;
            errno = 0;
            const int result = SSL_read_ex(request.tls.get(), buffer, sizeof buffer, &count);
            if (result == 1) {
                request.received.append(buffer, count);
                return;
            }
            if (SSL_get_error(request.tls.get(), result) != SSL_ERROR_ZERO_RETURN) {
                tlsMayGoOn(id, result, "reading the answer failed");
                return;
            }
        } else {
            const ssize_t count = read(request.fd, buffer, sizeof buffer);
            if (count > 0) {
                request.received.append(buffer, static_cast<std::size_t>(count));
                return;
            }
            if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
            if (count < 0) return finish(id, std::string("read: ") + std::strerror(errno));
        }
        finish(id, settings_.target == Target::Unix ? checkFastCgi(settings_, request.received)
                                                     : checkHttp(settings_, request.received));
    }

    void finish(int id, const std::string& failure) {
        Request& request = requests_[id];
        if (failure.empty()) {
            ++answered_;
            const double tookMs = std::chrono::duration<double, std::milli>(Clock::now() - request.started).count();
            times_.push_back(tookMs);
            longestMs_ = std::max(longestMs_, static_cast<long long>(tookMs));
            markStarted();
        } else {
            failed(failure);
        }
        request.tls.reset();
        close(request.fd);
        requests_.erase(id);
    }

    void markStarted() {
        if (settings_.startedFile.empty() || startedMarked_) return;
        startedMarked_ = true;
        const int fd = open(settings_.startedFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }

    void progress(int id) {
        Request& request = requests_[id];
        switch (request.phase) {
            case Phase::Connecting: {
                int error = 0;
                socklen_t length = sizeof error;
                getsockopt(request.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0) return finish(id, std::string("connect: ") + std::strerror(error));
                return connected(id);
            }
            case Phase::Handshaking:
                return handshake(id);
            case Phase::Sending:
                return sendSome(id);
            case Phase::Receiving:
                return receiveSome(id);
        }
    }

    void expireLate() {
        std::vector<int> late;
        for (auto& [id, request] : requests_) {
            if (Clock::now() - request.started >= milliseconds(settings_.deadlineMs)) late.push_back(id);
        }
        for (int id : late) finish(id, "no answer within " + std::to_string(settings_.deadlineMs) + " ms");
    }

    Settings settings_;
    SSL_CTX* tlsContext_;
    int signalFd_;
    Clock::time_point start_;
    std::map<int, Request> requests_;
    std::uint64_t sent_ = 0;
    std::uint64_t answered_ = 0;
    std::uint64_t failed_ = 0;
    long long longestMs_ = 0;
    std::vector<double> times_;
    bool startedMarked_ = false;
};

const char kUsage[] =
    "usage: kva_open_loop (--unix SOCKET [--param NAME=VALUE]... | --http PORT [--host ADDRESS] [--path PATH]\n"
    "       | --https PORT --ca FILE --cert FILE --key FILE [--host ADDRESS] [--server-name NAME] [--path PATH])\n"
    "       [--query QUERY] [--rate N] [--deadline-ms MS] [--expect-status CODE] [--expect-body TEXT]\n"
    "       [--started-file FILE] [--ignore-stdin] [--basic-auth-file FILE]\n";

// "Basic " and the Base64 text of the file's first line ("user:password");
// empty when it cannot be read or holds no colon.
std::string basicCredentialsFrom(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return "";
    char line[1024];
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    if (!read) return "";
    std::string pair = line;
    while (!pair.empty() && (pair.back() == '\n' || pair.back() == '\r')) pair.pop_back();
    if (pair.find(':') == std::string::npos) return "";
    std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]),
                                       reinterpret_cast<const unsigned char*>(pair.data()), static_cast<int>(pair.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return "Basic " + encoded;
}

// False for an unknown option or one without its value.
bool parseOption(Settings& settings, const std::string& option, const char* value) {
    if (value == nullptr) return false;
    const std::string text = value;
    if (option == "--unix") {
        settings.target = Target::Unix;
        settings.unixPath = text;
    } else if (option == "--http" || option == "--https") {
        settings.target = option == "--http" ? Target::Http : Target::Https;
        settings.port = std::atoi(value);
    } else if (option == "--param") {
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos) return false;
        settings.params.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    } else if (option == "--host") {
        settings.host = text;
    } else if (option == "--server-name") {
        settings.serverName = text;
    } else if (option == "--path") {
        settings.path = text;
    } else if (option == "--query") {
        settings.query = text;
    } else if (option == "--ca") {
        settings.caFile = text;
    } else if (option == "--cert") {
        settings.certFile = text;
    } else if (option == "--key") {
        settings.keyFile = text;
    } else if (option == "--rate") {
        settings.rate = std::atof(value);
    } else if (option == "--deadline-ms") {
        settings.deadlineMs = std::atoi(value);
    } else if (option == "--expect-status") {
        settings.expectStatus = std::atoi(value);
    } else if (option == "--expect-body") {
        settings.expectBody = text;
    } else if (option == "--started-file") {
        settings.startedFile = text;
    } else if (option == "--basic-auth-file") {
        settings.authorization = basicCredentialsFrom(text);
        if (settings.authorization.empty()) return false;
        settings.params.emplace_back("HTTP_AUTHORIZATION", settings.authorization);
    } else {
        return false;
    }
    return true;
}

bool complete(const Settings& settings) {
    in_addr probe{};
    const bool network = settings.target == Target::Http || settings.target == Target::Https;
    return settings.target != Target::None && settings.rate > 0 && settings.deadlineMs > 0 &&
           settings.expectStatus > 0 && (!network || (settings.port > 0 && settings.port <= 65535)) &&
           (!network || inet_pton(AF_INET, settings.host.c_str(), &probe) == 1) &&
           (settings.target != Target::Https ||
            (!settings.caFile.empty() && !settings.certFile.empty() && !settings.keyFile.empty()));
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    settings.query = "transactionId=load" + std::to_string(getpid()) + "-%N&action=test";
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--ignore-stdin") {
            settings.ignoreStdin = true;
        } else if (!parseOption(settings, option, i + 1 < argc ? argv[++i] : nullptr)) {
            std::fprintf(stderr, "kva_open_loop: bad option %s\n%s", option.c_str(), kUsage);
            return 2;
        }
    }
    if (!complete(settings)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    UniqueSslContext tlsContext;
    if (settings.target == Target::Https && !(tlsContext = makeClientContext(settings))) {
        std::fprintf(stderr, "kva_open_loop: the certificates cannot be loaded: %s\n", sslErrorText().c_str());
        return 2;
    }
    const int signalFd = stopSignals();
    if (signalFd < 0) {
        std::perror("kva_open_loop: signalfd");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    Load(settings, tlsContext.get(), signalFd).run();
    return 0;
}
