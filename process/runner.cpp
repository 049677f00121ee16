#include "process/runner.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "process/pipes.h"
#include "runtime/errors.h"
#include "runtime/log.h"

namespace {

struct FreeDeleter {
    void operator()(char* text) const { free(text); }
};

// The child's argument vector: a NUL-terminated copy of every argument and a
// terminating null pointer, owned for the length of one call.
class ArgumentVector {
public:
    explicit ArgumentVector(const std::vector<std::string>& args) {
        copies_.reserve(args.size());
        pointers_.reserve(args.size() + 1);
        for (const std::string& arg : args) {
            char* copy = strdup(arg.c_str());
            if (copy == nullptr) throw std::bad_alloc();
            copies_.emplace_back(copy);
            pointers_.push_back(copy);
        }
        pointers_.push_back(nullptr);
    }

    char* const* data() const { return pointers_.data(); }

private:
    std::vector<std::unique_ptr<char, FreeDeleter>> copies_;
    std::vector<char*> pointers_;
};

// The fatal text wraps what the program wrote on stderr. That part is cut at
// its end so that the whole stays a JSON string and within the run's output
// limit; the text's own start is never cut. Built without printf, which
// stops at a NUL byte and cannot produce more than INT_MAX bytes.
void replaceWithFatalText(int code, std::string& error, std::size_t maxOutput) {
    const std::string start = std::string("A fatal error has occured: ") + strerror(code) +
                              "\nThe program has put on stderr the following:\n";
    std::size_t limit = INT_MAX;
    if (maxOutput > 0) limit = std::min(limit, maxOutput);
    const std::size_t room = limit > start.size() ? limit - start.size() : 0;
    if (error.size() > room) error.resize(room);
    error.insert(0, start);
}

}  // namespace

int runProgram(const std::string& path, const std::vector<std::string>& args,
               std::string_view input, std::string& output, std::string& error,
               const EnvAdditions& env, const RunLimits& limits, const RunPlace& place, RunUsage* usage) {
    const OutputSink append = [&output](const char* data, std::size_t size) { output.append(data, size); };
    return runProgram(path, args, input, append, error, env, limits, place, usage);
}

int runProgram(const std::string& path, const std::vector<std::string>& args,
               std::string_view input, const OutputSink& onOutput, std::string& error,
               const EnvAdditions& env, const RunLimits& limits, const RunPlace& place, RunUsage* usage) {
    const ArgumentVector argv(args);
    try {
        return forkExecvToSink(input, onOutput, error, path, argv.data(), env, limits, place.directoryFd, usage);
    } catch (const tarvo::SystemError& failure) {
        // Only the error number matters to the caller; the exception's own
        // message names an internal step and goes nowhere.
        const int code = failure.code();
        logError(place.log, formatString("A fatal error with code %d has occured. The error message is: %s",
                              code, strerror(code)));
        replaceWithFatalText(code, error, limits.maxOutput);
        return code;
    }
}
