// What the agent's work amounts to, reported where it happens and counted by
// whoever registered for it (the metrics of the serving processes). Each
// report also goes to the journal as one entry. Nothing here throws.
#pragma once

#include <string_view>

#include "runtime/journal.h"

// How a command ended, as a result's code and error text tell it.
enum class CommandOutcome { Success, Failure, Signal, Timeout, OutputLimit, Error, Count };

// The label of an outcome in the metrics: "success", "failure", ...
const char* commandOutcomeName(CommandOutcome outcome);

// code is what the runner returned; runnerFailed when its error text is the
// runner's own (the code is then an errno value, not an exit status).
CommandOutcome commandOutcomeOf(int code, bool runnerFailed);

using CommandCounter = void (*)(CommandOutcome outcome, long long cpuUsec) noexcept;
// nullptr: nobody counts.
void countCommandsWith(CommandCounter counter);

// One ended command: its journal entry and its count.
void reportCommandEnded(const JournalContext& context, const CommandEntry& entry, CommandOutcome outcome) noexcept;
