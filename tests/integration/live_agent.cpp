/*
 * Helpers for live-agent tests: a marks directory owned by the service account, where utilities
 * leave files the test waits on; exec requests wrapped as a one-element JSON array and sent over
 * FastCGI; and parsers for the agent's answer and for /proc tables. execInBackground connects and
 * sends on the calling thread and reads on another, so the request is already queued when it
 * returns. replyOf bounds the wait and turns a timeout or exception into a reply whose out says
 * so, which onlyResult then reads as no result.
 */
#include "tests/integration/live_agent.h"

#include <json-c/json.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "tests/soak/live_fixtures.h"

namespace kvaint {

namespace {

// onlyResult accepts a reply only when it begins with exactly this header; the JSON starts right
// after it.
const std::string kHeader = "Content-type: text/html\n\n";

// Deleter so json_object references are dropped on every return path.
struct JsonRelease {
    void operator()(json_object* value) const { json_object_put(value); }
};

// Lets json-c quote and escape text as a JSON string literal; passing the length keeps embedded
// NULs.
std::string jsonString(const std::string& text) {
    std::unique_ptr<json_object, JsonRelease> value(json_object_new_string_len(text.data(), static_cast<int>(text.size())));
    return json_object_to_json_string_ext(value.get(), JSON_C_TO_STRING_PLAIN);
}

// A missing member gives an empty string; the length comes from json-c, so a value holding NULs is
// copied whole.
std::string member(json_object* object, const char* name) {
    json_object* value = nullptr;
    if (!json_object_object_get_ex(object, name, &value)) return "";
    return std::string(json_object_get_string(value), static_cast<std::size_t>(json_object_get_string_len(value)));
}

}  // namespace

// 1200 polls of 0.05 s give the minute's bound; return 1 lets the caller exit with its own status.
const char* const kWaitForFunction =
    "wait_for() { i=0; while [ ! -e \"$1\" ]; do i=$((i+1)); [ $i -gt 1200 ] && return 1; sleep 0.05; done; }\n";

const std::string kWaiterBody = std::string(kWaitForFunction) +
                                "echo $$ > \"$1/pid\"\n"
                                "wait_for \"$1/go\" || exit 9\n"
                                "echo finished\n";

MarksDir::MarksDir(const kvatest::AgentRoot& root) : path_(root.scratchDir() + "/marks") {
    kvatest::ServiceAccount account = kvatest::ensureServiceAccount();
    // The chown lets utilities run as the service account write marks; an already existing
    // directory makes mkdir fail and the constructor throw.
    if (mkdir(path_.c_str(), 0755) != 0 || chown(path_.c_str(), account.uid, account.gid) != 0) {
        throw std::runtime_error("cannot make " + path_);
    }
}

void MarksDir::create(const std::string& name) const { kvalive::writeFileText(mark(name), "", 0644); }

bool MarksDir::has(const std::string& name) const {
    struct stat info {};
    return stat(mark(name).c_str(), &info) == 0;
}

std::string MarksDir::read(const std::string& name) const { return kvalive::readFileText(mark(name)); }

bool MarksDir::waitFor(const std::string& name, int timeoutMs) const {
    return kvalive::waitForFile(mark(name), timeoutMs);
}

std::string execBody(const std::string& cmd, const std::vector<std::string>& args) {
    std::string list;
    // Joins quoted arguments with ", ": args {a, b} become "a", "b".
    for (const std::string& arg : args) list += (list.empty() ? "" : ", ") + jsonString(arg);
    return R"([{"method": "exec", "params": {"cmd": )" + jsonString(cmd) + R"(, "args": [)" + list +
           R"(], "id": "1"}}])";
}

std::future<kvatest::FcgiReply> execInBackground(const std::string& socketPath, const std::string& transactionId,
                                                  const std::string& cmd, const std::vector<std::string>& args) {
    const std::string body = execBody(cmd, args);
    // Connected and sent here, so that the request is queued at the agent
    // when this returns; only the reply is awaited on the other thread.
    auto connection = std::make_shared<kvatest::FcgiConnection>(socketPath);
    // The && chain stops at the first failed step; the failure is reported only inside the reply,
    // prefixed to out, where tests already look.
    const bool sent = connection->beginRequest() &&
                      connection->sendParams(kvatest::requestParams(
                          "POST", "transactionId=" + transactionId + "&action=exec", body)) &&
                      connection->sendStdin(body) && connection->endStdin();
    // Capturing the shared_ptr keeps the connection open after this function returns.
    return std::async(std::launch::async, [connection, sent] {
        kvatest::FcgiReply reply = connection->readReply(60000);
        if (!sent) reply.out = "request not sent whole; " + reply.out;
        return reply;
    });
}

kvatest::FcgiReply execNow(const std::string& socketPath, const std::string& transactionId, const std::string& cmd,
                           const std::vector<std::string>& args) {
    std::future<kvatest::FcgiReply> pending = execInBackground(socketPath, transactionId, cmd, args);
    return replyOf(pending);
}

kvatest::FcgiReply replyOf(std::future<kvatest::FcgiReply>& pending, int timeoutMs) {
    if (pending.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
        kvatest::FcgiReply none;
        none.out = "no reply in time";
        return none;
    }
    try {
        return pending.get();
    } catch (const std::exception& failure) {
        kvatest::FcgiReply none;
        none.out = std::string("no reply: ") + failure.what();
        return none;
    }
}

ExecResult onlyResult(const kvatest::FcgiReply& reply) {
    ExecResult result;
    // rfind at 0 is a starts-with test; any other reply leaves code at -1000.
    if (reply.out.rfind(kHeader, 0) != 0) return result;
    std::unique_ptr<json_object, JsonRelease> array(json_tokener_parse(reply.out.c_str() + kHeader.size()));
    // More or fewer than one element also counts as no result.
    if (!array || !json_object_is_type(array.get(), json_type_array) || json_object_array_length(array.get()) != 1) {
        return result;
    }
    json_object* first = json_object_array_get_idx(array.get(), 0);
    json_object* code = nullptr;
    // code is required; output and error default to empty when absent.
    if (!json_object_object_get_ex(first, "code", &code)) return result;
    result.code = json_object_get_int(code);
    result.output = member(first, "output");
    result.error = member(first, "error");
    return result;
}

// Death by signal 9 gives -1009, never overlapping exit statuses 0 to 255.
int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status); }

