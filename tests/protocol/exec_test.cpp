// The exec action: command objects, the members of "params", how the utility
// is run and what comes back to the client and into the log.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "agent_fixture.h"
#include "process/runner.h"
#include "protocol/exec.h"
#include "protocol/exec_body.h"
#include "protocol/transaction.h"

namespace protocol_test {
namespace {

// Adds to AgentTest the helpers that build exec bodies and the exact text the probe utility must
// report, so each test spells out only the members it varies. Answers, results and logs are read
// through the fixture's serve, resultsOf, LogCapture and transactionPath.
class ExecTest : public AgentTest {
protected:
    // The method is spliced in as raw JSON text, so callers pass it already quoted and may pass
    // any JSON value. For example, command("{}") gives {"method": "exec", "params": {}}, and the
    // quote test passes R"("ex\"ec")" as it stands.
    static std::string command(const std::string& params, const std::string& method = "\"exec\"") {
        return "{\"method\": " + method + ", \"params\": " + params + "}";
    }
    // Here more is raw JSON appended after "cmd" and must begin with a comma. For example, more =
    // ", \"id\": \"2\"" gives {"cmd": "<name>", "id": "2"}.
    static std::string cmdParams(const Utility& utility, const std::string& more = std::string()) {
        return "{\"cmd\": \"" + utility.name() + "\"" + more + "}";
    }
    // The id becomes the transaction's name. It is the [id] prefix every matched log line carries
    // and the directory transactionPath(id) points at.
    Served exec(const std::string& id, const std::string& body) {
        return serve("transactionId=" + id + "&action=exec", body);
    }
    // The probe's report for a run with these arguments, stdin and variables.
    std::string probeReport(const Utility& probe, const std::string& id, const std::vector<std::string>& args,
                            const std::string& input = std::string(), const std::string& env = std::string()) {
        // argc counts argv[0], which is the probe's full path, so two args give argc=3 and argv
        // entries 1 and 2.
        std::string report = "argc=" + std::to_string(args.size() + 1) + "\nargv[0]=" + probe.path() + "\n";
        for (std::size_t i = 0; i < args.size(); ++i) report += "argv[" + std::to_string(i + 1) + "]=" + args[i] + "\n";
        // Follows the probe's report layout line by line. The cwd must be the transaction
        // directory, and "stdin=" is followed by a newline even when empty. env must hold the
        // probe's "env NAME=value" lines already sorted, since the probe sorts them before
        // printing.
        return report + "cwd=" + transactionPath(id) + "\nstdin=" + input + "\n" + env;
    }
};

// Covers one successful command end to end. The result's members arrive in the order output,
// error, code, id; id is empty when params has none. The test also pins the exact answer after the
// header and the whole sequence of log lines.
TEST_F(ExecTest, UtilityOutputComesBackAsOneResult) {
    Utility hello = Utility::script("hello", "echo hello");
    LogCapture log;
    const Served served = exec("x1", "[" + command(cmdParams(hello)) + "]");

    const std::vector<CommandResult> results = resultsOf(served);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].output, "hello\n");
    EXPECT_EQ(results[0].error, "");
    EXPECT_EQ(results[0].code, 0);
    EXPECT_EQ(results[0].id, "");
    // memberOrder checks the order in which the members were serialized, which comparing values
    // alone would not catch.
    EXPECT_EQ(results[0].memberOrder, (std::vector<std::string>{"output", "error", "code", "id"}));
    EXPECT_EQ(served.response, std::string(kHeader) +
                                   "[ { \"output\": \"hello\\n\", \"error\": \"\", \"code\": 0, \"id\": \"\" } ]");

    // Log lines escape newlines as \x0a. The CMD line shows the command re-serialized with
    // json-c's spacing under its index [0].
    const std::vector<std::string> expected = {
        "[][DEBUG]: Transaction x1 started",
        "[x1][DEBUG]: CMD: [0]={ \"method\": \"exec\", \"params\": { \"cmd\": \"" + hello.name() + "\" } }",
        "[x1][INFO]: STATUS: SUCCESS",
        "[x1][DEBUG]: Output:\\x0ahello\\x0a",
        "[x1][DEBUG]: JSON response sent: [ { \"output\": \"hello\\n\", \"error\": \"\", \"code\": 0, \"id\": \"\" } ]",
        "[x1][DEBUG]: Transaction x1 clear"};
    EXPECT_EQ(log.entries(), expected);
    // Success removes the transaction directory and leaves no id carried over to the next request.
    EXPECT_FALSE(fs::exists(transactionPath("x1")));
    EXPECT_EQ(carriedId(), "");
}

// An empty array is a valid body: the answer is an empty array and the directory is still removed.
TEST_F(ExecTest, EmptyArrayRunsNothingAndClears) {
    const Served served = exec("x2", "[]");
    EXPECT_EQ(served.response, std::string(kHeader) + "[ ]");
    EXPECT_FALSE(fs::exists(transactionPath("x2")));
}

