/*
 * Runs helper programs for restart tests and talks to them in lines. LineProcess starts a child
 * with pipes on its stdin and stdout and an append-only log file on its stderr, while a reader
 * thread splits the output into lines that callers wait for by prefix. SocketHolder and
 * OpenLoopLoad drive the two build-named binaries through that protocol: commands go in as lines,
 * and results come back as lines with a known prefix whose numbers are parsed out. NginxFront
 * writes a config that forwards a free loopback port to a FastCGI socket, then runs nginx until it
 * is destroyed. Children are reaped with bounded waits, escalating to SIGKILL when they do not
 * exit.
 */
#include "tests/integration/restart_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/agent_process.h"

#ifndef KVA_SOCKET_HOLDER_BINARY
#error "KVA_SOCKET_HOLDER_BINARY must name kva_socket_holder"
#endif
#ifndef KVA_OPEN_LOOP_BINARY
#error "KVA_OPEN_LOOP_BINARY must name kva_open_loop"
#endif

namespace kvarestart {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno when called, so it must follow the failing call directly, before anything else can
// change errno.
std::runtime_error systemFailure(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Forks and execs argv with the given descriptors on 0, 1 and 2; everything
// is prepared before the fork, since the test runs threads.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err) {
    std::vector<char*> words;
    // execv takes non-const pointers, hence the cast; the c_str pointers stay valid because argv
    // outlives the exec.
    for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) throw systemFailure("fork");
    if (child == 0) {
        // A negative descriptor leaves that stream inherited; the dup2 copies lack O_CLOEXEC, so 0
        // to 2 survive the exec while the originals close; exit status 126 marks a failed
        // redirection and 127 a failed exec.
        if ((in >= 0 && dup2(in, STDIN_FILENO) < 0) || (out >= 0 && dup2(out, STDOUT_FILENO) < 0) ||
            (err >= 0 && dup2(err, STDERR_FILENO) < 0)) {
            _exit(126);
        }
        execv(words[0], words.data());
        _exit(127);
    }
    return child;
}

int openForAppend(const std::string& path) {
    // O_APPEND lets several writers share one log without overwriting; O_CLOEXEC keeps it out of
    // unrelated children.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw systemFailure("open " + path);
    return fd;
}

// Polls every 10 ms until the deadline; returns the raw wait status and sets reaped, or returns -1
// on timeout or on any error but EINTR, leaving reaped untouched.
int waitBounded(pid_t pid, int timeoutMs, bool& reaped) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (Clock::now() < end) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            reaped = true;
            return status;
        }
        if (done < 0 && errno != EINTR) return -1;
        usleep(10000);
    }
    return -1;
}

// Parses the digits after "key="; for example, "summary sent=5 answered=4" with key "answered"
// gives 4, and an absent key gives 0.
std::uint64_t numberAfter(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(key + "=");
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + key.size() + 1));
}

int freePort() {
    // Binding port 0 lets the kernel pick the port; the probe closes on return, so the port is
    // only likely to be free when nginx binds it.
    FileDescriptor probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw systemFailure("no free port");
    }
    return ntohs(address.sin_port);
}

// True once something listens on the loopback port.
bool accepts(int port) {
    FileDescriptor probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

const char* socketHolderBinary() { return KVA_SOCKET_HOLDER_BINARY; }
const char* openLoopBinary() { return KVA_OPEN_LOOP_BINARY; }

// The child's pipe ends are held only in locals, so the parent's copies close when construction
// ends; without that, the reader would never see end of file after the child exits.
LineProcess::LineProcess(const std::vector<std::string>& argv, const std::string& errorPath) {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) throw systemFailure("pipe");
    FileDescriptor childIn(toChild[0]);
    input_.reset(toChild[1]);
    if (pipe2(fromChild, O_CLOEXEC) != 0) throw systemFailure("pipe");
    FileDescriptor childOut(fromChild[1]);
    output_.reset(fromChild[0]);
    FileDescriptor errors(openForAppend(errorPath));
    pid_ = spawn(argv, childIn.get(), childOut.get(), errors.get());
    // Started last, once pid_ and both pipes are set.
    reader_ = std::thread([this] { readLines(); });
}

// Closing input signals end of file to the child; after 60 s it is killed; the reader is joined
// only then, since the pipe reaches end of file once the child is gone.
LineProcess::~LineProcess() {
    input_.reset();
    if (!reaped_ && waitForExit(60000) == -1 && !reaped_) {
        kill(pid_, SIGKILL);
        waitBounded(pid_, 10000, reaped_);
    }
    if (reader_.joinable()) reader_.join();
}

// Runs on the reader thread; each complete line moves into lines_ without its newline, under the
// mutex, and wakes waiters; a trailing part without a newline is dropped at end of file.
void LineProcess::readLines() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(output_.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(count));
        std::size_t end;
        std::lock_guard<std::mutex> lock(mutex_);
        while ((end = pending.find('\n')) != std::string::npos) {
            lines_.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

// Loops over partial writes and EINTR until the whole line, newline included, is written.
void LineProcess::send(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = write(input_.get(), text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw systemFailure("writing to a test program");
        written += static_cast<std::size_t>(count);
    }
}

void LineProcess::closeInput() { input_.reset(); }

// Consumes every line it passes, matching or not, so a skipped line is never returned by a later
// call, but it still counts for linesWith and countLines.
std::string LineProcess::nextLine(const std::string& prefix, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        while (consumed_ < lines_.size()) {
            const std::string& line = lines_[consumed_++];
            if (line.rfind(prefix, 0) == 0) return line;
        }
        if (ended_) throw std::runtime_error("the program ended before a line \"" + prefix + "\"");
        // Waits toward the fixed end time, so repeated wakeups do not stretch the total wait.
        if (changed_.wait_until(lock, end) == std::cv_status::timeout) {
            throw std::runtime_error("no line \"" + prefix + "\" in time");
        }
    }
}

