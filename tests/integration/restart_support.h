// What the restart tests drive: the socket holder (kva_socket_holder, which
// passes one listening socket to agent after agent as systemd does), the
// open-loop load (kva_open_loop) and an nginx in front of the agent's
// socket. Each is a child process ended and reaped when its object goes.
// Set-up failures throw std::runtime_error.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "runtime/fd.h"

namespace kvarestart {

// A program whose standard input the test writes and whose standard output
// it reads line by line (on a thread of its own); standard error goes to
// errorPath.
class LineProcess {
public:
    LineProcess(const std::vector<std::string>& argv, const std::string& errorPath);
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;
    ~LineProcess();

    void send(const std::string& line);
    void closeInput();
    // The first unread line that begins with prefix; the lines before it are
    // passed over. Throws when none comes within timeoutMs or the program
    // ended.
    std::string nextLine(const std::string& prefix, int timeoutMs = 120000);
    // Lines that begin with prefix, read so far.
    std::size_t countLines(const std::string& prefix) const;
    std::vector<std::string> linesWith(const std::string& prefix) const;
    // Waits (bounded) for the program to end; its wait status, or -1.
    int waitForExit(int timeoutMs);

private:
    void readLines();

    pid_t pid_ = -1;
    bool reaped_ = false;
    FileDescriptor input_;
    FileDescriptor output_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::size_t consumed_ = 0;
    bool ended_ = false;
};

// kva_socket_holder on path with owner, group, octal mode and backlog.
class SocketHolder {
public:
    SocketHolder(const std::string& path, const std::string& owner, const std::string& group,
                 const std::string& mode, unsigned backlog, const std::string& errorPath);
    // Starts argv (the agent's command line) with the socket; its pid.
    pid_t start(const std::vector<std::string>& argv);
    // SIGTERM to the program started last, waited for; its wait status.
    int stop();
    // Ends the holder, which removes the socket file.
    int quit();

private:
    LineProcess process_;
};

struct LoadSummary {
    std::uint64_t sent = 0;
    std::uint64_t answered = 0;
    std::uint64_t failed = 0;
    long long longestMs = 0;
    std::vector<std::string> failures;  // "failed MS REASON" lines
};

// kva_open_loop at rate requests/s on targetArgs ("--unix PATH" or
// "--http PORT"), each request with a deadline of deadlineMs.
class OpenLoopLoad {
public:
    OpenLoopLoad(const std::vector<std::string>& targetArgs, int rate, int deadlineMs, const std::string& errorPath);
    std::uint64_t sent() const;
    std::uint64_t failed() const;
    // Stops sending, waits for the requests under way.
    LoadSummary finish();

private:
    LineProcess process_;
};

// nginx (as root, workers as www-data) passing POST requests on 127.0.0.1 to
// the FastCGI socket, from a configuration in dir.
class NginxFront {
public:
    NginxFront(const std::string& dir, const std::string& socketPath);
    NginxFront(const NginxFront&) = delete;
    NginxFront& operator=(const NginxFront&) = delete;
    ~NginxFront();
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// The programs under tests/restart.
const char* socketHolderBinary();
const char* openLoopBinary();

}  // namespace kvarestart