// One row of the ParamsMembers table. members is raw JSON spliced after "cmd"; the other fields
// are what the probe must then report and the id the result must carry.
struct ParamsCase {
    const char* name;
    const char* members;  // after "cmd", with a leading comma
    std::vector<std::string> args;
    std::string input;
    std::string env;  // the probe's "env NAME=value" lines
    std::string id;
};

// gtest calls this to name a failing row instead of dumping its bytes.
void PrintTo(const ParamsCase& row, std::ostream* out) { *out << row.name; }

class ParamsMembers : public ExecTest, public ::testing::WithParamInterface<ParamsCase> {};

// The probe reports exactly what it received, so the expected output is rebuilt from row.args,
// row.input and row.env through probeReport.
TEST_P(ParamsMembers, ReachTheUtilityAsSpecified) {
    const ParamsCase& row = GetParam();
    Utility probe = Utility::probe("probe");
    const Served served = exec("x3", "[" + command(cmdParams(probe, row.members)) + "]");

    const std::vector<CommandResult> results = resultsOf(served);
    ASSERT_EQ(results.size(), 1u) << served.response;
    EXPECT_EQ(results[0].code, 0) << results[0].error;
    EXPECT_EQ(results[0].output, probeReport(probe, "x3", row.args, row.input, row.env));
    EXPECT_EQ(results[0].id, row.id);
}

// The rows pin down how values are converted. Non-string args become their JSON text ("2", "true",
// "{ \"k\": 1 }") and null becomes one empty argument. A scalar args is one argument even with a
// blank in it. Env values become text, so 7 gives KVA_PROBE_A=7, listed before B because the probe
// sorts. An array env, any is64Bit and unknown members change nothing, and a numeric id comes back
// as "12".
INSTANTIATE_TEST_SUITE_P(
    Exec, ParamsMembers,
    ::testing::Values(
        ParamsCase{"NoMoreMembers", "", {}, "", "", ""},
        ParamsCase{"ArgsArrayOfMixedValues", R"(, "args": ["a b", 2, true, null, {"k": 1}])",
                   {"a b", "2", "true", "", "{ \"k\": 1 }"}, "", "", ""},
        ParamsCase{"ArgsStringWithBlankIsOneArgument", R"(, "args": "two words")", {"two words"}, "", "", ""},
        ParamsCase{"ArgsNumber", R"(, "args": 42)", {"42"}, "", "", ""},
        ParamsCase{"ArgsNullIsOneEmptyArgument", R"(, "args": null)", {""}, "", "", ""},
        ParamsCase{"EnvObjectSetsVariables", R"(, "env": {"KVA_PROBE_B": "b v", "KVA_PROBE_A": 7})", {}, "",
                   "env KVA_PROBE_A=7\nenv KVA_PROBE_B=b v\n", ""},
        ParamsCase{"EnvArrayIsIgnored", R"(, "env": ["KVA_PROBE_A=1"])", {}, "", "", ""},
        ParamsCase{"InputGoesToStandardInput", R"(, "input": "line 1\nline 2")", {}, "line 1\nline 2", "", ""},
        ParamsCase{"IdAsString", R"(, "id": "job-7")", {}, "", "", "job-7"},
        ParamsCase{"IdAsNumber", R"(, "id": 12)", {}, "", "", "12"},
        ParamsCase{"Is64BitTrue", R"(, "is64Bit": true)", {}, "", "", ""},
        ParamsCase{"Is64BitTrueText", R"(, "is64Bit": "true")", {}, "", "", ""},
        ParamsCase{"Is64BitFalse", R"(, "is64Bit": false)", {}, "", "", ""},
        ParamsCase{"OtherMembersAreIgnored", R"(, "version": 3, "timeout": 5, "CMD": "x")", {}, "", "", ""}),
    [](const ::testing::TestParamInfo<ParamsCase>& info) { return std::string(info.param.name); });

// Members are found by name, so cmd in third place still runs the probe with args, input and id
// applied.
TEST_F(ExecTest, ParamsMembersMayStandInAnyOrder) {
    Utility probe = Utility::probe("probe");
    const std::string params = R"({"id": "first", "args": ["x"], "cmd": ")" + probe.name() + R"(", "input": "in"})";
    const std::vector<CommandResult> results = resultsOf(exec("x4", "[" + command(params) + "]"));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].output, probeReport(probe, "x4", {"x"}, "in"));
    EXPECT_EQ(results[0].id, "first");
}

