// A mkdtemp directory under /tmp for one test, removed with everything below
// it when the guard goes, also when the test fails. Only the process that
// made it removes it: a forked child that ends through exit() destroys its
// copies of static fixtures too.
#pragma once

#include <string>
#include <sys/types.h>

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kva-test");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    // Resolved, as getcwd reports it once a test has changed into it.
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    pid_t owner_;
};
