// Fixtures shared by the security tests: a temporary directory that removes
// itself, the agent root that one test process works in, and a way to run the
// command-line tools that make test certificates and key-file lines.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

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

    // Puts a regular file where the internal directory was, so that looking
    // up anything below it fails with ENOTDIR; restoreInternalDir undoes it.
    void replaceInternalDirWithFile() const;
    // Brings back the internal directory as the previous calls left it, with
    // mode 0755: after replaceInternalDirWithFile, or a chmod of the directory.
    void restoreInternalDir() const;

    // Empties agent.log, so that the next logMessages() sees only what follows.
    void clearLog() const;
    // "<LEVEL>: <message>" for every line of agent.log, in order.
    std::vector<std::string> logMessages() const;
    // The messages of the ERROR lines of agent.log, without their level.
    std::vector<std::string> errorMessages() const;
    // "" when the ERROR lines are what a lookup of path that failed with
    // reason writes: at least one, each naming both; with reason null, none.
    // Otherwise the lines that do not fit, for the failure message.
    std::string unexpectedErrors(const std::string& path, const char* reason) const;

    // Runs body in a forked child that serves as the agent does: as kvaadm
    // (or nobody, where that account does not exist) when the tests run as
    // root, since root passes every permission check and would never see the
    // refusals the serving account gets. The sandbox's root, logs and internal
    // directories belong to that account while the child runs, as they do in a
    // real installation. Returns the text body returned, or "child failed: ..."
    // when the child could not switch, threw, or did not exit normally.
    std::string runAsServingAccount(const std::function<std::string()>& body) const;

private:
    AgentSandbox();
    std::string logPath() const;
    std::string savedInternalDir() const;
    void handOverTo(uid_t user, gid_t group) const;

    TempDir root_;
};

std::string readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, const std::string& content);

// Runs a program found in PATH with standard input from inputPath and standard
// output and error into outputPath; returns its exit status, or -1 when it
// could not be started or did not exit normally.
int runTool(const std::vector<std::string>& arguments, const std::string& inputPath,
            const std::string& outputPath);
