/*
 * Creates a uniquely named directory under /tmp with mkdtemp and stores its canonical path. The
 * destructor removes the whole tree, but only in the process that created it.
 */
#include "temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unistd.h>

TempDir::TempDir(const std::string& prefix) : owner_(getpid()) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    // canonical resolves symbolic links in the path, so path() matches what getcwd reports.
    path_ = std::filesystem::canonical(pattern).string();
}

TempDir::~TempDir() {
    if (getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}