// Of three commands the second exits 3, so the list stops there. Two results come back, and the
// marker the third would create must not exist. The failed result keeps its partial output, its
// stderr and its id.
TEST_F(ExecTest, NonZeroExitsEndTheListWithTheirCode) {
    const std::string marker = agent().root() + "/" + uniqueName("third-ran");
    ScopedPath markerGuard(marker);
    Utility ok = Utility::script("ok", "echo ok");
    Utility three = Utility::script("three", "echo partial; echo bad >&2; exit 3");
    Utility third = Utility::script("third", "touch '" + marker + "'");
    LogCapture log;
    const Served served = exec("x5", "[" + command(cmdParams(ok)) + "," + command(cmdParams(three, R"(, "id": "2")")) +
                                         "," + command(cmdParams(third)) + "]");

    const std::vector<CommandResult> results = resultsOf(served);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].code, 0);
    EXPECT_EQ(results[1].code, 3);
    EXPECT_EQ(results[1].output, "partial\n");
    EXPECT_EQ(results[1].error, "bad\n");
    EXPECT_EQ(results[1].id, "2");
    EXPECT_FALSE(fs::exists(marker));
    // A failed command logs its exit code at INFO, and at DEBUG its error text before its output.
    EXPECT_TRUE(log.has("[x5][INFO]: STATUS: FAILED, Exit code: 3")) << log.text();
    EXPECT_TRUE(log.has("[x5][DEBUG]: Error: bad\\x0a, Output: partial\\x0a")) << log.text();
    EXPECT_FALSE(fs::exists(transactionPath("x5")));
}

// A runaway utility's failure must not copy everything it printed into the log.
TEST_F(ExecTest, LongOutputsOfAFailedCommandAreShortenedOnlyInTheLog) {
    // Writes 9000 'o' to stdout and 7000 'e' to stderr, both past the 4096-byte log cap, then
    // exits 4.
    Utility flood = Utility::script("flood", "head -c 9000 /dev/zero | tr '\\000' o; head -c 7000 /dev/zero | tr '\\000' e >&2; exit 4");
    LogCapture log;
    const std::vector<CommandResult> results = resultsOf(exec("x16", "[" + command(cmdParams(flood)) + "]"));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].code, 4);
    EXPECT_EQ(results[0].output, std::string(9000, 'o'));
    EXPECT_EQ(results[0].error, std::string(7000, 'e'));
    // The log keeps 4096 bytes of each text after a note giving the original and kept sizes, while
    // the result above keeps all 9000 and 7000 bytes.
    EXPECT_TRUE(log.has("[x16][DEBUG]: Error: [truncated 7000 bytes => 4096 bytes for logging] " + std::string(4096, 'e') +
                        ", Output: [truncated 9000 bytes => 4096 bytes for logging] " + std::string(4096, 'o')))
        << log.text().substr(0, 300);
}

// 255, the largest exit status, comes back unchanged as the result code.
TEST_F(ExecTest, ExitStatus255IsReportedAsIs) {
    Utility fail = Utility::script("fail255", "exit 255");
    const std::vector<CommandResult> results = resultsOf(exec("x6", "[" + command(cmdParams(fail)) + "]"));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].code, 255);
}

// Keys are case-sensitive, so "CMD" does not count as "cmd". A command without cmd still yields a
// result, with code 1 and an error text, whereas an empty cmd refuses the whole request (the
// EmptyCmd row).
TEST_F(ExecTest, CommandWithoutCmdRunsNothingAndEndsWithCode1) {
    const std::vector<CommandResult> results = resultsOf(exec("x7", "[" + command(R"({"CMD": "ls"})") + "]"));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].code, 1);
    EXPECT_FALSE(results[0].error.empty());
}

// The first method is the JSON string "\"exec\"", whose quotes are part of its value, and the
// second is "ex\"ec". Two results mean both ran, so quote characters are dropped from the method
// text wherever they stand.
TEST_F(ExecTest, MethodTextLosesItsQuotesWherever) {
    Utility hello = Utility::script("hello", "echo hi");
    const std::string body = "[" + command(cmdParams(hello), R"("\"exec\"")") + "," +
                             command(cmdParams(hello), R"("ex\"ec")") + "]";
    const std::vector<CommandResult> results = resultsOf(exec("x8", body));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].output, "hi\n");
}

// The second element has no method and the third no params. Each takes the previous element's
// value, so the third runs "second" again. A first element without a method is still refused (the
// NoMethod row).
TEST_F(ExecTest, MethodAndParamsCarryOverToLaterElements) {
    Utility first = Utility::script("first", "echo first");
    Utility second = Utility::script("second", "echo second");
    const std::string body = "[" + command(cmdParams(first)) + R"(, {"params": )" + cmdParams(second) +
                             R"(}, {"method": "exec"}])";
    const std::vector<CommandResult> results = resultsOf(exec("x9", body));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].output, "first\n");
    EXPECT_EQ(results[1].output, "second\n");
    EXPECT_EQ(results[2].output, "second\n");
}

TEST_F(ExecTest, NulBytesInOutputAndErrorAreCarriedWhole) {
    Utility nul = Utility::script("nul", R"(printf 'a\000b'; printf 'c\000' >&2)");
    LogCapture log;
    const Served served = exec("x10", "[" + command(cmdParams(nul)) + "]");
    // The log line goes on past the NUL, written as an escape.
    EXPECT_TRUE(log.has("[x10][DEBUG]: Output:\\x0aa\\x00b")) << log.text();
    EXPECT_NE(served.response.find(R"("output": "a\u0000b")"), std::string::npos) << served.response;
    const std::vector<CommandResult> results = resultsOf(served);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].output, std::string("a\0b", 3));
    EXPECT_EQ(results[0].error, std::string("c\0", 2));
}

