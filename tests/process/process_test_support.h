// Shared ground for the process runner's tests: a temporary agent root for
// the log, SIGPIPE ignored as the agent ignores it, and a fixture that fails
// a test which leaks a descriptor or leaves a child behind.
#pragma once

#include <gtest/gtest.h>
#include <string>

// A mkdtemp directory, removed with its contents when the guard goes (only by
// the process that made it: children that end through exit() run static
// destructors too).
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    pid_t owner_;
};

// Once per process: ignores SIGPIPE and makes <temp>/base the working
// directory before fixing the agent root, so the log is <temp>/logs/agent.log.
const std::string& testAgentRoot();

std::string readWholeFile(const std::string& path);
void writeExecutable(const std::string& path, const std::string& text);
int openDescriptorCount();

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    int descriptorsBefore_ = 0;
};