// Counts over every line read so far, consumed or not.
std::size_t LineProcess::countLines(const std::string& prefix) const {
    return linesWith(prefix).size();
}

std::vector<std::string> LineProcess::linesWith(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
}

int LineProcess::waitForExit(int timeoutMs) { return waitBounded(pid_, timeoutMs, reaped_); }

SocketHolder::SocketHolder(const std::string& path, const std::string& owner, const std::string& group,
                           const std::string& mode, unsigned backlog, const std::string& errorPath)
    : process_({socketHolderBinary(), path, owner, group, mode, std::to_string(backlog)}, errorPath) {
    // Blocks until the holder reports that it is ready.
    process_.nextLine("ready");
}

pid_t SocketHolder::start(const std::vector<std::string>& argv) {
    std::string line = "start";
    for (const std::string& word : argv) line += " " + word;
    process_.send(line);
    // substr(8) drops "started ", leaving the pid: "started 4321" gives 4321.
    return static_cast<pid_t>(std::stol(process_.nextLine("started ").substr(8)));
}

int SocketHolder::stop() {
    process_.send("stop");
    // substr(6) drops "ended ", leaving the number reported for the stopped program.
    return std::stoi(process_.nextLine("ended ").substr(6));
}

int SocketHolder::quit() {
    process_.send("quit");
    process_.closeInput();
    // Returns the raw wait status, or -1 if the holder does not exit within 120 s.
    return process_.waitForExit(120000);
}

OpenLoopLoad::OpenLoopLoad(const std::vector<std::string>& targetArgs, int rate, int deadlineMs,
                           const std::string& errorPath)
    : process_(
          [&] {
              std::vector<std::string> argv{openLoopBinary()};
              argv.insert(argv.end(), targetArgs.begin(), targetArgs.end());
              // The binary comes first, then the target's arguments, then the rate and deadline
              // options.
              argv.insert(argv.end(), {"--rate", std::to_string(rate), "--deadline-ms", std::to_string(deadlineMs)});
              return argv;
          }(),
          errorPath) {}

// A count of the lines so far, which grows while the load runs.
std::uint64_t OpenLoopLoad::sent() const { return process_.countLines("sent "); }

std::uint64_t OpenLoopLoad::failed() const { return process_.countLines("failed "); }

LoadSummary OpenLoopLoad::finish() {
    // Closing input makes the load program finish and print its summary, which may take up to 300
    // s.
    process_.closeInput();
    const std::string line = process_.nextLine("summary ", 300000);
    LoadSummary summary;
    summary.sent = numberAfter(line, "sent");
    summary.answered = numberAfter(line, "answered");
    summary.failed = numberAfter(line, "failed");
    // longest_ms is parsed as unsigned and then narrowed.
    summary.longestMs = static_cast<long long>(numberAfter(line, "longest_ms"));
    summary.failures = process_.linesWith("failed ");
    process_.waitForExit(60000);
    return summary;
}

// Temp paths, pid file and logs all go under dir; only the method, query and content length are
// passed to FastCGI.
NginxFront::NginxFront(const std::string& dir, const std::string& socketPath) : port_(freePort()) {
    const std::string config = dir + "/nginx.conf";
    std::ofstream file(config);
    file << "user www-data;\nworker_processes 1;\ndaemon off;\npid " << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/nginx-error.log;\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n  access_log off;\n"
         << "  client_body_temp_path " << dir << "/body;\n  fastcgi_temp_path " << dir << "/fastcgi;\n"
         << "  proxy_temp_path " << dir << "/proxy;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    location / {\n"
         << "      fastcgi_pass unix:" << socketPath << ";\n"
         << "      fastcgi_param REQUEST_METHOD $request_method;\n"
         << "      fastcgi_param QUERY_STRING $query_string;\n"
         << "      fastcgi_param CONTENT_LENGTH $content_length;\n"
         << "      fastcgi_read_timeout 300s;\n      fastcgi_send_timeout 300s;\n"
         << "    }\n  }\n}\n";
    file.close();
    FileDescriptor errors(openForAppend(dir + "/nginx-stderr.log"));
    // stdin stays inherited (-1), and stdout and stderr both go to one log.
    pid_ = spawn({"/usr/sbin/nginx", "-c", config, "-p", dir}, -1, errors.get(), errors.get());
    // Waits up to 60 s for the port to accept or nginx to die; a dead nginx is an error even if
    // the port answered.
    if (!kvatest::eventually([&] { return accepts(port_) || kvatest::processGone(pid_); }, 60000) ||
        kvatest::processGone(pid_)) {
        throw std::runtime_error("nginx did not start; see " + dir + "/nginx-error.log");
    }
}

NginxFront::~NginxFront() {
    bool reaped = false;
    // SIGTERM, then 30 s to exit before SIGKILL and another 10 s.
    kill(pid_, SIGTERM);
    if (waitBounded(pid_, 30000, reaped) == -1 && !reaped) {
        kill(pid_, SIGKILL);
        waitBounded(pid_, 10000, reaped);
    }
}

}  // namespace kvarestart
