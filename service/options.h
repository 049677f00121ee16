// The command line of agent.cgi.
#pragma once

#include <string>

struct StartupSettings {
    std::string socketPath;
    std::string pidFile;
    bool noDaemon = false;
    std::string socketUser;
    std::string socketGroup;
    std::string socketMode;
    std::string baseDir = "/opt/kva_agent/www";
};

enum class OptionsOutcome { Run, Help, Error };

// Parses argv into settings. On Help or Error the text to print on standard
// error is in message (usage, or "ERROR: " + the library's message, each with
// the option table).
OptionsOutcome parseOptions(int argc, char** argv, StartupSettings& settings, std::string& message);

// --socket-mode as strtol base 8 truncated to int ("" gives 0, "-1" gives -1).
int parseSocketMode(const std::string& text);
