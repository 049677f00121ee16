#include "runtime/layout.h"

#include <boost/filesystem.hpp>

#include "runtime/errors.h"
#include "runtime/files.h"
#include "runtime/log.h"

namespace {

std::string& agentRoot() {
    static std::string root;
    return root;
}

}  // namespace

void initAgentLayout() {
    // Start-up has changed into the base directory; the root is its parent and
    // stays fixed even if the working directory moves later.
    if (!agentRoot().empty()) return;
    agentRoot() = parentPath(currentDir());
}

std::string agentRootDir() {
    return agentRoot();
}

std::string tmpDir() {
    return combinePaths(agentRootDir(), "tmp");
}

std::string logsDir() {
    return combinePaths(agentRootDir(), "logs");
}

std::string internalDir() {
    return combinePaths(agentRootDir(), "internal");
}

std::string utilityDir() {
    return combinePaths("/opt/kva", "/admin/bin");
}

std::string findUtility(const LogContext& log, const std::string& name) {
    const std::string path = combinePaths(utilityDir(), name);
    if (fileExists(path)) return path;
    logInfo(log, "Unable to find utility: " + truncateForLogging(path));
    return "";
}

std::string currentDir() {
    try {
        return boost::filesystem::current_path().string();
    } catch (const std::exception& e) {
        reportSystemError(formatString("Unable to get current dir. Error occured: %s", e.what()));
    }
}

std::string parentPath(const std::string& path) {
    try {
        return boost::filesystem::path(path).parent_path().string();
    } catch (const std::exception& e) {
        reportSystemError(
            formatString("Unable to get parent directory path to %s. Error occured: %s", path.c_str(), e.what()));
    }
}

std::string combinePaths(const std::string& first, const std::string& second) {
    try {
        return (boost::filesystem::path(first) / second).string();
    } catch (const std::exception& e) {
        reportSystemError(formatString("Unable to combine paths %s and %s. Error occured: %s", first.c_str(),
                                       second.c_str(), e.what()));
    }
}
