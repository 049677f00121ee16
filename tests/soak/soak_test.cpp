// A bounded mixed load against the running agent: test requests, exec lists
// that succeed and that stop at a failing command, small puts (some consumed
// by an exec of their transaction, some kept), refused requests, clients that
// hang up half-way, wrong credentials and untrusted certificates, in blocks
// with the access-key and certificate checks off and on.
//
// It runs as one process with one client, and as four serving processes
// with four clients sending at the same time (each with ids of its own).
// Afterwards every serving process must be the one that served at the start,
// hold the descriptors it held before, have grown by 1 MiB of resident memory
// at most and have no child left; tmp/ holds exactly the kept puts and the
// directories of failed requests (among them those of requests whose client
// hung up while they waited for their transaction's turn, which the log
// names), and every request that was sent whole got its exact answer.
//
// KVA_SOAK_REQUESTS sets the number of measured requests (default 2000);
// scripts/soak.sh runs the full campaign.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/soak/live_fixtures.h"
#include "tests/support/agent_process.h"

namespace {

using kvatest::FcgiConnection;
using kvatest::FcgiParams;
using kvatest::FcgiReply;

const std::string kHeader = "Content-type: text/html\n\n";
const std::string kPrefix = "[AGENT][SYSTEM ERROR]: ";
// The header block of a refusal sent before the agent's own header.
std::string refusal(const std::string& status) {
    return "Status: " + status + "\r\nContent-type: text/plain\r\n\r\n" + kPrefix;
}
const std::string kUnauthorized = "Status: 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"agent\"\r\n\r\n";
const long kRssGrowthLimitKiB = 1024;
// Requests per block; the checks switch between blocks.
const int kBlockSize = 150;
// Ids that failed requests and kept puts share, so that what stays in tmp/
// stays bounded however long the run.
const int kPoolSize = 16;
const int kMismatchesShown = 10;
const std::size_t kFatalLinesShown = 10;
// Bound of the wait for the agent to close its last connection, wide for a
// machine whose every core is busy.
const int kIdleTimeoutMs = 30000;

int measuredRequests() {
    const char* value = std::getenv("KVA_SOAK_REQUESTS");
    return value == nullptr ? 2000 : std::atoi(value);
}

enum class Checks { None, AccessKey, CertificateAndKey };

const char* checksName(Checks checks) {
    switch (checks) {
        case Checks::None:
            return "no checks";
        case Checks::AccessKey:
            return "access key";
        case Checks::CertificateAndKey:
            return "certificate and access key";
    }
    return "?";
}

std::string command(const std::string& cmd, const std::string& args, const std::string& id,
                    const std::string& extra = "") {
    return R"({"method": "exec", "params": {"cmd": ")" + cmd + R"(", "args": )" + args + R"(, "id": ")" + id + "\"" +
           extra + "}}";
}

// What the log says of a block.
struct LogFindings {
    std::vector<std::string> fatalLines;  // runner failures; none is expected
    // Requests dropped before their transaction started because their client
    // had gone; the directory made for the lock stays, as any failed
    // request's does.
    std::set<std::string> droppedIds;
};

const std::string kDroppedBefore = "Transaction ";
const std::string kDroppedAfter = " was not started: the client closed the connection";

// Adds what one log line says to findings.
void noteLogLine(const std::string& line, LogFindings& findings) {
    if (line.find("A fatal error") != std::string::npos) findings.fatalLines.push_back(line);
    const std::size_t end = line.find(kDroppedAfter);
    if (end == std::string::npos) return;
    const std::size_t start = line.rfind(kDroppedBefore, end);
    if (start != std::string::npos) {
        findings.droppedIds.insert(line.substr(start + kDroppedBefore.size(), end - start - kDroppedBefore.size()));
    }
}

struct Figures {
    int sent = 0;          // requests sent whole, each owed an answer
    int answered = 0;      // answers that were exactly the expected text
    int hangUps = 0;       // requests the client abandoned on purpose
    int fatalLogLines = 0;  // runner failures in the log; none is expected
    std::vector<std::string> mismatches;
};

