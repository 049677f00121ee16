// The agent's directory layout. The root is the parent of the working directory
// at the start of serving (the base directory); everything else hangs off it.
// Nothing here creates a directory.
#pragma once

#include <string>

struct LogContext;

// Fixes the root from the working directory; reportSystemError on failure.
void initAgentLayout();

const std::string& agentRootDir();
const std::string& tmpDir();       // <root>/tmp
const std::string& logsDir();      // <root>/logs
const std::string& internalDir();  // <root>/internal
const std::string& utilityDir();   // /opt/kva/admin/bin
// <root>/internal/<name> for a fixed name of the agent's own (no separator).
std::string internalFile(const char* name);

// utilityDir() joined with name when that file exists; otherwise logs
// "Unable to find utility: %s" at INFO in log and returns "".
std::string findUtility(const LogContext& log, const std::string& name);

// The working directory as the system reports it.
std::string currentDir();
// Boost.Filesystem's parent_path and append rules.
std::string parentPath(const std::string& path);
std::string combinePaths(const std::string& first, const std::string& second);
