// Helpers shared by the runtime tests: a temporary directory that goes away
// with its guard, file inspection, and reading what the log gained.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "runtime/log.h"
#include "temp_dir.h"

inline std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void putContent(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

inline bool entryExists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

inline mode_t permissionsOf(const std::string& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("lstat failed for " + path);
    return status.st_mode & 07777;
}

// What the agent log gained since the tail was made.
class LogTail {
public:
    LogTail() : start_(contentOf(Logger::instance().path()).size()) {}
    std::string appended() const {
        const std::string all = contentOf(Logger::instance().path());
        return all.size() >= start_ ? all.substr(start_) : all;
    }

private:
    std::size_t start_;
};

// Puts the process umask back when a test ends, also a failing one.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;
    ~UmaskGuard() { ::umask(previous_); }

private:
    mode_t previous_;
};

inline mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// The agent root of the test process: the parent of the base directory that
// the environment changes into before the layout is fixed.
const std::string& testAgentRoot();
const std::string& testBaseDir();

// Changes back to the base directory when a test ends.
class BaseDirReturn {
public:
    BaseDirReturn() = default;
    BaseDirReturn(const BaseDirReturn&) = delete;
    BaseDirReturn& operator=(const BaseDirReturn&) = delete;
    ~BaseDirReturn() {
        if (::chdir(testBaseDir().c_str()) != 0) std::abort();
    }
};