// The agent under load, and the files that switch its checks between blocks.
class SoakAgent {
public:
    explicit SoakAgent(unsigned workers)
        : agent_(root_, kvatest::AgentMode::Foreground, {"--workers", std::to_string(workers)}), workers_(workers) {
        wrapper_ = std::make_unique<kvalive::ScopedFile>(root_.internalDir() + "/agent_put_wrapper.sh",
                                                         "#!/bin/sh\nexit 0\n", 0755);
        if (!kvatest::eventually([&] { return kvatest::childrenOf(agent_.pid()).size() == workers; })) {
            throw std::runtime_error("the serving processes did not all start");
        }
    }

    void switchChecks(Checks checks) {
        checks_ = checks;
        accessKey_.reset();
        rootChain_.reset();
        if (checks != Checks::None) {
            accessKey_ = std::make_unique<kvalive::ScopedFile>(
                root_.internalDir() + "/auth", "other:agent:0\n" + kvalive::accessKeyLine("soak", "agent", "s3cret") + "\n");
        }
        if (checks == Checks::CertificateAndKey) {
            rootChain_ = std::make_unique<kvalive::ScopedFile>(root_.internalDir() + "/rootchain.pem",
                                                               kvalive::TestPki::instance().trustedCa());
        }
    }

    // Idle: no connection is left anywhere, not in the intake, not in a
    // serving process and not on its way between them (a request whose
    // client hung up may still be passed on and served after the client has
    // gone); a serving process lets go of a connection only once its
    // request's work is done.
    void waitUntilIdle() const { kvalive::waitUntilNoConnectionAt(root_.socketPath(), kIdleTimeoutMs); }

    // Runner failures and dropped requests show only in the log; it is
    // emptied after each block so that a long run does not fill the disk.
    void takeLog(LogFindings& findings) {
        waitUntilIdle();
        std::istringstream log(root_.readLog());
        for (std::string line; std::getline(log, line);) noteLogLine(line, findings);
        if (truncate(root_.logPath().c_str(), 0) != 0) throw std::runtime_error("cannot empty the agent log");
    }

    // The processes that serve: the agent itself, or its serving processes.
    std::vector<pid_t> servers() const {
        return kvatest::childrenOf(agent_.pid());
    }

    Checks checks() const { return checks_; }
    pid_t pid() const { return agent_.pid(); }
    const kvatest::AgentRoot& root() const { return root_; }

private:
    kvatest::AgentRoot root_;
    kvatest::AgentProcess agent_;
    unsigned workers_;
    std::unique_ptr<kvalive::ScopedFile> wrapper_;
    std::unique_ptr<kvalive::ScopedFile> accessKey_;
    std::unique_ptr<kvalive::ScopedFile> rootChain_;
    Checks checks_ = Checks::None;
};

// One client's share of the mix; several clients use ids of their own.
class Soak {
public:
    Soak(const SoakAgent& target, std::string idPrefix) : target_(target), prefix_(std::move(idPrefix)) {}

    // Runs count requests of the mix under the agent's current checks.
    void runBlock(int count) {
        checks_ = target_.checks();
        for (int done = 0; done < count;) done += runNext();
    }

    const Figures& figures() const { return figures_; }
    const std::set<std::string>& keptEntries() const { return kept_; }
    // Ids of requests whose client hung up after their variables.
    const std::set<std::string>& hungUpIds() const { return hungUp_; }

private:
    // A complete request with the credentials and certificate the checks ask for.
    FcgiParams params(const std::string& method, const std::string& query, const std::string& body = "") const {
        FcgiParams params = kvatest::requestParams(method, query, body);
        if (checks_ != Checks::None) {
            kvatest::setParam(params, "HTTP_AUTHORIZATION", kvalive::basicCredentials("soak", "s3cret"));
        }
        if (checks_ == Checks::CertificateAndKey) {
            kvatest::setParam(params, "SSL_CLIENT_CERT", kvalive::TestPki::instance().trustedClient());
        }
        return params;
    }

