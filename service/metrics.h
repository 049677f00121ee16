// The agent's counters for the monitoring operators run, in the Prometheus
// text format: requests by action and outcome, refusals by reason, commands
// by outcome and their CPU time, a histogram of request durations, requests
// in flight, serving processes and the start time. Labels take fixed words
// only, never an id, an argument or a path a client sent.
//
// The counters live on a board in memory shared across fork, a slot per
// serving process (a replacement goes on counting in its predecessor's
// slot); the process that writes the file sums the slots. Counting never
// throws or blocks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/activity.h"

// What the agent's request actions are counted as; any other action is
// "other", a request without one "none".
enum class CountedAction { Exec, Put, Test, Other, None, Count };
enum class RequestOutcome { Answered, Refused, Failed, ClientGone, Count };
// The statuses a refusal is counted under, by reason.
enum class RefusalReason { BadRequest, AccessKey, Forbidden, Method, TooLarge, Unavailable, Count };

inline constexpr std::size_t kDurationBuckets = 14;
// Upper bounds of the duration histogram's buckets, in seconds.
extern const std::array<double, kDurationBuckets> kDurationBounds;

template <typename Enum>
constexpr std::size_t countOf() {
    return static_cast<std::size_t>(Enum::Count);
}

// The sums of every slot, with the gauges of the moment.
struct MetricsSnapshot {
    std::array<std::array<std::uint64_t, countOf<RequestOutcome>()>, countOf<CountedAction>()> requests{};
    std::array<std::uint64_t, countOf<RefusalReason>()> refusals{};
    std::array<std::uint64_t, countOf<CommandOutcome>()> commands{};
    std::uint64_t commandCpuUsec = 0;
    // Per bucket, not cumulative; the last counts what lies above every bound.
    std::array<std::uint64_t, kDurationBuckets + 1> durationBuckets{};
    std::uint64_t durationUsecSum = 0;
    std::uint64_t inFlight = 0;
    unsigned servingProcesses = 0;
    long long startTimeSeconds = 0;
};

CountedAction countedActionOf(std::string_view action);
// An outcome from the answer's status; a client gone before its answer is
// ClientGone whatever the status.
RequestOutcome requestOutcomeOf(int status, bool clientGone);
// false when the status is no refusal (200, 500).
bool refusalReasonOf(int status, RefusalReason& reason);

// The file's whole text.
std::string metricsText(const MetricsSnapshot& snapshot);

// Room for processes slots, before any is forked; this process counts in
// slot 0 until it takes another. CriticalError when no shared memory can be
// had. Also starts counting the commands this process runs.
void makeMetricsBoard(unsigned processes);
// In a serving process: its slot from now on. A request that its
// predecessor left in flight is no longer.
void takeMetricsSlot(unsigned index);

void noteRequestStarted();
void noteRequestEnded(CountedAction action, int status, bool clientGone, long long durationUsec);
// A request refused before it reached the handler (no front-end key,
// oversized variables): counted with its refusal, outside the durations.
void noteRefusedAtIntake(int status);

MetricsSnapshot takeMetricsSnapshot(unsigned servingProcesses, long long startTimeSeconds);

// Replaces path with text so that a reader sees the old file or the new one,
// never a part: a temporary file in the same directory, then rename. False
// with errno on failure; the temporary file never stays behind.
bool replaceFileAtomically(const std::string& path, const std::string& text);

// The file that --metrics-file names, written at most every interval and at
// the end; an empty path writes nothing.
class MetricsFile {
public:
    MetricsFile(std::string path, long long startTimeSeconds);

    bool enabled() const { return !path_.empty(); }
    // Milliseconds until the next write is due; -1 without a file.
    int msUntilDue() const;
    // Writes when the interval has passed since the last write.
    void writeIfDue(unsigned servingProcesses) noexcept;
    // Never throws: a file that cannot be written, for want of memory too,
    // is said once in the log until writing works again, and the agent
    // serves on.
    void write(unsigned servingProcesses) noexcept;

private:
    std::string path_;
    long long startTimeSeconds_;
    std::int64_t lastWriteMs_ = INT64_MIN / 2;
    bool failureLogged_ = false;
};
