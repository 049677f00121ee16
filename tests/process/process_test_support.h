// Shared ground for the process runner's tests: a temporary agent root for
// the log, SIGPIPE ignored as the agent ignores it, and a fixture that fails
// a test which leaks a descriptor or leaves a child behind.
#pragma once

#include <csignal>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

#include "temp_dir.h"

// Once per process: ignores SIGPIPE and makes <temp>/base the working
// directory before fixing the agent root, so the log is <temp>/logs/agent.log.
const std::string& testAgentRoot();

std::string readWholeFile(const std::string& path);
void writeExecutable(const std::string& path, const std::string& text);
int openDescriptorCount();

// The error text runProgram gives for a failure of its own with errno code.
std::string fatalText(int code, const std::string& stderrSoFar);

// Sends SIGUSR1, caught without SA_RESTART, every millisecond while it lives.
class SignalStorm {
public:
    SignalStorm();
    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;
    ~SignalStorm();

private:
    struct sigaction previous_ {};
    timer_t timer_{};
};

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    int descriptorsBefore_ = 0;
};