// The script prints its working directory and then lists the file it just made there. The
// directory is removed after success even with that file in it.
TEST_F(ExecTest, CommandRunsInTheTransactionDirectory) {
    Utility where = Utility::script("where", "pwd; echo data > left-here; ls");
    const std::vector<CommandResult> results = resultsOf(exec("x11", "[" + command(cmdParams(where)) + "]"));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].output, transactionPath("x11") + "\nleft-here\n");
    EXPECT_FALSE(fs::exists(transactionPath("x11")));
}

// 10000 bytes of output from a successful command: the result keeps them all, and the log keeps
// 4096 behind a note.
TEST_F(ExecTest, LongSuccessfulOutputIsShortenedOnlyInTheLog) {
    Utility big = Utility::script("big", "head -c 10000 /dev/zero | tr '\\000' x");
    LogCapture log;
    const Served served = exec("x12", "[" + command(cmdParams(big)) + "]");

    const std::string full(10000, 'x');
    const std::vector<CommandResult> results = resultsOf(served);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].output, full);
    const std::string shortened = "[truncated 10000 bytes => 4096 bytes for logging] " + std::string(4096, 'x');
    EXPECT_TRUE(log.has("[x12][DEBUG]: Output:\\x0a" + shortened));
    // The re-added output stands last in its object.
    EXPECT_TRUE(log.has("[x12][DEBUG]: JSON response sent: [ { \"error\": \"\", \"code\": 0, \"id\": \"\", \"output\": \"" +
                        shortened + "\" } ]"))
        << log.text().substr(0, 2000);
    // No run of 4097 'x' may appear anywhere in the log, so neither the Output line nor the logged
    // response carries the full text.
    EXPECT_EQ(log.text().find(std::string(4097, 'x')), std::string::npos);
}

// Whatever a utility writes and whatever a client sends, one command adds a
// few shortened texts to the log; the answer keeps every byte.
TEST_F(ExecTest, LogFootprintOfACommandIsBoundedWhateverItsTexts) {
    // 2 << 20 is 2097152 bytes, the same count as the head -c calls in the script below.
    const std::size_t big = 2 << 20;
    Utility loud = Utility::script("loudfail", "head -c 2097152 /dev/zero | tr '\\000' o; "
                                               "head -c 2097152 /dev/zero | tr '\\000' e >&2; exit 1");
    Utility quiet = Utility::script("quiet", "exit 0");
    std::string manyArgs;
    // 20 arguments of 100000 bytes each, 2,000,000 bytes in all, joined with ", ".
    for (int i = 0; i < 20; ++i) manyArgs += std::string(i == 0 ? "" : ", ") + "\"" + std::string(100000, 'a') + "\"";
    // Each case holds a body and the output and error sizes its result must have. A size of 0
    // skips those checks, for the quiet utility.
    const struct {
        const char* name;
        std::string body;
        std::size_t output;
        std::size_t error;
    } cases[] = {
        {"a failed command's 2 MiB output and error", "[" + command(cmdParams(loud)) + "]", big, big},
        {"a 2 MB argument list", "[" + command(cmdParams(quiet, ", \"args\": [" + manyArgs + "]")) + "]", 0, 0},
        {"a 2 MB id", "[" + command(cmdParams(quiet, ", \"id\": \"" + std::string(big, 'i') + "\"")) + "]", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so the size bound below applies to one command's log only.
        LogCapture log;
        const Served served = exec("x13", c.body);
        const std::vector<CommandResult> results = resultsOf(served);
        ASSERT_EQ(results.size(), 1u) << served.response.substr(0, 2000);
        if (c.output > 0) {
            EXPECT_EQ(results[0].output, std::string(c.output, 'o'));
            EXPECT_EQ(results[0].error, std::string(c.error, 'e'));
            EXPECT_EQ(results[0].code, 1);
        }
        // A handful of lines, each text in them at most 4096 bytes behind its note.
        EXPECT_LT(log.text().size(), 32u << 10) << log.text().substr(0, 3000);
        // No run longer than 4096 of either byte, so every copy of the output or error in the log
        // was shortened.
        EXPECT_EQ(log.text().find(std::string(4097, 'o')), std::string::npos);
        EXPECT_EQ(log.text().find(std::string(4097, 'e')), std::string::npos);
    }
}

// Takes the answer without allocating: its first bytes, its last bytes and
// its size. From the first byte on, the process may not grow its address
// space at all, so whatever runs after the answer has only the memory that
// was already there.
class AnswerWithoutRoom : public FakeRequest {
public:
    using FakeRequest::FakeRequest;

    // On the first write the address-space limit is set before anything is stored. Each byte then
    // goes into head_ while the answer is within its first 64 bytes, and always into the 256-byte
    // ring tail_, so recording the answer never allocates.
    void write(const char* data, std::size_t size) override {
        if (size_ == 0) takeAwayRoom();
        for (std::size_t i = 0; i < size; ++i) {
            if (size_ + i < sizeof head_) head_[size_ + i] = data[i];
            tail_[(size_ + i) % sizeof tail_] = data[i];
        }
        // size_ counts every byte written, far beyond what head_ and tail_ can hold.
        size_ += size;
    }

    std::size_t size() const { return size_; }
    std::string head() const { return std::string(head_, std::min(size_, sizeof head_)); }
    // Rebuilds the last min(size_, 256) bytes oldest first, since byte i of the answer sits at
    // tail_[i % 256]. For example, with size_ = 300 the loop runs i from 44 to 299 and starts at
    // tail_[44].
    std::string tail() const {
        std::string text;
        for (std::size_t i = size_ - std::min(size_, sizeof tail_); i < size_; ++i) text += tail_[i % sizeof tail_];
        return text;
    }

private:
    // The first field of /proc/self/statm is the total program size in pages. The soft RLIMIT_AS
    // becomes that many bytes, so any allocation needing new address space fails while the hard
    // limit stays unlimited. Setup failures end the child with 3, apart from the 0, 1 and 2 the
    // test reads.
    static void takeAwayRoom() {
        char text[64] = {};
        const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
        // Reading at most 63 bytes leaves a zero byte after the text, which strtoull needs to
        // stop.
        if (fd < 0 || ::read(fd, text, sizeof text - 1) <= 0) _exit(3);
        ::close(fd);
        const rlim_t pages = std::strtoull(text, nullptr, 10);
        const rlimit none{pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)), RLIM_INFINITY};
        if (::setrlimit(RLIMIT_AS, &none) != 0) _exit(3);
    }

    // Fixed arrays, so storing the answer needs no memory once the limit is in place.
    char head_[64];
    char tail_[256];
    std::size_t size_ = 0;
};