    void expect(const std::string& what, const FcgiParams& params, const std::string& body,
                const std::string& expected) {
        ++figures_.sent;
        FcgiReply reply;
        try {
            reply = kvatest::fcgiRequest(target_.root().socketPath(), params, body);
        } catch (const std::exception& failure) {
            reply.out = std::string("no reply: ") + failure.what();
        }
        if (reply.ended && reply.out == expected) {
            ++figures_.answered;
            return;
        }
        if (static_cast<int>(figures_.mismatches.size()) < kMismatchesShown) {
            figures_.mismatches.push_back(what + " [" + checksName(checks_) + "]: expected\n" + expected + "\ngot" +
                                          (reply.ended ? "" : " (not ended)") + "\n" + reply.out);
        }
    }

    std::string nextId(const char* kind) { return prefix_ + kind + std::to_string(++serial_); }
    std::string poolId(const char* kind) { return prefix_ + kind + std::to_string(serial_ % kPoolSize); }

    // One slot of the mix; returns how many requests it sent or abandoned.
    int runNext() {
        using Slot = int (Soak::*)();
        static const Slot kCycle[] = {
            &Soak::testRequest,   &Soak::execSuccess,    &Soak::execStopsAtFailure, &Soak::putThenExec,
            &Soak::testRequest,   &Soak::execSuccess,    &Soak::putKept,            &Soak::refused,
            &Soak::hangUp,        &Soak::execStopsAtFailure, &Soak::testRequest,    &Soak::execLargeOutput,
            &Soak::badClient,     &Soak::execSuccess,    &Soak::refused,            &Soak::hangUp,
        };
        const Slot slot = kCycle[cycle_++ % (sizeof kCycle / sizeof kCycle[0])];
        return (this->*slot)();
    }

    int testRequest() {
        expect("test", params("POST", "transactionId=" + nextId("t") + "&action=test"), "", kHeader + "OK");
        return 1;
    }

