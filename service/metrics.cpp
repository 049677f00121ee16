/*
 * Serving processes count requests and commands with relaxed atomic adds into their own slot of a
 * board shared across fork, and the writing process sums every slot into a MetricsSnapshot,
 * renders it as Prometheus text and swaps it into place through a temporary file. makeMetricsBoard
 * must run before any fork; each child then calls takeMetricsSlot, and noteRequestStarted and
 * noteRequestEnded bracket each request. The file-level board and ownSlot are the shared state:
 * until a slot is set, every counting call does nothing. MetricsFile paces the writes on the
 * monotonic clock.
 */
#include "service/metrics.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "runtime/errors.h"
#include "service/shared_board.h"
#include "runtime/fd.h"
#include "runtime/log.h"

// Must stay ascending: durationBucketOf takes the first bound not below the duration, so an
// unsorted entry would swallow durations meant for later buckets.
const std::array<double, kDurationBuckets> kDurationBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                              1,     2.5,  5,     10,   30,  60,   300};

namespace {

// Rewrites of the file are at least this far apart.
constexpr std::int64_t kWriteIntervalMs = 5000;

using Counter = std::atomic<std::uint64_t>;

// Every counter is atomic so that the serving processes can add at once without a lock; the extra
// duration bucket holds what exceeds the last bound.
struct Slot {
    Counter requests[countOf<CountedAction>()][countOf<RequestOutcome>()];
    Counter refusals[countOf<RefusalReason>()];
    Counter commands[countOf<CommandOutcome>()];
    Counter commandCpuUsec;
    Counter durationBuckets[kDurationBuckets + 1];
    Counter durationUsecSum;
    // A flag of 0 or 1, stored rather than added, so the snapshot's sum over slots is the number
    // of requests in flight.
    Counter inFlight;
};

SharedBoard<Slot> board("the metrics board");
// Null until makeMetricsBoard runs, so counts made earlier are dropped rather than written through
// a bad pointer.
Slot* ownSlot = nullptr;

// Relaxed order is enough because each counter stands alone; a snapshot may see one counter of a
// request updated and another not yet.
void add(Counter& counter, std::uint64_t amount) { counter.fetch_add(amount, std::memory_order_relaxed); }
std::uint64_t read(const Counter& counter) { return counter.load(std::memory_order_relaxed); }

template <typename Enum>
std::size_t indexOf(Enum value) {
    return static_cast<std::size_t>(value);
}

// Handed to countCommandsWith as a callback; a CPU time of zero or less adds to the command count
// only.
void countCommand(CommandOutcome outcome, long long cpuUsec) noexcept {
    if (ownSlot == nullptr) return;
    add(ownSlot->commands[indexOf(outcome)], 1);
    if (cpuUsec > 0) add(ownSlot->commandCpuUsec, static_cast<std::uint64_t>(cpuUsec));
}

// 30000 µs is 0.03 s: above 0.005, 0.01 and 0.025, not above 0.05, so bucket 3. Exactly 0.5 s
// lands in bucket 6 because the test is <=, and 400 s passes every bound and gets bucket 14, the
// overflow.
std::size_t durationBucketOf(long long durationUsec) {
    const double seconds = static_cast<double>(durationUsec) / 1e6;
    for (std::size_t bucket = 0; bucket < kDurationBuckets; ++bucket) {
        if (seconds <= kDurationBounds[bucket]) return bucket;
    }
    return kDurationBuckets;
}

// Each name table's order must match its enum's declaration order, since the enum value is the
// index.
const char* actionName(CountedAction action) {
    static const char* const names[] = {"exec", "put", "test", "other", "none"};
    return names[indexOf(action)];
}

const char* outcomeName(RequestOutcome outcome) {
    static const char* const names[] = {"answered", "refused", "failed", "client_gone"};
    return names[indexOf(outcome)];
}

const char* reasonName(RefusalReason reason) {
    static const char* const names[] = {"bad_request", "access_key", "forbidden", "method", "too_large", "unavailable"};
    return names[indexOf(reason)];
}

// The attribute lets the compiler check each call's arguments against its format.
void appendf(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& text, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, so a 300-character line appends only the 255 that
    // fit; a negative length appends nothing.
    if (length > 0) text.append(line, static_cast<std::size_t>(std::min<int>(length, sizeof line - 1)));
}

void appendHeader(std::string& text, const char* name, const char* type, const char* help) {
    appendf(text, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// Monotonic, so a change of the wall clock neither hurries nor delays the next write. 12 s and
// 345678901 ns gives 12345 ms.
std::int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = retryOnEintr([&] { return ::write(fd, text.data() + done, text.size() - done); });
        // A write of zero bytes counts as failure so the loop cannot spin; errno is left for
        // replaceFileAtomically's caller.
        if (written <= 0) return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

// Exact, case-sensitive match: "EXEC" counts as Other.
CountedAction countedActionOf(std::string_view action) {
    if (action.empty()) return CountedAction::None;
    if (action == "exec") return CountedAction::Exec;
    if (action == "put") return CountedAction::Put;
    if (action == "test") return CountedAction::Test;
    return CountedAction::Other;
}

// Any other status, 404 and 500 among them, returns false and leaves reason untouched.
bool refusalReasonOf(int status, RefusalReason& reason) {
    switch (status) {
        case 400:
            reason = RefusalReason::BadRequest;
            return true;
        case 401:
            reason = RefusalReason::AccessKey;
            return true;
        case 403:
            reason = RefusalReason::Forbidden;
            return true;
        case 405:
            reason = RefusalReason::Method;
            return true;
        case 413:
            reason = RefusalReason::TooLarge;
            return true;
        case 503:
            reason = RefusalReason::Unavailable;
            return true;
        default:
            return false;
    }
}

RequestOutcome requestOutcomeOf(int status, bool clientGone) {
    if (clientGone) return RequestOutcome::ClientGone;
    RefusalReason reason{};
    if (refusalReasonOf(status, reason)) return RequestOutcome::Refused;
    // 503 is Refused, 404 is not a refusal and is 400 or more so Failed, 302 is Answered.
    return status < 400 ? RequestOutcome::Answered : RequestOutcome::Failed;
}

// Every label combination is written even at zero, so each series exists from the first file on.
std::string metricsText(const MetricsSnapshot& snapshot) {
    std::string text;
    text.reserve(4096);
    appendHeader(text, "kva_agent_requests_total", "counter", "Requests by action and outcome.");
    for (std::size_t action = 0; action < countOf<CountedAction>(); ++action) {
        for (std::size_t outcome = 0; outcome < countOf<RequestOutcome>(); ++outcome) {
            appendf(text, "kva_agent_requests_total{action=\"%s\",outcome=\"%s\"} %" PRIu64 "\n",
                    actionName(static_cast<CountedAction>(action)), outcomeName(static_cast<RequestOutcome>(outcome)),
                    snapshot.requests[action][outcome]);
        }
    }
    appendHeader(text, "kva_agent_refusals_total", "counter", "Requests refused, by reason.");
    for (std::size_t reason = 0; reason < countOf<RefusalReason>(); ++reason) {
        appendf(text, "kva_agent_refusals_total{reason=\"%s\"} %" PRIu64 "\n",
                reasonName(static_cast<RefusalReason>(reason)), snapshot.refusals[reason]);
    }
    appendHeader(text, "kva_agent_commands_total", "counter", "Commands run, by outcome.");
    for (std::size_t outcome = 0; outcome < countOf<CommandOutcome>(); ++outcome) {
        appendf(text, "kva_agent_commands_total{outcome=\"%s\"} %" PRIu64 "\n",
                commandOutcomeName(static_cast<CommandOutcome>(outcome)), snapshot.commands[outcome]);
    }
    appendHeader(text, "kva_agent_command_cpu_seconds_total", "counter",
                 "CPU time (user and system) of the commands and the children they waited for.");
    // Microseconds printed as seconds with six decimals: 2500000 becomes "2.500000".
    appendf(text, "kva_agent_command_cpu_seconds_total %" PRIu64 ".%06" PRIu64 "\n", snapshot.commandCpuUsec / 1000000,
            snapshot.commandCpuUsec % 1000000);
    appendHeader(text, "kva_agent_request_duration_seconds", "histogram",
                 "Time from a request's arrival to its answer.");
    // Prometheus buckets are cumulative while the snapshot is per bucket: counts 3 and 2 print as
    // le 0.005 → 3 and le 0.01 → 5.
    std::uint64_t cumulative = 0;
    for (std::size_t bucket = 0; bucket < kDurationBuckets; ++bucket) {
        cumulative += snapshot.durationBuckets[bucket];
        // %g prints the bounds without trailing zeros, as 0.005, 1, 2.5, 300.
        appendf(text, "kva_agent_request_duration_seconds_bucket{le=\"%g\"} %" PRIu64 "\n", kDurationBounds[bucket],
                cumulative);
    }
    // Adding the overflow bucket makes +Inf the total, which the count line reuses.
    cumulative += snapshot.durationBuckets[kDurationBuckets];
    appendf(text, "kva_agent_request_duration_seconds_bucket{le=\"+Inf\"} %" PRIu64 "\n", cumulative);
    appendf(text, "kva_agent_request_duration_seconds_sum %" PRIu64 ".%06" PRIu64 "\n",
            snapshot.durationUsecSum / 1000000, snapshot.durationUsecSum % 1000000);
    appendf(text, "kva_agent_request_duration_seconds_count %" PRIu64 "\n", cumulative);
    appendHeader(text, "kva_agent_requests_in_flight", "gauge", "Requests being served.");
    appendf(text, "kva_agent_requests_in_flight %" PRIu64 "\n", snapshot.inFlight);
    appendHeader(text, "kva_agent_serving_processes", "gauge", "Processes serving requests.");
    appendf(text, "kva_agent_serving_processes %u\n", snapshot.servingProcesses);
    appendHeader(text, "kva_agent_start_time_seconds", "gauge", "Start of the agent, in seconds since the epoch.");
    appendf(text, "kva_agent_start_time_seconds %lld\n", snapshot.startTimeSeconds);
    return text;
}

void makeMetricsBoard(unsigned processes) {
    // At least one slot, so slot 0 exists for this process even with zero processes asked for.
    board.make(processes == 0 ? 1 : processes);
    ownSlot = board.slot(0);
    countCommandsWith(countCommand);
}

void takeMetricsSlot(unsigned index) {
    ownSlot = board.slot(index);
    // A predecessor that ended mid-request left its flag at 1; clearing it keeps the in-flight
    // gauge from counting a request nobody serves. A null slot turns counting off in this process.
    if (ownSlot != nullptr) ownSlot->inFlight.store(0, std::memory_order_relaxed);
}

void noteRequestStarted() {
    if (ownSlot != nullptr) ownSlot->inFlight.store(1, std::memory_order_relaxed);
}

void noteRequestEnded(CountedAction action, int status, bool clientGone, long long durationUsec) {
    if (ownSlot == nullptr) return;
    const RequestOutcome outcome = requestOutcomeOf(status, clientGone);
    add(ownSlot->requests[indexOf(action)][indexOf(outcome)], 1);
    RefusalReason reason{};
    // Only Refused outcomes count a reason: a client gone with 403 is counted ClientGone and adds
    // no refusal.
    if (outcome == RequestOutcome::Refused && refusalReasonOf(status, reason)) add(ownSlot->refusals[indexOf(reason)], 1);
    // Negative durations become zero: cast to unsigned, they would add a huge value to the sum.
    const long long duration = durationUsec > 0 ? durationUsec : 0;
    add(ownSlot->durationBuckets[durationBucketOf(duration)], 1);
    add(ownSlot->durationUsecSum, static_cast<std::uint64_t>(duration));
    ownSlot->inFlight.store(0, std::memory_order_relaxed);
}

// Touches neither the histogram nor the in-flight flag, since no request reached the handler.
void noteRefusedAtIntake(int status) {
    if (ownSlot == nullptr) return;
    add(ownSlot->requests[indexOf(CountedAction::None)][indexOf(RequestOutcome::Refused)], 1);
    RefusalReason reason{};
    if (refusalReasonOf(status, reason)) add(ownSlot->refusals[indexOf(reason)], 1);
}

MetricsSnapshot takeMetricsSnapshot(unsigned servingProcesses, long long startTimeSeconds) {
    MetricsSnapshot snapshot;
    snapshot.servingProcesses = servingProcesses;
    snapshot.startTimeSeconds = startTimeSeconds;
    // Slots are read one by one while others keep counting, so totals are not taken at a single
    // instant.
    for (unsigned index = 0; index < board.count(); ++index) {
        const Slot& slot = *board.slot(index);
        for (std::size_t action = 0; action < countOf<CountedAction>(); ++action) {
            for (std::size_t outcome = 0; outcome < countOf<RequestOutcome>(); ++outcome) {
                snapshot.requests[action][outcome] += read(slot.requests[action][outcome]);
            }
        }
        for (std::size_t reason = 0; reason < countOf<RefusalReason>(); ++reason) {
            snapshot.refusals[reason] += read(slot.refusals[reason]);
        }
        for (std::size_t outcome = 0; outcome < countOf<CommandOutcome>(); ++outcome) {
            snapshot.commands[outcome] += read(slot.commands[outcome]);
        }
        snapshot.commandCpuUsec += read(slot.commandCpuUsec);
        for (std::size_t bucket = 0; bucket <= kDurationBuckets; ++bucket) {
            snapshot.durationBuckets[bucket] += read(slot.durationBuckets[bucket]);
        }
        snapshot.durationUsecSum += read(slot.durationUsecSum);
        snapshot.inFlight += read(slot.inFlight);
    }
    return snapshot;
}

bool replaceFileAtomically(const std::string& path, const std::string& text) {
    // Not *.prom: a collector that lists the directory meanwhile skips it.
    std::string temporary = path + ".XXXXXX";
    // mkostemp fills in the XXXXXX and creates the file with mode 0600, hence the fchmod so a
    // collector can read it.
    FileDescriptor fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) return false;
    // close is checked because a write error can surface only there; any failed step skips the
    // rename.
    const bool written = ::fchmod(fd.get(), 0644) == 0 && writeAll(fd.get(), text) && fd.close() == 0 &&
                         ::rename(temporary.c_str(), path.c_str()) == 0;
    if (written) return true;
    // errno is saved around unlink so the caller sees the error of the failed step.
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    return false;
}

MetricsFile::MetricsFile(std::string path, long long startTimeSeconds)
    : path_(std::move(path)), startTimeSeconds_(startTimeSeconds) {}

int MetricsFile::msUntilDue() const {
    if (!enabled()) return -1;
    // Last write at 10000 ms, now 12000: 3000 ms left; at 16000 the result is -1000, returned as
    // 0. The starting value makes the first call due at once.
    const std::int64_t left = lastWriteMs_ + kWriteIntervalMs - monotonicMs();
    return left <= 0 ? 0 : static_cast<int>(left);
}

void MetricsFile::writeIfDue(unsigned servingProcesses) noexcept {
    if (enabled() && msUntilDue() == 0) write(servingProcesses);
}

void MetricsFile::write(unsigned servingProcesses) noexcept {
    if (!enabled()) return;
    // Set before trying, so a failed write also waits a full interval before the next attempt.
    lastWriteMs_ = monotonicMs();
    int error = 0;
    try {
        if (replaceFileAtomically(path_, metricsText(takeMetricsSnapshot(servingProcesses, startTimeSeconds_)))) {
            // A success rearms the log, so the next run of failures is reported again.
            failureLogged_ = false;
            return;
        }
        error = errno;
    } catch (const std::bad_alloc&) {
        // The text is built in memory: without it this writing is skipped,
        // the next one tries again, and the agent serves on.
        error = ENOMEM;
    } catch (...) {
        // Any other exception is reported as EIO so the log line still has a reason.
        error = EIO;
    }
    // Said once per run of failures, not every few seconds.
    if (failureLogged_) return;
    failureLogged_ = true;
    // The function is noexcept, so an exception from logging would end the process; it is
    // swallowed instead.
    try {
        logError(formatString("Unable to write the metrics file '%s': %s", path_.c_str(), std::strerror(error)));
    } catch (...) {
    }
}
