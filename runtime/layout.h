// The agent's directory layout. The root is the parent of the working directory
// at the start of serving (the base directory); everything else hangs off it.
// Nothing here creates a directory.
#pragma once

#include <string>

struct LogContext;

// Fixes the root from the working directory; reportSystemError on failure.
void initAgentLayout();

std::string agentRootDir();
std::string tmpDir();       // <root>/tmp
std::string logsDir();      // <root>/logs
std::string internalDir();  // <root>/internal
std::string utilityDir();   // /opt/kva/admin/bin

// utilityDir() joined with name when that file exists; otherwise logs
// "Unable to find utility: %s" at INFO in log and returns "".
std::string findUtility(const LogContext& log, const std::string& name);

// The working directory as the system reports it.
std::string currentDir();
// Boost.Filesystem's parent_path and append rules.
std::string parentPath(const std::string& path);
std::string combinePaths(const std::string& first, const std::string& second);
