// Shared ground for the process runner's tests: a temporary agent root for
// the log, SIGPIPE ignored as the agent ignores it, and a fixture that fails
// a test which leaks a descriptor or leaves a child behind.
#pragma once

#include <gtest/gtest.h>
#include <string>

#include "temp_dir.h"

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