    int execSuccess() {
        const std::string id = nextId("e");
        const std::string body = "[" + command(echo_.name(), "[\"a b\", " + std::to_string(serial_) + "]", "c1",
                                               R"(, "input": "in-)" + id + "\"") +
                                 ", " + command(echo_.name(), "\"one\"", "c2", R"(, "env": {"KVA_SOAK": "v"})") + "]";
        expect("exec", params("POST", "transactionId=" + id + "&action=exec", body), body,
               kvalive::execAnswer({{"a b|" + std::to_string(serial_) + "|in-" + id, "", 0, "c1"}, {"one|", "", 0, "c2"}}));
        return 1;
    }

    int execStopsAtFailure() {
        const std::string id = nextId("f");
        const std::string body = "[" + command(echo_.name(), "[\"x\"]", "ok") + ", " +
                                 command(fail_.name(), "[\"" + id + "\"]", "bad") + ", " +
                                 command(echo_.name(), "[\"never\"]", "skipped") + "]";
        expect("exec stopping", params("POST", "transactionId=" + id + "&action=exec", body), body,
               kvalive::execAnswer({{"x|", "", 0, "ok"}, {"", "failed " + id + "\n", 3, "bad"}}));
        return 1;
    }

    int execLargeOutput() {
        const std::string id = nextId("l");
        const int size = 20000 + serial_ % 1000;
        const std::string body = "[" + command(large_.name(), "[" + std::to_string(size) + "]", "big") + "]";
        expect("exec large", params("POST", "transactionId=" + id + "&action=exec", body), body,
               kvalive::execAnswer({{std::string(static_cast<std::size_t>(size), 'x'), "", 0, "big"}}));
        return 1;
    }

    std::string putQuery(const std::string& id, const std::string& file) const {
        return "transactionId=" + id + "&action=put&file=" + file + "&tar=0";
    }

    std::string uploadBody() const {
        std::string body;
        // Any byte but NUL: the exec that reads the upload back answers text.
        for (int i = 0; i < 100 + serial_ % 1500; ++i) body += static_cast<char>(1 + (i * 31 + serial_) % 255);
        return body;
    }

    int putThenExec() {
        const std::string id = nextId("p");
        const std::string body = uploadBody();
        expect("put", params("PUT", putQuery(id, "upload.bin"), body), body, kHeader + "OK");
        const std::string list = "[" + command(cat_.name(), "[\"upload.bin\"]", "read") + "]";
        expect("exec of a put", params("POST", "transactionId=" + id + "&action=exec", list), list,
               kvalive::execAnswer({{body, "", 0, "read"}}));
        return 2;
    }

    int putKept() {
        const std::string file = "kept" + std::to_string(++serial_) + ".txt";
        const std::string id = poolId("keep");
        const std::string body = uploadBody();
        expect("kept put", params("PUT", putQuery(id, file), body), body, kHeader + "OK");
        kept_.insert(id);
        kept_.insert(id + "/" + file);
        return 1;
    }

    int refused() {
        const int variant = refusals_++ % 4;
        if (variant == 0) {
            expect("GET", params("GET", "transactionId=" + nextId("g") + "&action=test"), "",
                   refusal("405 Method Not Allowed") + "Invalid HTTP request: wrong request method GET");
        } else if (variant == 1) {
            expect("unparsable query", params("POST", "9transactionId=x"), "",
                   refusal("400 Bad Request") + "Cannot parse query string: 9transactionId=x");
        } else if (variant == 2) {
            const std::string id = poolId("fail");
            expect("unknown action", params("POST", "transactionId=" + id + "&action=run"), "",
                   kHeader + kPrefix + "Unknown action: run");
            kept_.insert(id);
        } else {
            const std::string id = poolId("fail");
            const std::string body = "[" + command("kva-soak-no-such-utility", "[]", "m") + "]";
            expect("missing utility", params("POST", "transactionId=" + id + "&action=exec", body), body,
                   kHeader + kPrefix + "Unable to find command: kva-soak-no-such-utility");
            kept_.insert(id);
        }
        return 1;
    }

    // Wrong credentials while a check is on; a body of a declared length that
    // is no length at all while none is.
    int badClient() {
        const int variant = badClients_++;
        if (checks_ == Checks::None) {
            const std::string id = poolId("fail");
            FcgiParams request = params("POST", "transactionId=" + id + "&action=exec", "[]");
            kvatest::setParam(request, "CONTENT_LENGTH", "-5");
            expect("negative length", request, "[]", kHeader + kPrefix + "Invalid CONTENT_LENGTH: -5");
            kept_.insert(id);
            return 1;
        }
        const std::string query = "transactionId=" + nextId("w") + "&action=test";
        FcgiParams request = params("POST", query);
        if (checks_ == Checks::CertificateAndKey && variant % 2 == 0) {
            kvatest::setParam(request, "SSL_CLIENT_CERT", kvalive::TestPki::instance().impostorClient());
            expect("untrusted certificate", request, "", refusal("403 Forbidden") + "Untrusted client connection");
            return 1;
        }
        switch (variant % 3) {
            case 0:
                kvatest::setParam(request, "HTTP_AUTHORIZATION", kvalive::basicCredentials("soak", "wrong"));
                break;
            case 1:
                kvatest::setParam(request, "HTTP_AUTHORIZATION", kvalive::basicCredentials("nobody", "s3cret"));
                break;
            default:
                kvatest::removeParam(request, "HTTP_AUTHORIZATION");
                break;
        }
        expect("wrong credentials", request, "", kUnauthorized);
        return 1;
    }

    // Clients that go away: before anything, after the begin record, after
    // the variables of a test (the agent answers into a closed connection),
    // and half-way through an exec body (the agent sees a cut body and fails
    // the request, whose directory stays).
    int hangUp() {
        const int variant = hangUps_++ % 4;
        ++figures_.hangUps;
        FcgiConnection connection(target_.root().socketPath());
        if (variant == 0) return 1;
        connection.beginRequest();
        if (variant == 1) return 1;
        if (variant == 2) {
            const std::string id = nextId("h");
            connection.sendParams(params("POST", "transactionId=" + id + "&action=test"));
            hungUp_.insert(id);
            return 1;
        }
        const std::string id = poolId("fail");
        const std::string body = "[" + command(echo_.name(), "[]", "cut") + "]";
        connection.sendParams(params("POST", "transactionId=" + id + "&action=exec", body));
        connection.sendStdin(body.substr(0, body.size() / 2));
        kept_.insert(id);
        hungUp_.insert(id);
        return 1;
    }

    const SoakAgent& target_;
    std::string prefix_;
    kvalive::ScopedUtility echo_{"echo", "printf '%s|' \"$@\"; cat"};
    kvalive::ScopedUtility fail_{"fail", "echo \"failed $1\" >&2; exit 3"};
    kvalive::ScopedUtility cat_{"cat", "cat -- \"$1\""};
    kvalive::ScopedUtility large_{"large", "head -c \"$1\" /dev/zero | tr '\\0' x"};
    Checks checks_ = Checks::None;
    Figures figures_;
    std::set<std::string> kept_;
    std::set<std::string> hungUp_;
    int serial_ = 0;
    unsigned cycle_ = 0;
    int refusals_ = 0;
    int badClients_ = 0;
    int hangUps_ = 0;
};

