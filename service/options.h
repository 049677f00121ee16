// The command line of agent.cgi.
#pragma once

#include <cstddef>
#include <string>

struct StartupSettings {
    std::string socketPath;
    std::string pidFile;
    bool noDaemon = false;
    std::string socketUser;
    std::string socketGroup;
    std::string socketMode;
    std::string baseDir = "/opt/kva_agent/www";
    // Serving processes; with 1 the agent itself serves.
    unsigned workers = 1;
    // Seconds a utility may run; 0: no limit.
    unsigned commandTimeout = 0;
    // Bytes of output and error a command may produce; 0: no limit of its own.
    std::size_t maxOutput = 0;
    // Seconds the request in flight may go on once the agent is told to stop.
    unsigned stopTimeout = 30;
    // Seconds a client may send nothing while its request's variables or
    // body are still due (and a kept connection may stay idle).
    unsigned clientTimeout = 60;
    // Seconds a request may wait for its transaction; 0: no limit.
    unsigned lockTimeout = 60;
    // Bytes an exec body may declare; 0: no limit.
    std::size_t maxBody = 0;
    // The listening socket's queue; 0: the system's somaxconn.
    unsigned backlog = 0;
    // Where the counters go in the Prometheus text format; empty: nowhere.
    std::string metricsFile;
    // The running agent this one replaces on the same socket (a reload);
    // 0: none.
    unsigned reloadPid = 0;
};

enum class OptionsOutcome { Run, Help, Version, Checked, Error };

// Parses argv into settings. On Help or Error the text to print on standard
// error is in message (usage, or "ERROR: " + the library's message, each with
// the option table); on Version the line to print on standard output. The
// numbers take plain decimal digits only: no sign, no blanks, no overflow.
//
// With --check-options the command line is only checked, in full: Checked
// with an empty message when it would start, or Error whose message is the
// "ERROR: " line alone, without the table, so that a service manager's status
// shows the reason where it shows a command's last lines.
//
// withTable false (a service manager's journal) leaves the table out of
// every message: an error is its "ERROR: " line alone, and --help is
// refused in one such line, since nobody reads a usage there.
OptionsOutcome parseOptions(int argc, char** argv, StartupSettings& settings, std::string& message,
                            bool withTable = true);

// The reason of an Error message, without "ERROR: " and the table.
std::string optionsErrorReason(const std::string& message);

// One line with every setting the agent serves with, defaults included, so
// that an option lost to a misspelt variable shows in the log.
std::string effectiveSettingsText(const StartupSettings& settings);
// Neither a utility's run nor a command's output is bounded.
bool runsWithoutLimits(const StartupSettings& settings);

// --socket-mode as strtol base 8 truncated to int ("" gives 0, "-1" gives -1).
int parseSocketMode(const std::string& text);