// An output cut at the output limit is a failed result that the client gets
// whole. Building the log copy of it must not need memory that the output's
// size calls for, and no failure after the answer may reach the client: the
// log copy is made here with no room left at all.
TEST_F(ExecTest, AnswerAtTheOutputLimitIsNotFollowedByAnError) {
#ifdef KVA_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers reserve more address space than a limit can leave";
#endif
    // 32 << 20 is 33554432 bytes. The utility writes 40,000,000, so its output is cut at this
    // limit.
    const std::size_t limit = 32 << 20;
    Utility flood = Utility::script("flood", "head -c 40000000 /dev/zero | tr '\\000' o");
    const std::string body = "[" + command(cmdParams(flood)) + "]";
    // head ends and tail begins with four of the output's 'o'. The expected size therefore
    // subtracts those 8 bytes: head.size() - 4 + limit + tail.size() - 4.
    const std::string head = "[ { \"output\": \"oooo";
    // The cut output turns into a failed result: code EMSGSIZE, an error built on
    // strerror(EMSGSIZE), and the output still sent.
    const std::string tail =
        "oooo\", \"error\": \"A fatal error has occured: " + std::string(strerror(EMSGSIZE)) +
        "\\nThe program has put on stderr the following:\\n\", \"code\": " + std::to_string(EMSGSIZE) +
        ", \"id\": \"\" } ]";
    const std::size_t expectedSize = head.size() - 4 + limit + tail.size() - 4;

    // The limit and the child's _exit stay inside the forked process, and the parent reads the
    // outcome only from the exit status.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 0: answered in full and nothing thrown; 1: thrown; 2: a wrong answer.
        AnswerWithoutRoom request("POST", "transactionId=x30&action=exec");
        request.setBody(body);
        RunLimits limits;
        limits.maxOutput = limit;
        // Any exception from the action, even one raised after the answer was written, ends the
        // child with 1.
        try {
            LogContext log;
            const Transaction transaction("x30", log);
            execAction(request, transaction, limits);
        } catch (...) {
            _exit(1);
        }
        // The answer counts as whole only when its size matches exactly, it starts with head and
        // its last bytes end with tail. The tail fits in the 256-byte ring.
        const bool whole = request.size() == expectedSize && request.head().compare(0, head.size(), head) == 0 &&
                           request.tail().size() >= tail.size() &&
                           request.tail().substr(request.tail().size() - tail.size()) == tail;
        _exit(whole ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // WIFEXITED rules out a signal, for example from memory running out, before the child's own
    // code is read.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the action threw after its answer; 2: the answer was not whole";
}

// Long inputs are decoded where the body holds them: each utility must still
// get its own input exactly, and the log its decoded size.
TEST_F(ExecTest, LongInputsReachTheirUtilitiesDecoded) {
    // cat copies its standard input to its output, so each result shows exactly the input its
    // utility received.
    Utility echo = Utility::script("echoinput", "cat");
    // Each half is kLongJsonString / 2 bytes, so both inputs reach the long-string size that the
    // body parser decodes in place.
    const std::string half(kLongJsonString / 2, 'i');
    const std::string escaped = half + R"(\" \\ \/ \n \t \u00e9 \u0000 end)" + half;
    static const char kDecodedMiddle[] = "\" \\ / \n \t \xc3\xa9 \0 end";
    const std::string decoded = half + std::string(kDecodedMiddle, sizeof kDecodedMiddle - 1) + half;
    // No escapes at all, plus one byte, so its raw text is its decoded value.
    const std::string plain = half + half + "p";
    LogCapture log;
    const std::vector<CommandResult> results = resultsOf(
        exec("x20", "[" + command(cmdParams(echo, R"(, "input": ")" + escaped + "\"")) + "," +
                        command(cmdParams(echo, R"(, "input": ")" + plain + "\"")) + "]"));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0].output == decoded) << results[0].output.size() << " bytes";
    EXPECT_TRUE(results[1].output == plain) << results[1].output.size() << " bytes";
    // The CMD line hides each input and gives its decoded byte count, not the length of its
    // escaped text in the body.
    for (const auto& [index, size] : {std::pair{0, decoded.size()}, std::pair{1, plain.size()}}) {
        EXPECT_TRUE(log.has("[x20][DEBUG]: CMD: [" + std::to_string(index) + "]={ \"method\": \"exec\", \"params\": { "
                            "\"cmd\": \"" + echo.name() + "\", \"input\": \"<hidden: " + std::to_string(size) +
                            " bytes>\" } }"))
            << log.text().substr(0, 400);
    }
}

