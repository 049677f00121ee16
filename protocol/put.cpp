#include "protocol/put.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "process/runner.h"
#include "protocol/printable.h"
#include "protocol/transaction.h"
#include "request/request.h"
#include "runtime/errors.h"
#include "runtime/fd.h"
#include "runtime/files.h"
#include "runtime/layout.h"
#include "runtime/log.h"
#include "runtime/plain_name.h"

namespace {

constexpr const char* kWrapperName = "agent_put_wrapper.sh";
// Bodies of any size pass through this much memory.
constexpr std::size_t kChunkSize = 64 * 1024;

std::string requiredParam(const LogContext& log, Request& request, const char* name) {
    std::string value = request.getParam(name, "GET");
    if (value.empty()) reportSystemError(log, formatString("GET param '%s' is empty", name));
    return value;
}

[[noreturn]] void reportBodyFileError(const LogContext& log, const std::string& path, int error) {
    reportSystemError(log, formatString("Unable to create file '%s'. The reason: %s", path.c_str(), std::strerror(error)));
}

[[noreturn]] void reportWriteError(const LogContext& log, int error) {
    reportSystemError(log, formatString("Unable to write data to file: %s", std::strerror(error)));
}

// The body goes into an unnamed file that gets its name only once it is
// whole: a failed upload, or a process that dies during the body, leaves
// nothing under the name, which neither blocks a retry nor reaches the
// wrapper or a later exec as if it were complete.
void storeBody(const Transaction& transaction, const std::string& file, const std::string& path, Request& request) {
    const LogContext& log = transaction.log();
    const FileDescriptor unnamed = createUnnamedFile(log, transaction.directory(), file, path);
    // saveRequestBody closes its stream; the name is given through the
    // descriptor kept here.
    FileDescriptor forStream(::fcntl(unnamed.get(), F_DUPFD_CLOEXEC, 0));
    if (!forStream.valid()) reportBodyFileError(log, path, errno);
    FILE* stream = ::fdopen(forStream.get(), "w+b");
    if (stream == nullptr) reportBodyFileError(log, path, errno);
    forStream.release();
    saveRequestBody(log, stream, request);
    linkUnnamedFile(log, unnamed, transaction.directory(), file, path);
}

void runWrapper(const Transaction& transaction, const std::string& path, const std::string& tar,
                const RunLimits& limits) {
    const LogContext& log = transaction.log();
    const std::vector<std::string> args = {kWrapperName, "--chdir", transaction.path(), "--path", path, "--tar", tar};
    const std::string wrapper = combinePaths(internalDir(), kWrapperName);
    if (!fileExists(wrapper)) {
        reportSystemError(log, formatString("Unable to find internal agent utility: %s", wrapper.c_str()));
    }
    std::string output;
    std::string error;
    const RunPlace place{transaction.directory(), log};
    if (runProgram(wrapper, args, std::string(), output, error, EnvAdditions(), limits, place) != 0) {
        reportSystemError(log, formatString("Unable to save file: utility 'agent_put_wrapper.sh' is failed. The reason: '%s'",
                                       error.c_str()));
    }
}

}  // namespace

void saveRequestBody(const LogContext& log, FILE* file, Request& request) {
    UniqueFile owner(file);
    const unsigned long long length = parseContentLength(request.getHeader("CONTENT_LENGTH"));
    std::vector<char> buffer(kChunkSize);
    unsigned long long stored = 0;
    while (stored < length) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<unsigned long long>(buffer.size(), length - stored));
        const std::size_t received = request.readContent(buffer.data(), wanted);
        if (received == 0) {
            reportSystemError(log, formatString("Unable to save file: the body ended after %llu of %llu bytes", stored, length));
        }
        if (std::fwrite(buffer.data(), 1, received, owner.get()) != received) reportWriteError(log, errno);
        stored += received;
    }
    // Buffered bytes meet a full disk only here.
    if (owner.close() != 0) reportWriteError(log, errno);
}

void putAction(Request& request, const Transaction& transaction, const RunLimits& limits) {
    const LogContext& log = transaction.log();
    logDebug(log, "QUERY STRING: " + truncateForLogging(request.getHeader("QUERY_STRING")));
    const std::string file = requiredParam(log, request, "file");
    // The name is given below the transaction's directory: one plain name
    // keeps the upload inside it.
    if (!isPlainName(file)) {
        reportSystemError(log, formatString("Invalid file name: %s", printableName(file).c_str()));
    }
    const std::string tar = requiredParam(log, request, "tar");

    const std::string directory = transaction.path();
    logInfo(log, "Save file '" + truncateForLogging(file) + "' to directory '" + directory + "'");
    const std::string path = combinePaths(directory, file);
    storeBody(transaction, file, path, request);
    runWrapper(transaction, path, tar, limits);
    logInfo(log, "STATUS: SUCCESS");
    request.print("OK");
}
