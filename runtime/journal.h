// Structured entries for the system journal, beside the log file: one per
// command when it has ended, one per request when it has been answered, one
// per ERROR line. Sent only when the agent runs as a systemd service and the
// journal's socket is there; nothing is sent otherwise, and an entry that
// cannot be sent is dropped (the log file has the same story).
//
// Every field is its own "NAME=value" record of known length: a value may
// hold line feeds and NUL bytes and still stays one value, so no client text
// can add a field or end one early. Texts that a client or a utility controls
// are shortened exactly as the log shortens them. The functions take every
// field they write: no request state is kept here.
//
// Nothing here throws once an entry is built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Syslog priorities of the entries.
inline constexpr int kJournalInfo = 6;
inline constexpr int kJournalError = 3;

// What every entry carries. An empty transaction id or action is left out:
// it was not known when the entry was written.
struct JournalContext {
    std::string_view transactionId;
    std::string_view action;
};

// A command that has ended. exitCode is the code its result carries.
struct CommandEntry {
    std::string_view message;
    std::string_view command;
    int exitCode = 0;
    long long durationUsec = 0;
    long long cpuUsec = 0;
    long long maxRssKib = 0;
    long long memoryPeakBytes = -1;  // -1: not known, and the field is left out
};

// A request that has been answered: status is its HTTP status (200 for an
// answer without one of its own).
struct RequestEntry {
    std::string_view message;
    int status = 200;
    long long durationUsec = 0;
};

// The "NAME=value" records of one entry, MESSAGE first.
std::vector<std::string> commandJournalFields(const JournalContext& context, const CommandEntry& entry);
std::vector<std::string> requestJournalFields(const JournalContext& context, const RequestEntry& entry);
std::vector<std::string> errorJournalFields(const JournalContext& context, std::string_view message);

// True when entries go anywhere: under systemd (INVOCATION_ID set) with the
// journal's socket present. Decided once per process.
bool journalEnabled();
// Sends one entry when journalEnabled().
void sendJournalEntry(const std::vector<std::string>& fields);
