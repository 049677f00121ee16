/*
 * Turns a command's result code into an outcome and reports each ended command. The report goes
 * first to the counter registered through countCommandsWith, if there is one, and then to the
 * journal as one entry when the journal is enabled.
 */
#include "runtime/activity.h"

#include <cerrno>

namespace {

CommandCounter commandCounter = nullptr;

}  // namespace

const char* commandOutcomeName(CommandOutcome outcome) {
    switch (outcome) {
        case CommandOutcome::Success:
            return "success";
        case CommandOutcome::Failure:
            return "failure";
        case CommandOutcome::Signal:
            return "signal";
        case CommandOutcome::Timeout:
            return "timeout";
        case CommandOutcome::OutputLimit:
            return "output_limit";
        case CommandOutcome::Error:
        case CommandOutcome::Count:
            break;
    }
    return "error";
}

CommandOutcome commandOutcomeOf(int code, bool runnerFailed) {
    if (runnerFailed) {
        // With runnerFailed set, code is an errno value: ETIME gives Timeout, EMSGSIZE gives
        // OutputLimit, and anything else gives Error.
        if (code == ETIME) return CommandOutcome::Timeout;
        if (code == EMSGSIZE) return CommandOutcome::OutputLimit;
        return CommandOutcome::Error;
    }
    if (code == 0) return CommandOutcome::Success;
    // As an exit status, 0 is Success, a negative code such as -9 is Signal, and a positive one
    // such as 1 is Failure.
    return code < 0 ? CommandOutcome::Signal : CommandOutcome::Failure;
}

void countCommandsWith(CommandCounter counter) { commandCounter = counter; }

void reportCommandEnded(const JournalContext& context, const CommandEntry& entry, CommandOutcome outcome) noexcept {
    // The count comes before the journal check, so commands are counted even while the journal is
    // off.
    if (commandCounter != nullptr) commandCounter(outcome, entry.cpuUsec);
    if (!journalEnabled()) return;
    try {
        sendJournalEntry(commandJournalFields(context, entry));
    } catch (...) {
        // Out of memory for the entry: the log file still has the command.
    }
}
