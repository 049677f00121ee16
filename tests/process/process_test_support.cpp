/*
 * Gives the process tests a shared footing: one temporary agent root per test program, prepared on
 * first use, with SIGPIPE ignored and the working directory moved inside it before the agent
 * layout is set up. ProcessTest runs that preparation before each test, arms an alarm, and
 * compares open descriptors and unreaped children before and after. SignalStorm floods the process
 * with signals for as long as it lives, and fatalText builds the stderr text a failed run is
 * expected to carry.
 */
#include "process_test_support.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/layout.h"
#include "runtime/log.h"

const std::string& testAgentRoot() {
    static const TempDir root;
    static const bool prepared = [] {
        // Ignoring SIGPIPE makes a write to a pipe without a reader fail with EPIPE instead of
        // ending the test program.
        if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) throw std::runtime_error("signal failed");
        const std::string base = root.path() + "/base";
        if (mkdir(base.c_str(), 0700) != 0 || chdir(base.c_str()) != 0) {
            throw std::runtime_error("cannot enter " + base);
        }
        initAgentLayout();
        return true;
    }();
    (void)prepared;
    return root.path();
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeExecutable(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// The iterator's own open descriptor is counted too, but it is there on every call, so a
// comparison between two counts is unaffected.
int openDescriptorCount() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

std::string fatalText(int code, const std::string& stderrSoFar) {
    return std::string("A fatal error has occured: ") + strerror(code) +
           "\nThe program has put on stderr the following:\n" + stderrSoFar;
}

namespace {
void ignoreSignal(int) {}
}  // namespace

SignalStorm::SignalStorm() {
    // sa_flags stays zero, so SA_RESTART is off: each signal makes a blocked poll, write or
    // waitpid fail with EINTR.
    struct sigaction action {};
    action.sa_handler = ignoreSignal;
    if (sigaction(SIGUSR1, &action, &previous_) != 0) throw std::runtime_error("sigaction failed");
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGUSR1;
    if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) throw std::runtime_error("timer_create failed");
    // Interval and first expiry are both one millisecond.
    const itimerspec every{{0, 1000000}, {0, 1000000}};
    if (timer_settime(timer_, 0, &every, nullptr) != 0) throw std::runtime_error("timer_settime failed");
}

SignalStorm::~SignalStorm() {
    // The timer goes before the old handler returns, so no SIGUSR1 arrives under a disposition
    // that may end the process.
    timer_delete(timer_);
    sigaction(SIGUSR1, &previous_, nullptr);
}

void ProcessTest::SetUp() {
    testAgentRoot();
    // A runner that stops draining a pipe hangs instead of failing; the alarm
    // turns that into a failure.
    alarm(120);
    // The log holds its file open from its set-up on: not a leak of the test.
    Logger::instance();
    descriptorsBefore_ = openDescriptorCount();
}

void ProcessTest::TearDown() {
    alarm(0);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore_) << "a descriptor leaked";
    int status = 0;
    int leftovers = 0;
    while (waitpid(-1, &status, WNOHANG) > 0) ++leftovers;  // so that later tests start clean
    EXPECT_EQ(leftovers, 0) << "a child was left unreaped";
}
