#include "runtime/journal.h"

#include <cstdlib>
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include "runtime/log.h"

namespace {

const char* const kJournalSocket = "/run/systemd/journal/socket";

std::string field(const char* name, std::string_view value) {
    std::string record(name);
    record += '=';
    record.append(value.data(), value.size());
    return record;
}

std::string numberField(const char* name, long long value) { return field(name, std::to_string(value)); }

// MESSAGE, PRIORITY and the context: what every entry starts with. The
// message comes as the log line has it, its client texts shortened already;
// the id is shortened here as the log's bracket shortens it.
std::vector<std::string> commonFields(const JournalContext& context, std::string_view message, int priority) {
    std::vector<std::string> fields;
    fields.reserve(10);
    fields.push_back(field("MESSAGE", message));
    fields.push_back(numberField("PRIORITY", priority));
    if (!context.transactionId.empty()) {
        fields.push_back(field("KVA_TRANSACTION", truncateForLogging(context.transactionId)));
    }
    if (!context.action.empty()) fields.push_back(field("KVA_ACTION", truncateForLogging(context.action)));
    return fields;
}

bool journalSocketPresent() {
    struct stat status {};
    return ::stat(kJournalSocket, &status) == 0 && S_ISSOCK(status.st_mode);
}

}  // namespace

namespace {

// The plain view of the journal shows MESSAGE alone: it names the command,
// as the log's line does, escaped and shortened as the log writes a name.
std::string commandMessage(const CommandEntry& entry) {
    const std::string name = entry.command.empty() ? std::string("(none)")
                                                   : escapeControlBytes(truncateForLogging(entry.command));
    return "Command " + name + ": " + std::string(entry.message);
}

}  // namespace

std::vector<std::string> commandJournalFields(const JournalContext& context, const CommandEntry& entry) {
    std::vector<std::string> fields =
        commonFields(context, commandMessage(entry), entry.exitCode == 0 ? kJournalInfo : kJournalError);
    fields.push_back(field("KVA_COMMAND", truncateForLogging(entry.command)));
    fields.push_back(numberField("KVA_EXIT_CODE", entry.exitCode));
    fields.push_back(numberField("KVA_DURATION_USEC", entry.durationUsec));
    fields.push_back(numberField("KVA_CPU_USEC", entry.cpuUsec));
    fields.push_back(numberField("KVA_MAX_RSS_KIB", entry.maxRssKib));
    // Only a command in a cgroup with the memory controller has a peak.
    if (entry.memoryPeakBytes >= 0) fields.push_back(numberField("KVA_MEMORY_PEAK_BYTES", entry.memoryPeakBytes));
    return fields;
}

std::vector<std::string> requestJournalFields(const JournalContext& context, const RequestEntry& entry) {
    std::vector<std::string> fields =
        commonFields(context, entry.message, entry.status < 400 ? kJournalInfo : kJournalError);
    fields.push_back(numberField("KVA_STATUS", entry.status));
    fields.push_back(numberField("KVA_DURATION_USEC", entry.durationUsec));
    return fields;
}

std::vector<std::string> errorJournalFields(const JournalContext& context, std::string_view message) {
    return commonFields(context, message, kJournalError);
}

bool journalEnabled() {
    static const bool enabled = std::getenv("INVOCATION_ID") != nullptr && journalSocketPresent();
    return enabled;
}

void sendJournalEntry(const std::vector<std::string>& fields) {
    if (!journalEnabled() || fields.empty()) return;
    std::vector<iovec> records;
    records.reserve(fields.size());
    for (const std::string& record : fields) {
        records.push_back(iovec{const_cast<char*>(record.data()), record.size()});
    }
    // A full journal or a journald that is restarting loses this entry only.
    (void)sd_journal_sendv(records.data(), static_cast<int>(records.size()));
}