struct ProcessFigures {
    std::set<std::string> descriptors;  // "fd -> target"
    long rssKiB;
};

// Per serving process, in pid order, once the agent is idle.
std::map<pid_t, ProcessFigures> measure(const SoakAgent& agent) {
    std::map<pid_t, ProcessFigures> figures;
    agent.waitUntilIdle();
    for (pid_t server : agent.servers()) {
        figures[server] = {kvalive::descriptorTargets(server), kvalive::residentKiB(server)};
    }
    return figures;
}

// The clients run one block each at the same time, under one set of checks.
void runPhase(SoakAgent& agent, std::vector<std::unique_ptr<Soak>>& clients, Checks checks, LogFindings& findings) {
    agent.switchChecks(checks);
    std::vector<std::thread> threads;
    for (auto& client : clients) threads.emplace_back([&client] { client->runBlock(kBlockSize); });
    for (std::thread& thread : threads) thread.join();
    agent.takeLog(findings);
}

Figures sum(const std::vector<std::unique_ptr<Soak>>& clients) {
    Figures total;
    for (const auto& client : clients) {
        const Figures& figures = client->figures();
        total.sent += figures.sent;
        total.answered += figures.answered;
        total.hangUps += figures.hangUps;
        total.mismatches.insert(total.mismatches.end(), figures.mismatches.begin(), figures.mismatches.end());
    }
    return total;
}

std::string describe(const std::map<pid_t, ProcessFigures>& figures) {
    std::string text;
    for (const auto& [pid, process] : figures) {
        text += " [" + std::to_string(pid) + ": " + std::to_string(process.descriptors.size()) + " fds, " +
                std::to_string(process.rssKiB) + " KiB]";
    }
    return text;
}

// The lines of "from" that "to" lacks, one a line.
std::string missingFrom(const std::set<std::string>& from, const std::set<std::string>& to) {
    std::string text;
    for (const std::string& line : from) {
        if (to.count(line) == 0) text += "\n  " + line;
    }
    return text.empty() ? " none" : text;
}

std::string firstLines(const std::vector<std::string>& lines, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < lines.size() && i < count; ++i) text += "\n  " + lines[i];
    return text;
}

struct SoakShape {
    const char* name;
    unsigned workers;
    int clients;
};

class SoakRun : public ::testing::TestWithParam<SoakShape> {};

