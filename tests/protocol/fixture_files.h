// Fixture files of the protocol tests: files and directory trees removed by
// their guards also when a test fails, and utilities under unique names in the
// panel's utility directory.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace protocol_test {

namespace fs = std::filesystem;

constexpr const char* kUtilityDir = "/opt/kva/admin/bin";

inline std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeWhole(const std::string& path, const std::string& content, fs::perms mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.flush()) throw std::runtime_error("cannot write fixture " + path);
    }
    fs::permissions(path, mode);
}

// A file (or directory tree) that is removed when the guard goes, also when
// the test fails half-way.
class ScopedPath {
public:
    explicit ScopedPath(std::string path) : path_(std::move(path)) {}
    ScopedPath(const std::string& path, const std::string& content, fs::perms mode = fs::perms(0644)) : path_(path) {
        writeWhole(path_, content, mode);
    }
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;
    ~ScopedPath() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A name no other test process uses at the same time.
inline std::string uniqueName(const std::string& purpose) {
    static int counter = 0;
    return "kva-protocol-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + purpose;
}

// An executable in the panel's utility directory under a unique name.
class Utility {
public:
    static Utility script(const std::string& purpose, const std::string& body) {
        return Utility(purpose, "#!/bin/sh\n" + body + "\n");
    }
    static Utility probe(const std::string& purpose) { return Utility(purpose, readWhole(KVA_ARGV_PROBE)); }

    const std::string& name() const { return name_; }
    std::string path() const { return std::string(kUtilityDir) + "/" + name_; }

private:
    Utility(const std::string& purpose, const std::string& content)
        : name_(uniqueName(purpose)), file_(prepare(name_), content, fs::perms(0755)) {}
    static std::string prepare(const std::string& name) {
        fs::create_directories(kUtilityDir);
        return std::string(kUtilityDir) + "/" + name;
    }

    std::string name_;
    ScopedPath file_;
};

}  // namespace protocol_test