// input and each env value are logged as <hidden: N bytes> of their text. For example,
// "secret-input" is 12, "secret-tok" 10, and the number 12345 gives 5. An array env is hidden
// whole: [ "secret-in-array" ] in json-c's spaced form is 21 bytes.
TEST_F(ExecTest, InputAndEnvironmentValuesAreMaskedInTheCommandLogLine) {
    Utility quiet = Utility::script("quiet", "cat >/dev/null; echo done");
    LogCapture log;
    const std::string params = cmdParams(quiet, R"(, "input": "secret-input", "env": {"KVA_PROBE_TOKEN": "secret-tok", "N": 12345}, "args": ["shown"])");
    const std::string env2 = cmdParams(quiet, R"(, "env": ["secret-in-array"])");
    const std::vector<CommandResult> results =
        resultsOf(exec("x14", "[" + command(params) + "," + command(env2) + "]"));
    ASSERT_EQ(results.size(), 2u);

    EXPECT_TRUE(log.has("[x14][DEBUG]: CMD: [0]={ \"method\": \"exec\", \"params\": { \"cmd\": \"" + quiet.name() +
                        "\", \"input\": \"<hidden: 12 bytes>\", \"env\": { \"KVA_PROBE_TOKEN\": \"<hidden: 10 bytes>\", "
                        "\"N\": \"<hidden: 5 bytes>\" }, \"args\": [ \"shown\" ] } }"))
        << log.text();
    EXPECT_TRUE(log.has("[x14][DEBUG]: CMD: [1]={ \"method\": \"exec\", \"params\": { \"cmd\": \"" + quiet.name() +
                        "\", \"env\": \"<hidden: 21 bytes>\" } }"))
        << log.text();
    // No "secret" may appear anywhere in the log, whether from the input, the env values or the
    // array.
    EXPECT_EQ(log.text().find("secret"), std::string::npos) << log.text();
}

// A cmd containing a slash is looked up below kUtilityDir, so a utility in a subdirectory runs.
TEST_F(ExecTest, CmdMayNameAUtilityInASubdirectory) {
    const std::string subdirectory = uniqueName("dir");
    ScopedPath directory(std::string(kUtilityDir) + "/" + subdirectory);
    fs::create_directories(directory.path());
    ScopedPath tool(directory.path() + "/tool", "#!/bin/sh\necho nested\n", fs::perms(0755));
    const std::vector<CommandResult> results =
        resultsOf(exec("x15", "[" + command(R"({"cmd": ")" + subdirectory + R"(/tool"})") + "]"));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].output, "nested\n");
}

// ---- refusals: the request fails and no result is sent

struct ExecRefusal {
    const char* name;
    std::string body;
    // The text after kPrefix in the answer. It is also the text logged at ERROR unless logged is
    // set.
    std::string message;
    std::string logged = std::string();  // when the log must not repeat the message
};

void PrintTo(const ExecRefusal& row, std::ostream* out) { *out << row.name; }

class ExecRefused : public ExecTest, public ::testing::WithParamInterface<ExecRefusal> {};

// A refusal writes the header, then kPrefix and the message, marks the request failed and logs the
// reason at ERROR.
TEST_P(ExecRefused, FailsTheRequestAfterTheHeader) {
    const ExecRefusal& row = GetParam();
    LogCapture log;
    const Served served = exec("r1", row.body);
    EXPECT_TRUE(served.failed);
    EXPECT_EQ(served.response, std::string(kHeader) + kPrefix + row.message);
    const std::string logged = row.logged.empty() ? row.message : row.logged;
    EXPECT_TRUE(log.has("[r1][ERROR]: " + logged)) << log.text();
    // A failed request leaves its transaction for the next one to replace.
    EXPECT_EQ(carriedId(), "r1");
    fs::remove_all(transactionPath("r1"));
}

