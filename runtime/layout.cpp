#include "runtime/layout.h"

#include <boost/filesystem.hpp>

#include "runtime/errors.h"
#include "runtime/files.h"
#include "runtime/log.h"

namespace {

// The root and the folders below it, joined once: requests ask for them
// many times each.
struct Layout {
    std::string root;
    std::string tmp = "tmp";
    std::string logs = "logs";
    std::string internal = "internal";
};

Layout& layout() {
    static Layout fixed;
    return fixed;
}

}  // namespace

void initAgentLayout() {
    // Start-up has changed into the base directory; the root is its parent and
    // stays fixed even if the working directory moves later.
    if (!layout().root.empty()) return;
    const std::string root = parentPath(currentDir());
    layout() = Layout{root, combinePaths(root, "tmp"), combinePaths(root, "logs"), combinePaths(root, "internal")};
}

const std::string& agentRootDir() { return layout().root; }

const std::string& tmpDir() { return layout().tmp; }

const std::string& logsDir() { return layout().logs; }

const std::string& internalDir() { return layout().internal; }

// The folder's name never ends in a separator, so joining is appending.
std::string internalFile(const char* name) { return layout().internal + '/' + name; }

const std::string& utilityDir() {
    static const std::string dir = combinePaths("/opt/kva", "/admin/bin");
    return dir;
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
