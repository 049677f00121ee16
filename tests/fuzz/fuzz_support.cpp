#include "tests/fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/errors.h"
#include "runtime/fd.h"
#include "runtime/files.h"
#include "runtime/layout.h"
#include "runtime/log.h"

namespace {

constexpr unsigned kCallsPerLog = 4096;

[[noreturn]] void failSetup(const std::string& what) {
    dprintf(STDERR_FILENO, "fuzz set-up: %s: %s\n", what.c_str(), std::strerror(errno));
    std::abort();
}

std::string& scratchRootPath() {
    static std::string path;
    return path;
}

// Registered after the log exists, so it runs before the log goes away: a
// failing removal still has a log to write to.
void removeScratchRoot() {
    try {
        removeTree(scratchRootPath(), true);
    } catch (const std::exception& e) {
        dprintf(STDERR_FILENO, "fuzz clean-up: %s\n", e.what());
    }
}

std::string makeScratchRoot() {
    const char* base = std::getenv("TMPDIR");
    const std::string pattern = std::string(base && *base ? base : "/tmp") + "/kva-fuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) failSetup("mkdtemp " + pattern);
    return buffer.data();
}

ssize_t discardWrite(void* /*cookie*/, const char* /*data*/, std::size_t size) { return static_cast<ssize_t>(size); }

}  // namespace

void requireThat(bool holds, const char* property) {
    if (holds) return;
    dprintf(STDERR_FILENO, "property does not hold: %s\n", property);
    std::abort();
}

std::string inputText(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

void discardStandardErrorStream() {
    cookie_io_functions_t discard{};
    discard.write = discardWrite;
    FILE* sink = fopencookie(nullptr, "w", discard);
    if (sink == nullptr) failSetup("fopencookie");
    // glibc lets a program assign its standard streams; the stream that
    // libFuzzer prints to was taken before this runs.
    stderr = sink;
}

void useScratchAgentRoot() {
    const std::string root = makeScratchRoot();
    scratchRootPath() = root;
    const std::string base = combinePaths(root, "www");
    makeDir(base);
    makeDir(combinePaths(root, "internal"));
    // The layout takes the parent of the working directory as the root;
    // libFuzzer keeps writing its artifacts to the directory it started in.
    const std::string previous = currentDir();
    requireThat(::chdir(base.c_str()) == 0, "entering the scratch base directory");
    initAgentLayout();
    requireThat(::chdir(previous.c_str()) == 0, "returning to the start directory");
    requireThat(agentRootDir() == root, "the agent root is the scratch directory");
    Logger::instance();
    if (std::atexit(removeScratchRoot) != 0) failSetup("atexit");
}

void keepAgentLogShort() {
    static unsigned calls = 0;
    if (++calls % kCallsPerLog != 0) return;
    const std::string& path = Logger::instance().path();
    if (retryOnEintr([&] { return truncate(path.c_str(), 0); }) != 0 && errno != ENOENT) failSetup("truncate " + path);
}

void replaceFile(const std::string& path, const std::string& content) {
    FileDescriptor file(retryOnEintr([&] { return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }));
    if (!file.valid()) failSetup("open " + path);
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t count =
            retryOnEintr([&] { return write(file.get(), content.data() + written, content.size() - written); });
        if (count < 0) failSetup("write " + path);
        written += static_cast<std::size_t>(count);
    }
    if (file.close() != 0) failSetup("close " + path);
}