// An unparsable body is echoed to the client but logged only by its size, as "[{oops" gives 6
// bytes. The other rows cover the shapes the body must take, a method matched by exact case, an
// empty cmd, and names absent from the utility directory, such as the system's ls.
INSTANTIATE_TEST_SUITE_P(
    Exec, ExecRefused,
    ::testing::Values(
        ExecRefusal{"EmptyBody", "", "Invalid json format. Unable to parse: ",
                    "Invalid json format. Unable to parse a body of 0 bytes"},
        ExecRefusal{"NotJson", "[{oops", "Invalid json format. Unable to parse: [{oops",
                    "Invalid json format. Unable to parse a body of 6 bytes"},
        ExecRefusal{"TopLevelObject", R"({"method": "exec"})",
                    "Invalid json format. The body must be an array of commands"},
        ExecRefusal{"TopLevelString", R"("exec")", "Invalid json format. The body must be an array of commands"},
        ExecRefusal{"ElementArray", "[[1]]", "Invalid json format. Command [0] is not an object"},
        ExecRefusal{"ElementNull", "[null]", "Invalid json format. Command [0] is not an object"},
        ExecRefusal{"UnknownKey", R"([{"method": "exec", "params": {}, "foo": 1}])",
                    "Invalid json format. Unknown key: foo"},
        ExecRefusal{"NoMethod", R"([{"params": {"cmd": "x"}}])", "Invalid json format. The command has no \"method\""},
        ExecRefusal{"NullMethod", R"([{"method": null, "params": {"cmd": "x"}}])",
                    "Invalid json format. The command has no \"method\""},
        ExecRefusal{"NoParams", R"([{"method": "exec"}])",
                    "Invalid json format. \"params\" of a command is missing or not an object"},
        ExecRefusal{"ParamsArray", R"([{"method": "exec", "params": ["cmd"]}])",
                    "Invalid json format. \"params\" of a command is missing or not an object"},
        ExecRefusal{"CapitalExec", R"([{"method": "Exec", "params": {"cmd": "x"}}])", "Unknown command type: Exec"},
        ExecRefusal{"EmptyCmd", R"([{"method": "exec", "params": {"cmd": "", "args": 1}}])", "Command is undefined"},
        ExecRefusal{"MissingUtility", R"([{"method": "exec", "params": {"cmd": "kva-no-such-utility"}}])",
                    "Unable to find command: kva-no-such-utility"},
        ExecRefusal{"SystemCommand", R"([{"method": "exec", "params": {"cmd": "ls"}}])",
                    "Unable to find command: ls"}),
    [](const ::testing::TestParamInfo<ExecRefusal>& info) { return std::string(info.param.name); });

// The body holds every input and environment value in clear; the "CMD:" line
// masks them, and so must the refusal of a body that cannot be parsed.
TEST_F(ExecTest, UnparsableBodyIsLoggedByItsSizeOnly) {
    // A body without its closing ']', so it cannot be parsed, with secrets inside.
    const std::string body =
        R"([{"method": "exec", "params": {"cmd": "x", "env": {"DB_PASSWORD": "hunter2-secret"}, "input": "key-material"}})";
    LogCapture log;
    const Served served = exec("r5", body);
    // The client gets its own body back whole; only the log drops its contents.
    EXPECT_EQ(served.response, std::string(kHeader) + kPrefix + "Invalid json format. Unable to parse: " + body);
    EXPECT_EQ(log.text().find("hunter2-secret"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("key-material"), std::string::npos) << log.text();
    EXPECT_TRUE(log.has("[r5][ERROR]: Invalid json format. Unable to parse a body of " + std::to_string(body.size()) +
                        " bytes"))
        << log.text();
    fs::remove_all(transactionPath("r5"));
}

TEST_F(ExecTest, MissingUtilityIsLoggedWithItsFullPath) {
    LogCapture log;
    exec("r2", R"([{"method": "exec", "params": {"cmd": "kva-no-such-utility"}}])");
    // The log names the full path under /opt/kva/admin/bin/, while the client is told only the
    // name it sent.
    EXPECT_TRUE(log.has("[r2][INFO]: Unable to find utility: /opt/kva/admin/bin/kva-no-such-utility"));
    fs::remove_all(transactionPath("r2"));
}

// Every name here has a ".." component. That includes "x/../inside" and "../bin/inside", which
// lead back into the utility directory; all are refused with the name as sent.
TEST_F(ExecTest, CmdThatClimbsOutOfTheUtilityDirectoryIsNotFound) {
    // Real executables outside the directory, reachable through "..".
    const std::string outsideName = uniqueName("outside");
    ScopedPath outside("/opt/kva/admin/" + outsideName, "#!/bin/sh\necho escaped\n", fs::perms(0755));
    Utility inside = Utility::script("inside", "echo inside");
    const std::vector<std::string> names = {"../" + outsideName, "./../" + outsideName,
                                            "x/../" + inside.name(), "../bin/" + inside.name(), ".."};
    for (const std::string& name : names) {
        const Served served = exec("r3", R"([{"method": "exec", "params": {"cmd": ")" + name + R"("}}])");
        EXPECT_EQ(served.response, std::string(kHeader) + kPrefix + "Unable to find command: " + name);
    }
    fs::remove_all(transactionPath("r3"));
}

// hello has already run, yet the refusal of the second command leaves the answer holding only the
// refusal message.
TEST_F(ExecTest, FailureOfALaterCommandDropsEarlierResults) {
    Utility hello = Utility::script("hello", "echo hello");
    const Served served =
        exec("r4", "[" + command(cmdParams(hello)) + R"(, {"method": "exec", "params": {"cmd": ""}}])");
    EXPECT_EQ(served.response, std::string(kHeader) + kPrefix + "Command is undefined");
    fs::remove_all(transactionPath("r4"));
}

// Bytes that need escapes of every length and plain bytes around them, high
// bytes included; seeded, so that a failure repeats.
std::string mixedBytes(std::size_t size, unsigned seed) {
    // Ten special bytes. pick draws 0 to 15, so 10 in 16 positions take one of them and the rest
    // take a random byte from 0 to 255.
    static const char special[] = {'\0', '\n', '"', '\\', '/', '\x01', '\x1f', '\x7f', '\x80', '\xff'};
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pick(0, 15);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        const int choice = pick(random);
        c = choice < 10 ? special[choice] : static_cast<char>(byte(random));
    }
    return bytes;
}

