// Fixtures shared by the security tests: a temporary directory that removes
// itself, the agent root that one test process works in, and a way to run the
// command-line tools that make test certificates and key-file lines.
#pragma once

#include <string>
#include <vector>

#include "temp_dir.h"

// The agent root of this test process, <tmp>: the working directory is
// <tmp>/www and the layout is fixed from it on first use, before anything logs.
class AgentSandbox {
public:
    static AgentSandbox& instance();

    std::string internalFile(const std::string& name) const;
    void writeInternalFile(const std::string& name, const std::string& content) const;
    // Removes a file or directory of the internal directory; a missing one is fine.
    void removeInternalEntry(const std::string& name) const;

    // Empties agent.log, so that the next logMessages() sees only what follows.
    void clearLog() const;
    // "<LEVEL>: <message>" for every line of agent.log, in order.
    std::vector<std::string> logMessages() const;

private:
    AgentSandbox();
    std::string logPath() const;

    TempDir root_;
};

std::string readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, const std::string& content);

// Runs a program found in PATH with standard input from inputPath and standard
// output and error into outputPath; returns its exit status, or -1 when it
// could not be started or did not exit normally.
int runTool(const std::vector<std::string>& arguments, const std::string& inputPath,
            const std::string& outputPath);