TEST_P(SoakRun, MixedLoadLeavesNoTraceButWhatIsKept) {
    const Checks kPhases[] = {Checks::None, Checks::AccessKey, Checks::CertificateAndKey};
    const SoakShape shape = GetParam();
    SoakAgent agent(shape.workers);
    std::vector<std::unique_ptr<Soak>> clients;
    for (int i = 0; i < shape.clients; ++i) {
        clients.push_back(std::make_unique<Soak>(agent, shape.clients > 1 ? "c" + std::to_string(i) + "-" : ""));
    }
    LogFindings findings;
    // Warm-up: one block of every kind, so that every path has allocated what
    // it keeps (libraries' tables, the allocator's arenas) before measuring.
    for (Checks checks : kPhases) runPhase(agent, clients, checks, findings);
    const Figures warmUp = sum(clients);
    const std::map<pid_t, ProcessFigures> before = measure(agent);

    const auto start = std::chrono::steady_clock::now();
    const int target = measuredRequests();
    int block = 0;
    auto measuredSoFar = [&] {
        const Figures now = sum(clients);
        return now.sent + now.hangUps - warmUp.sent - warmUp.hangUps;
    };
    while (measuredSoFar() < target) runPhase(agent, clients, kPhases[block++ % 3], findings);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::map<pid_t, ProcessFigures> after = measure(agent);

    const Figures figures = sum(clients);
    std::set<std::string> kept;
    std::set<std::string> hungUp;
    for (const auto& client : clients) {
        kept.insert(client->keptEntries().begin(), client->keptEntries().end());
        hungUp.insert(client->hungUpIds().begin(), client->hungUpIds().end());
    }
    const std::vector<std::string>& fatalLines = findings.fatalLines;
    std::cout << "soak (" << shape.name << "): " << measuredSoFar() << " requests measured in " << seconds
              << " s after " << warmUp.sent + warmUp.hangUps << " warm-up; " << figures.sent << " sent whole, "
              << figures.answered << " answered exactly, " << figures.hangUps << " hang-ups; before"
              << describe(before) << "; after" << describe(after) << "; kept in tmp " << kept.size()
              << " entries; runner failures logged " << fatalLines.size()
              << "; dropped for a hang-up before their transaction " << findings.droppedIds.size() << std::endl;

    for (const std::string& mismatch : figures.mismatches) ADD_FAILURE() << mismatch;
    EXPECT_EQ(figures.answered, figures.sent) << "requests without their exact answer";
    EXPECT_TRUE(fatalLines.empty()) << fatalLines.size() << " runner failures in the log, the first:"
                                    << firstLines(fatalLines, kFatalLinesShown);
    // The same processes served throughout: none died and was replaced.
    ASSERT_EQ(after.size(), before.size()) << "serving processes before" << describe(before) << "; after"
                                           << describe(after);
    for (const auto& [pid, process] : before) {
        ASSERT_EQ(after.count(pid), 1u) << "serving process " << pid << " is gone; after" << describe(after);
        const std::set<std::string>& left = after.at(pid).descriptors;
        EXPECT_EQ(left.size(), process.descriptors.size())
            << "serving process " << pid << " holds other descriptors; no longer held:"
            << missingFrom(process.descriptors, left) << "\nnewly held:" << missingFrom(left, process.descriptors);
#ifndef KVA_SANITIZED_BUILD
        EXPECT_LE(after.at(pid).rssKiB - process.rssKiB, kRssGrowthLimitKiB) << pid;
#endif
        const std::vector<pid_t> children = kvalive::childrenOf(pid);
        EXPECT_TRUE(children.empty()) << "serving process " << pid << " has children:"
                                      << kvalive::describeProcesses(children);
    }
#ifdef KVA_SANITIZED_BUILD
    std::cout << "soak: resident memory not bounded here: the sanitizers' allocator keeps freed memory" << std::endl;
#endif
    const std::vector<pid_t> servers = kvalive::childrenOf(agent.pid());
    EXPECT_EQ(servers.size(), shape.workers) << "the agent's children:" << kvalive::describeProcesses(servers);
    const std::vector<pid_t> utilities =
        kvalive::processesMentioning("kva-live-test-" + std::to_string(getpid()) + "-");
    EXPECT_TRUE(utilities.empty()) << "utilities still running:" << kvalive::describeProcesses(utilities);
    // Only a client that hung up can have its request dropped; its
    // transaction's directory stays then.
    const std::set<std::string>& dropped = findings.droppedIds;
    EXPECT_TRUE(std::includes(hungUp.begin(), hungUp.end(), dropped.begin(), dropped.end()))
        << "requests dropped for a hang-up though their client waited:" << missingFrom(dropped, hungUp);
    kept.insert(dropped.begin(), dropped.end());
    const std::set<std::string> inTmp = kvalive::entriesBelow(agent.root().tmpDir());
    EXPECT_EQ(inTmp, kept) << "missing from tmp:" << missingFrom(kept, inTmp) << "\nleft in tmp besides:"
                           << missingFrom(inTmp, kept);
}

INSTANTIATE_TEST_SUITE_P(Shapes, SoakRun,
                         ::testing::Values(SoakShape{"one process, one client", 1, 1},
                                           SoakShape{"four serving processes, four clients", 4, 4}),
                         [](const ::testing::TestParamInfo<SoakShape>& info) {
                             return info.param.workers == 1 ? std::string("OneProcess") : std::string("FourWorkers");
                         });

}  // namespace