namespace {

// A blocked waiter's line reads like "1: -> FLOCK ADVISORY WRITE pid ...": "->" in the second
// field marks it, and the pid follows three more fields.
bool waitsForALock(const std::vector<pid_t>& pids) {
    std::istringstream locks(kvalive::readFileText("/proc/locks"));
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, arrow, kind, advisory, access;
        pid_t pid = -1;
        fields >> number >> arrow;
        if (arrow != "->") continue;
        fields >> kind >> advisory >> access >> pid;
        for (pid_t candidate : pids) {
            if (candidate == pid) return true;
        }
    }
    return false;
}

}  // namespace

// The log catches a wait the agent reports; otherwise any flock waiter among the agent and its
// children counts.
bool waitsForTransaction(const kvatest::AgentRoot& root, pid_t agent, const std::string& transactionId) {
    if (root.readLog().find("Waiting for transaction " + transactionId + ": another request holds it") !=
        std::string::npos) {
        return true;
    }
    std::vector<pid_t> servers = kvatest::childrenOf(agent);
    servers.push_back(agent);
    return waitsForALock(servers);
}

pid_t onlyProcessMentioning(const std::string& text) {
    std::vector<pid_t> found = kvalive::processesMentioning(text);
    return found.size() == 1 ? found[0] : -1;
}

// Columns are Num RefCount Protocol Flags Type St Inode Path; flags 00010000 marks a listening
// socket, and unbound sockets leave boundPath empty.
std::string listeningInode(const std::string& path) {
    std::istringstream table(kvalive::readFileText("/proc/net/unix"));
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refCount, protocol, flags, type, state, inode, boundPath;
        fields >> num >> refCount >> protocol >> flags >> type >> state >> inode >> boundPath;
        if (boundPath == path && flags == "00010000") return inode;
    }
    return "";
}

int intakeSockets(pid_t agent) { return kvalive::connectionCount(agent); }

}  // namespace kvaint
