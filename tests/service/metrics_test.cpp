/*
 * Checks the counters that serving processes keep on a shared board and the Prometheus text built
 * from them. A known mix of requests and commands, spread over two slots, must give exact totals,
 * buckets and sums, and action text sent by a client must never reach the output. The mappings
 * from statuses, exit codes and action words to their outcome words are checked row by row. The
 * file is replaced whole, so a reader running at the same time sees one complete text or the
 * other. In a forked serving process the duties write nothing; the file appears only when the
 * supervisor's loop runs them.
 */
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/activity.h"
#include "service/metrics.h"
#include "service/watchdog.h"
#include "runtime/heartbeat.h"
#include "temp_dir.h"

namespace {

// Splits on newlines with getline, so text that ends in a newline gives no empty last line;
// hasLine depends on this to match whole lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

bool hasLine(const std::string& text, const std::string& line) {
    for (const std::string& candidate : linesOf(text)) {
        if (candidate == line) return true;
    }
    return false;
}

// Reads in binary mode, so the comparison with the written text is byte for byte.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Lists the names in the directory, leaving out . and .., and gives an empty list when the
// directory cannot be opened. The order is whatever readdir returns, so callers compare only with
// a one-name list or with emptiness.
std::vector<std::string> namesIn(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

// Records one complete request: the start raises the in-flight count and the end lowers it again.
// usec is the duration in microseconds, and gone marks a client that left.
void answered(const char* action, int status, long long usec, bool gone = false) {
    noteRequestStarted();
    noteRequestEnded(countedActionOf(action), status, gone, usec);
}

TEST(MetricsText, CountsAKnownMixAcrossServingProcessesExactly) {
    makeMetricsBoard(2);
    takeMetricsSlot(0);
    answered("exec", 200, 3000);
    answered("exec", 200, 200000);
    answered("test", 200, 1000);
    answered("put", 401, 400);
    answered("", 400, 100);
    answered("exec", 500, 50000);
    // Each command outcome occurs once: exit 0 is success, exit 3 is failure, ETIME with the
    // runner failed is a timeout, and -1 is a signal, as the mapping test below confirms.
    reportCommandEnded({"t", "exec"}, CommandEntry{"", "/bin/a", 0, 10, 1500, 1}, commandOutcomeOf(0, false));
    reportCommandEnded({"t", "exec"}, CommandEntry{"", "/bin/a", 3, 10, 250, 1}, commandOutcomeOf(3, false));
    takeMetricsSlot(1);
    answered("test", 503, 2000000);
    answered("exec", 200, 12000000, true);
    answered("exec\nMESSAGE=x", 500, 10000);
    reportCommandEnded({"t", "exec"}, CommandEntry{"", "/bin/b", ETIME, 10, 1000000, 1}, commandOutcomeOf(ETIME, true));
    reportCommandEnded({"t", "exec"}, CommandEntry{"", "/bin/b", -1, 10, 0, 1}, commandOutcomeOf(-1, false));
    noteRequestStarted();

    // The expected values follow from the calls above. The nine durations add up to 14264500
    // microseconds, which is 14.2645 s, and four of them (3000, 1000, 400, 100) fall within 5 ms.
    // Command CPU is 1500 + 250 + 1000000 + 0 microseconds, which is 1.00175 s. The lone
    // noteRequestStarted with no end leaves one request in flight, and the action containing a
    // newline counts as other.
    const std::string text = metricsText(takeMetricsSnapshot(2, 1700000000));
    const std::vector<std::string> expected = {
        "kva_agent_requests_total{action=\"exec\",outcome=\"answered\"} 2",
        "kva_agent_requests_total{action=\"exec\",outcome=\"failed\"} 1",
        "kva_agent_requests_total{action=\"exec\",outcome=\"client_gone\"} 1",
        "kva_agent_requests_total{action=\"exec\",outcome=\"refused\"} 0",
        "kva_agent_requests_total{action=\"test\",outcome=\"answered\"} 1",
        "kva_agent_requests_total{action=\"test\",outcome=\"refused\"} 1",
        "kva_agent_requests_total{action=\"put\",outcome=\"refused\"} 1",
        "kva_agent_requests_total{action=\"none\",outcome=\"refused\"} 1",
        "kva_agent_requests_total{action=\"other\",outcome=\"failed\"} 1",
        "kva_agent_refusals_total{reason=\"access_key\"} 1",
        "kva_agent_refusals_total{reason=\"bad_request\"} 1",
        "kva_agent_refusals_total{reason=\"unavailable\"} 1",
        "kva_agent_refusals_total{reason=\"forbidden\"} 0",
        "kva_agent_commands_total{outcome=\"success\"} 1",
        "kva_agent_commands_total{outcome=\"failure\"} 1",
        "kva_agent_commands_total{outcome=\"timeout\"} 1",
        "kva_agent_commands_total{outcome=\"signal\"} 1",
        "kva_agent_commands_total{outcome=\"error\"} 0",
        "kva_agent_command_cpu_seconds_total 1.001750",
        "kva_agent_request_duration_seconds_bucket{le=\"0.005\"} 4",
        "kva_agent_request_duration_seconds_bucket{le=\"0.01\"} 5",
        "kva_agent_request_duration_seconds_bucket{le=\"0.05\"} 6",
        "kva_agent_request_duration_seconds_bucket{le=\"0.25\"} 7",
        "kva_agent_request_duration_seconds_bucket{le=\"1\"} 7",
        "kva_agent_request_duration_seconds_bucket{le=\"2.5\"} 8",
        "kva_agent_request_duration_seconds_bucket{le=\"10\"} 8",
        "kva_agent_request_duration_seconds_bucket{le=\"30\"} 9",
        "kva_agent_request_duration_seconds_bucket{le=\"300\"} 9",
        "kva_agent_request_duration_seconds_bucket{le=\"+Inf\"} 9",
        "kva_agent_request_duration_seconds_sum 14.264500",
        "kva_agent_request_duration_seconds_count 9",
        "kva_agent_requests_in_flight 1",
        "kva_agent_serving_processes 2",
        "kva_agent_start_time_seconds 1700000000",
    };
    // Each expected line must appear as a whole line; other lines, such as HELP and TYPE, may come
    // between them in any order.
    for (const std::string& line : expected) EXPECT_TRUE(hasLine(text, line)) << line << "\nin:\n" << text;

    // A replacement in a slot goes on counting; what its predecessor left in
    // flight is no longer.
    takeMetricsSlot(1);
    EXPECT_TRUE(hasLine(metricsText(takeMetricsSnapshot(2, 0)), "kva_agent_requests_in_flight 0"));
    EXPECT_TRUE(hasLine(metricsText(takeMetricsSnapshot(2, 0)),
                        "kva_agent_requests_total{action=\"exec\",outcome=\"answered\"} 2"));
}

// Every sample line is a known name with fixed-word labels and a number: a
// client's text never reaches the file.
TEST(MetricsText, EverySampleIsWellFormed) {
    makeMetricsBoard(1);
    // This action text tries to close the label and start a forged sample line; it must count as
    // other and leave no trace in the output.
    answered("exec\"} 1\nkva_agent_forged 1", 200, 10);
    const std::string text = metricsText(takeMetricsSnapshot(1, 0));
    EXPECT_EQ(text.find("forged"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    for (const std::string& line : linesOf(text)) {
        // HELP and TYPE comment lines are skipped; every other line must be a sample.
        if (line.rfind("# HELP kva_agent_", 0) == 0 || line.rfind("# TYPE kva_agent_", 0) == 0) continue;
        EXPECT_EQ(line.rfind("kva_agent_", 0), 0u) << line;
        const std::size_t space = line.rfind(' ');
        ASSERT_NE(space, std::string::npos) << line;
        // The value after the last space may hold only digits and dots, so no sign, exponent or
        // Inf can appear in a value.
        EXPECT_EQ(line.find_first_not_of("0123456789.", space + 1), std::string::npos) << line;
        EXPECT_EQ(line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_{}=\",+.0123456789I", 0), space) << line;
    }
}

TEST(MetricsOutcomes, StatusesAndCodesMapToTheirWords) {
    struct Request {
        int status;
        bool gone;
        RequestOutcome outcome;
    } requests[] = {
        {200, false, RequestOutcome::Answered}, {401, false, RequestOutcome::Refused},
        {403, false, RequestOutcome::Refused},  {405, false, RequestOutcome::Refused},
        {413, false, RequestOutcome::Refused},  {503, false, RequestOutcome::Refused},
        {500, false, RequestOutcome::Failed},   {200, true, RequestOutcome::ClientGone},
    };
    // 401, 403, 405, 413 and 503 all count as refused, and 500 counts as failed. A gone client
    // outweighs a 200.
    for (const Request& row : requests) EXPECT_EQ(requestOutcomeOf(row.status, row.gone), row.outcome) << row.status;
    struct Command {
        int code;
        bool runnerFailed;
        const char* name;
    } commands[] = {
        {0, false, "success"}, {1, false, "failure"},  {62, false, "failure"},     {-1, false, "signal"},
        {ETIME, true, "timeout"}, {EMSGSIZE, true, "output_limit"}, {EPIPE, true, "error"},
    };
    // Any nonzero exit code is a failure. ETIME and EMSGSIZE mean timeout and output_limit only
    // when the runner failed, and another runner error such as EPIPE is simply error.
    for (const Command& row : commands) {
        EXPECT_STREQ(commandOutcomeName(commandOutcomeOf(row.code, row.runnerFailed)), row.name) << row.code;
    }
    struct Action {
        const char* text;
        CountedAction counted;
    } actions[] = {{"exec", CountedAction::Exec}, {"put", CountedAction::Put},     {"test", CountedAction::Test},
                   {"", CountedAction::None},     {"EXEC", CountedAction::Other}, {"exec ", CountedAction::Other}};
    // Matching is exact and case-sensitive: an upper-case or space-padded word is other, and only
    // the empty action is none.
    for (const Action& row : actions) EXPECT_EQ(countedActionOf(row.text), row.counted) << row.text;
}

// A reader that reads the file over and over while it is replaced sees one
// whole text or the other, never a part; nothing else stays in the directory.
TEST(MetricsFileWriting, AReaderNeverSeesAPartialFile) {
    TempDir dir("kva-metrics");
    const std::string path = dir / "kva-agent.prom";
    std::string first, second;
    for (int line = 0; line < 4000; ++line) first += "kva_agent_a " + std::to_string(line) + "\n";
    for (int line = 0; line < 6000; ++line) second += "kva_agent_b " + std::to_string(line) + "\n";
    // The first text is in place before the reader starts, so even its first read must find a
    // whole text.
    ASSERT_TRUE(replaceFileAtomically(path, first));

    std::atomic<bool> writing{true};
    std::atomic<int> reads{0};
    std::atomic<int> partial{0};
    std::thread reader([&] {
        while (writing.load()) {
            const std::string text = readFile(path);
            if (text != first && text != second) partial.fetch_add(1);
            reads.fetch_add(1);
        }
    });
    bool allWritten = true;
    // The 300 rounds alternate: round 0 writes the second text and each odd round writes the
    // first. The last round, 299, therefore leaves the first text, and &= keeps any single
    // failure.
    for (int round = 0; round < 300; ++round) allWritten &= replaceFileAtomically(path, round % 2 ? first : second);
    writing.store(false);
    reader.join();
    EXPECT_TRUE(allWritten);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(partial.load(), 0);
    EXPECT_EQ(readFile(path), first);
    // Only the target file remains, so no round left a temporary file behind.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"kva-agent.prom"});
}

TEST(MetricsFileWriting, AMissingDirectoryFailsAndLeavesNothing) {
    TempDir dir("kva-metrics");
    // errno is cleared first, so the check below sees the value that the failing call set.
    errno = 0;
    EXPECT_FALSE(replaceFileAtomically(dir / "missing/kva-agent.prom", "x 1\n"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(namesIn(dir.path()).empty());
}

// The file is the supervisor's to write, from its own loop: a serving
// process's waits (a request's among them) never write it, and writing
// never throws.
TEST(MetricsDuties, OnlyTheSupervisorsLoopWritesTheFile) {
    static_assert(noexcept(std::declval<MetricsFile&>().write(1u)), "the duty's writing must not throw");
    static_assert(noexcept(std::declval<MetricsFile&>().writeIfDue(1u)), "the duty's writing must not throw");
    TempDir dir("kva-metrics");
    const std::string path = dir / "kva-agent.prom";
    prepareHostDuties(path, 1);
    // The child acts as serving process 0: it records a request and beats twice, and none of this
    // may write the file.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        beginDutiesInServingProcess(0);
        noteRequestStarted();
        heartbeat();
        noteRequestEnded(CountedAction::Test, 200, false, 1000);
        heartbeat();
        // _exit skips the atexit handlers and the flushing of stdio buffers that the child
        // inherited from the parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // After the child has exited the directory is still empty, so nothing the child did wrote the
    // file.
    EXPECT_TRUE(namesIn(dir.path()).empty());
    runSupervisorDuties(1);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"kva-agent.prom"});
    // The supervisor's file includes the child's request, so counts made in the forked process
    // reach the supervisor's snapshot. The newlines on both sides make the match a whole line.
    EXPECT_NE(readFile(path).find("\nkva_agent_requests_total{action=\"test\",outcome=\"answered\"} 1\n"),
              std::string::npos)
        << readFile(path);
    endSupervisorDuties(1);
}

}  // namespace
