// The stage of the in-process protocol tests: one agent root per test process
// (the layout can be fixed only once), the log lines a test produced, and a
// request served the way the request loop serves it.
#pragma once

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_files.h"
#include "protocol/handler.h"
#include "runtime/log.h"
#include "runtime/errors.h"
#include "runtime/layout.h"
#include "tests/support/fake_request.h"

namespace protocol_test {

namespace fs = std::filesystem;

constexpr const char* kHeader = "Content-type: text/html\n\n";
constexpr const char* kPrefix = "[AGENT][SYSTEM ERROR]: ";

// <tmp>/kva-protocol-XXXXXX with www (the base directory), internal, tmp and
// logs. Removed at process exit.
class AgentRoot {
public:
    static AgentRoot& get() {
        static AgentRoot root;
        return root;
    }

    const std::string& root() const { return root_; }
    std::string base() const { return root_ + "/www"; }
    std::string tmp() const { return root_ + "/tmp"; }
    std::string internal() const { return root_ + "/internal"; }
    std::string logFile() const { return root_ + "/logs/agent.log"; }

    // The serving process's log context, carried from request to request.
    LogContext& log() { return log_; }

    // Every test starts outside any transaction, in the base directory.
    void reset() {
        log_ = LogContext();
        if (chdir(base().c_str()) != 0) throw std::runtime_error("cannot enter " + base());
    }

private:
    AgentRoot() {
        std::string pattern = (fs::temp_directory_path() / "kva-protocol-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = fs::canonical(pattern).string();
        fs::create_directory(base());
        fs::create_directory(internal());
        // As an installed agent has them, so that a test sees only its own changes.
        fs::create_directory(tmp());
        fs::create_directory(root_ + "/logs");
        reset();
        initAgentLayout();
    }
    ~AgentRoot() {
        // A forked child that ends with exit() runs this destructor too.
        if (getpid() != owner_) return;
        if (chdir("/") == 0) {
            std::error_code ignored;
            fs::remove_all(root_, ignored);
        }
    }

    std::string root_;
    LogContext log_;
    pid_t owner_ = getpid();
};

// The log entries written since construction, each as "[id][LEVEL]: message"
// (a message may span several lines).
class LogCapture {
public:
    LogCapture() : start_(currentSize()) {}

    std::vector<std::string> entries() const {
        std::vector<std::string> found;
        std::istringstream text(readWhole(AgentRoot::get().logFile()).substr(start_));
        std::string line;
        while (std::getline(text, line)) {
            if (startsLogLine(line)) {
                found.push_back(line.substr(kStampSize + 7));
            } else if (!found.empty()) {
                found.back() += "\n" + line;
            }
        }
        return found;
    }

    bool has(const std::string& entry) const {
        const std::vector<std::string> all = entries();
        return std::find(all.begin(), all.end(), entry) != all.end();
    }

    // Index of the first entry equal to entry, -1 when none.
    int indexOf(const std::string& entry) const {
        const std::vector<std::string> all = entries();
        auto found = std::find(all.begin(), all.end(), entry);
        return found == all.end() ? -1 : static_cast<int>(found - all.begin());
    }

    std::string text() const { return readWhole(AgentRoot::get().logFile()).substr(start_); }

private:
    static constexpr std::size_t kStampSize = 20;  // "YYYY-MM-DD hh:mm:ss "

    static bool startsLogLine(const std::string& line) {
        static const std::string shape = "dddd-dd-dd dd:dd:dd [AGENT][";
        if (line.size() < shape.size()) return false;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            const bool digit = line[i] >= '0' && line[i] <= '9';
            if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
        }
        return true;
    }

    static std::size_t currentSize() {
        std::error_code missing;
        const auto size = fs::file_size(AgentRoot::get().logFile(), missing);
        return missing ? 0 : static_cast<std::size_t>(size);
    }

    std::size_t start_;
};

// What the client receives: the handler's output, and for an exception its
// text behind it, as the request loop writes it; status is the status that a
// RequestError carries (0 for none).
struct Served {
    std::string response;
    bool failed = false;
    int status = 0;
};

inline Served serve(FakeRequest& request, const HandlerSettings& settings = HandlerSettings()) {
    try {
        handleRequest(request, settings, AgentRoot::get().log());
        return {request.output, false};
    } catch (const RequestError& error) {
        return {request.output + error.what(), true, error.httpStatus()};
    } catch (const std::exception& error) {
        return {request.output + error.what(), true};
    }
}

inline Served serve(const std::string& query, const std::string& body = std::string(),
                    const HandlerSettings& settings = HandlerSettings()) {
    FakeRequest request("POST", query);
    request.setBody(body);
    return serve(request, settings);
}

struct JsonRelease {
    void operator()(json_object* value) const { json_object_put(value); }
};
using JsonPtr = std::unique_ptr<json_object, JsonRelease>;

struct CommandResult {
    std::string output;
    std::string error;
    int code = 0;
    std::string id;
    std::vector<std::string> memberOrder;
};

inline std::string stringMember(json_object* object, const char* name) {
    json_object* value = json_object_object_get(object, name);
    return std::string(json_object_get_string(value), static_cast<std::size_t>(json_object_get_string_len(value)));
}

// The result array of an exec answer; fails the test when the answer is not
// the header followed by a JSON array.
inline std::vector<CommandResult> resultsOf(const Served& served) {
    std::vector<CommandResult> results;
    const std::string header = kHeader;
    EXPECT_FALSE(served.failed) << served.response;
    if (served.response.compare(0, header.size(), header) != 0) {
        ADD_FAILURE() << "no header in " << served.response;
        return results;
    }
    JsonPtr array(json_tokener_parse(served.response.c_str() + header.size()));
    if (!json_object_is_type(array.get(), json_type_array)) {
        ADD_FAILURE() << "no JSON array in " << served.response;
        return results;
    }
    for (std::size_t i = 0; i < json_object_array_length(array.get()); ++i) {
        json_object* entry = json_object_array_get_idx(array.get(), i);
        CommandResult result;
        result.output = stringMember(entry, "output");
        result.error = stringMember(entry, "error");
        result.code = json_object_get_int(json_object_object_get(entry, "code"));
        result.id = stringMember(entry, "id");
        json_object_object_foreach(entry, key, value) {
            (void)value;
            result.memberOrder.push_back(key);
        }
        results.push_back(result);
    }
    return results;
}

// Base of the protocol test fixtures.
class AgentTest : public ::testing::Test {
protected:
    void SetUp() override { AgentRoot::get().reset(); }

    AgentRoot& agent() const { return AgentRoot::get(); }
    // The transaction id that the next request's lines carry until it starts its own.
    const std::string& carriedId() const { return AgentRoot::get().log().transactionId; }
    std::string transactionPath(const std::string& id) const { return agent().tmp() + "/" + id; }
};

}  // namespace protocol_test