// What one command's result must hold, fed to jsonCAnswer.
struct ExpectedResult {
    std::string output;
    std::string error;
    int code;
    std::string id;
};

// The answer as json-c prints the same results.
std::string jsonCAnswer(const std::vector<ExpectedResult>& results) {
    // Builds json-c objects with members in the order output, error, code, id and prints them with
    // JSON_C_TO_STRING_SPACED. The agent's answer must match this text byte for byte.
    // json_object_new_string_len keeps embedded NULs.
    JsonPtr array(json_object_new_array());
    for (const ExpectedResult& result : results) {
        json_object* object = json_object_new_object();
        auto text = [](const std::string& value) {
            return json_object_new_string_len(value.data(), static_cast<int>(value.size()));
        };
        json_object_object_add(object, "output", text(result.output));
        json_object_object_add(object, "error", text(result.error));
        json_object_object_add(object, "code", json_object_new_int(result.code));
        json_object_object_add(object, "id", text(result.id));
        json_object_array_add(array.get(), object);
    }
    return std::string(kHeader) + json_object_to_json_string_ext(array.get(), JSON_C_TO_STRING_SPACED);
}

// The output is escaped while it is read: escapes fall across the runner's
// reads and the blocks the text is kept in, and the answer still carries
// every byte exactly as json-c would print it.
TEST_F(ExecTest, LargeOutputsOfEveryKindOfByteComeBackAsJsonCPrintsThem) {
    // (3 << 20) + 5 is 3145733 bytes from seed 1.
    const std::string mixed = mixedBytes((3 << 20) + 5, 1);
    std::string everyByteOften;
    // 300 rounds of all 256 byte values in descending order, 76800 bytes.
    for (int round = 0; round < 300; ++round) {
        for (int c = 255; c >= 0; --c) everyByteOften.push_back(static_cast<char>(c));
    }
    const ScopedPath first(AgentRoot::get().root() + "/mixed-output", mixed);
    const ScopedPath second(AgentRoot::get().root() + "/every-byte", everyByteOften);
    Utility catFirst = Utility::script("catmixed", "cat '" + first.path() + "'");
    Utility catSecond = Utility::script("catbytes", "cat '" + second.path() + "'; printf 'e\\000/' >&2");

    const Served served = exec("x40", "[" + command(cmdParams(catFirst, ", \"id\": \"a/\\u0001\"")) + ", " +
                                          command(cmdParams(catSecond)) + "]");

    const std::string expected =
        jsonCAnswer({{mixed, "", 0, "a/\x01"}, {everyByteOften, std::string("e\0/", 3), 0, ""}});
    EXPECT_EQ(served.response.size(), expected.size());
    EXPECT_TRUE(served.response == expected) << "the answer differs from json-c's text";
    fs::remove_all(transactionPath("x40"));
}

// The output limit falls inside one read: what fits is kept to the byte.
TEST_F(ExecTest, OutputLimitInsideAReadKeepsExactlyTheLimit) {
    // 300000 bytes from seed 2 against a limit of 100003, an odd count that the cut reaches
    // partway through a read.
    const std::string data = mixedBytes(300000, 2);
    const ScopedPath file(AgentRoot::get().root() + "/limited-output", data);
    Utility flood = Utility::script("limited", "cat '" + file.path() + "'");
    HandlerSettings settings;
    settings.limits.maxOutput = 100003;

    // serve is called directly so that these settings, with their smaller output limit, apply.
    const Served served = serve("transactionId=x41&action=exec", "[" + command(cmdParams(flood)) + "]", settings);

    const std::vector<CommandResult> results = resultsOf(served);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].code, EMSGSIZE);
    // The cut output is exactly the first 100003 bytes of the file, and the code above is
    // EMSGSIZE.
    EXPECT_TRUE(results[0].output == data.substr(0, settings.limits.maxOutput))
        << results[0].output.size() << " bytes of output";
    fs::remove_all(transactionPath("x41"));
}

}  // namespace
}  // namespace protocol_test
