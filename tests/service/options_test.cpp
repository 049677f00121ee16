/*
 * Checks the agent's command-line parsing. parse builds an argv from a list of words and calls
 * parseOptions, which returns an outcome, the settings and a message. Help and error messages
 * carry the usage line and an option table, which optionTable extracts so that other tests can
 * compare against it. With the table turned off, every refusal is a single ERROR line, and
 * optionsErrorReason returns its reason. Limits accept only plain decimal numbers within their
 * range, the check word reduces an error to a one-line verdict, and effectiveSettingsText names
 * every setting for the start log.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/options.h"

namespace {

struct Parsed {
    OptionsOutcome outcome;
    StartupSettings settings;
    std::string message;
};

// Prepends agent.cgi as argv[0] and appends a null terminator. argv points into this function's
// by-value copy of words, which lives until parseOptions returns. withTable is passed through and
// decides whether help and error messages include the option table.
Parsed parse(std::vector<std::string> words, bool withTable = true) {
    words.insert(words.begin(), "agent.cgi");
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    Parsed parsed;
    parsed.outcome =
        parseOptions(static_cast<int>(words.size()), argv.data(), parsed.settings, parsed.message, withTable);
    return parsed;
}

const std::string kUsageLine = "Usage: agent.cgi [options]\n\n";

// The option table as the library prints it, taken from the usage text.
std::string optionTable() {
    // The help message is the usage line, then the table, then one final newline. kUsageLine is 28
    // characters, so for a table of T characters the message has 28 + T + 1 characters, and the
    // substring keeps the T in between.
    std::string usage = parse({"--help"}).message;
    return usage.substr(kUsageLine.size(), usage.size() - kUsageLine.size() - 1);
}

TEST(Options, HelpPrintsUsageAndTableWithoutNeedingSocket) {
    // --he is a unique abbreviation and is accepted just like the full word.
    for (const char* word : {"--help", "-h", "--he"}) {
        Parsed parsed = parse({word});
        EXPECT_EQ(parsed.outcome, OptionsOutcome::Help) << word;
        ASSERT_EQ(parsed.message.rfind(kUsageLine + "Options:\n", 0), 0u) << parsed.message;
        EXPECT_EQ(parsed.message.back(), '\n');
    }
}

TEST(Options, TableListsEveryOptionInOrderWithItsHelpText) {
    const std::string table = optionTable();
    const std::vector<std::string> expected = {
        "-s [ --socket ] arg",      "bind to Unix domain socket",
        "-P [ --pidfile ] arg",     "path to PID-file",
        "-n [ --no-daemon ]",       "run in foreground",
        "-U [ --socket-user ] arg", "socket owner",
        "-G [ --socket-group ] arg", "socket group",
        "-M [ --socket-mode ] arg", "socket mode",
        "-B [ --basedir ] arg",     "Agent basedir",
        "--workers arg (=1)",       "serving processes",
        "--command-timeout arg (=0)", "seconds a utility may run (0: no limit)",
        "--max-output arg (=0)",    "bytes of output and error a command may",
        "--stop-timeout arg (=30)", "seconds a request in flight may go on",
        "--client-timeout arg (=60)", "seconds a client may stall its request",
        "--lock-timeout arg (=60)", "seconds a request may wait for its",
        "--max-body arg (=0)",      "bytes an exec body may have",
        "--backlog arg (=0)",       "length of the socket's queue",
        "--metrics-file arg",       "file for the counters in Prometheus",
        "-h [ --help ]",            "show this message",
        "--version",                "show the version",
        "--check-options",          "check the options and exit",
    };
    // Each piece is searched for after the end of the previous match, which checks both presence
    // and order. Some help texts are matched by their start only.
    std::size_t position = 0;
    for (const auto& piece : expected) {
        std::size_t found = table.find(piece, position);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << table;
        position = found + piece.size();
    }
}

TEST(Options, AcceptsTheUsualSpellings) {
    struct Case {
        std::vector<std::string> words;
        std::string socket;
    };
    const std::vector<Case> cases = {
        {{"--socket", "/run/a.sock"}, "/run/a.sock"},
        {{"--socket=/run/a.sock"}, "/run/a.sock"},
        {{"-s", "/run/a.sock"}, "/run/a.sock"},
        {{"-s/run/a.sock"}, "/run/a.sock"},
        // Words that are not options are ignored.
        {{"stray", "-s", "/run/a.sock", "another"}, "/run/a.sock"},
    };
    for (const auto& c : cases) {
        Parsed parsed = parse(c.words);
        // A successful parse leaves the message empty.
        EXPECT_EQ(parsed.outcome, OptionsOutcome::Run) << parsed.message;
        EXPECT_EQ(parsed.settings.socketPath, c.socket);
        EXPECT_EQ(parsed.message, "");
    }
}

TEST(Options, DefaultsWhenOnlySocketIsGiven) {
    Parsed parsed = parse({"-s", "/run/a.sock"});
    ASSERT_EQ(parsed.outcome, OptionsOutcome::Run);
    EXPECT_EQ(parsed.settings.pidFile, "");
    EXPECT_FALSE(parsed.settings.noDaemon);
    EXPECT_EQ(parsed.settings.socketUser, "");
    EXPECT_EQ(parsed.settings.socketGroup, "");
    EXPECT_EQ(parsed.settings.socketMode, "");
    EXPECT_EQ(parsed.settings.baseDir, "/opt/kva_agent/www");
    // The limits and the process model default to one process that waits as
    // long as a utility runs.
    EXPECT_EQ(parsed.settings.workers, 1u);
    EXPECT_EQ(parsed.settings.commandTimeout, 0u);
    EXPECT_EQ(parsed.settings.maxOutput, 0u);
    EXPECT_EQ(parsed.settings.stopTimeout, 30u);
    EXPECT_EQ(parsed.settings.clientTimeout, 60u);
    EXPECT_EQ(parsed.settings.lockTimeout, 60u);
    EXPECT_EQ(parsed.settings.maxBody, 0u);
    EXPECT_EQ(parsed.settings.backlog, 0u);
    EXPECT_EQ(parsed.settings.metricsFile, "");
}

// The agent works in its base directory: a relative path would land there.
TEST(Options, TheMetricsFileIsAnAbsolutePathToAFile) {
    struct Case {
        std::string value;
        bool accepted;
    } cases[] = {
        {"/var/lib/prometheus/node-exporter/kva-agent.prom", true},
        {"/m.prom", true},
        {"kva-agent.prom", false},
        {"./kva-agent.prom", false},
        {"", false},
        {"/", false},
        {"/var/lib/prometheus/", false},
    };
    // Only absolute paths that name a file are accepted. Relative paths, the empty string, the
    // root and any path ending in a slash are errors.
    for (const Case& row : cases) {
        Parsed parsed = parse({"-s", "/s", "--metrics-file=" + row.value});
        EXPECT_EQ(parsed.outcome, row.accepted ? OptionsOutcome::Run : OptionsOutcome::Error)
            << row.value << "\n" << parsed.message;
        if (row.accepted) {
            EXPECT_EQ(parsed.settings.metricsFile, row.value);
        }
    }
}

TEST(Options, LimitsTakePlainDecimalNumbersOnly) {
    struct Case {
        std::string option;
        std::string value;
        bool accepted;
    };
    // Values must be unsigned decimals with no sign, space, suffix, fraction or exponent. Ranges
    // differ by option: workers and backlog refuse 4294967296, which is 2^32, while max-output
    // accepts 18446744073709551615 (2^64 - 1) and refuses one more. workers also refuses 0, which
    // the timeouts and max-output accept.
    const std::vector<Case> cases = {
        {"--workers", "4", true},           {"--workers", "0", false},
        {"--workers", "-1", false},         {"--workers", "+2", false},
        {"--workers", " 2", false},         {"--workers", "2x", false},
        {"--workers", "", false},           {"--workers", "4294967296", false},
        {"--command-timeout", "0", true},   {"--command-timeout", "600", true},
        {"--command-timeout", "-5", false}, {"--command-timeout", "1e3", false},
        {"--max-output", "0", true},        {"--max-output", "18446744073709551615", true},
        {"--max-output", "18446744073709551616", false},
        {"--max-output", "1M", false},      {"--stop-timeout", "0", true},
        {"--stop-timeout", "-30", false},   {"--client-timeout", "0", true},
        {"--client-timeout", "1.5", false}, {"--lock-timeout", "120", true},
        {"--lock-timeout", "-1", false},    {"--max-body", "1048576", true},
        {"--max-body", "1k", false},        {"--backlog", "4096", true},
        {"--backlog", "4294967296", false},
    };
    for (const auto& c : cases) {
        Parsed parsed = parse({"-s", "/s", c.option + "=" + c.value});
        EXPECT_EQ(parsed.outcome, c.accepted ? OptionsOutcome::Run : OptionsOutcome::Error)
            << c.option << "=" << c.value << "\n" << parsed.message;
        if (!c.accepted) {
            // A refused value's message names its option without the leading dashes, for example
            // workers.
            EXPECT_NE(parsed.message.find(c.option.substr(2)), std::string::npos) << parsed.message;
        }
    }
    // Space-separated values fill every limit in a single parse.
    Parsed parsed = parse({"-s", "/s", "--workers", "3", "--command-timeout", "7", "--max-output", "1048576",
                           "--stop-timeout", "9", "--client-timeout", "5", "--lock-timeout", "6",
                           "--max-body", "1000", "--backlog", "128"});
    ASSERT_EQ(parsed.outcome, OptionsOutcome::Run) << parsed.message;
    EXPECT_EQ(parsed.settings.workers, 3u);
    EXPECT_EQ(parsed.settings.commandTimeout, 7u);
    EXPECT_EQ(parsed.settings.maxOutput, 1048576u);
    EXPECT_EQ(parsed.settings.stopTimeout, 9u);
    EXPECT_EQ(parsed.settings.clientTimeout, 5u);
    EXPECT_EQ(parsed.settings.lockTimeout, 6u);
    EXPECT_EQ(parsed.settings.maxBody, 1000u);
    EXPECT_EQ(parsed.settings.backlog, 128u);
}

TEST(Options, VersionNamesTheProgramAndItsVersionWithoutNeedingSocket) {
    Parsed parsed = parse({"--version"});
    EXPECT_EQ(parsed.outcome, OptionsOutcome::Version);
    // The version message is the program name, KVA_VERSION and a newline.
    EXPECT_EQ(parsed.message, std::string("agent.cgi ") + KVA_VERSION + "\n");
}

TEST(Options, FillsEverySettingFromShortAndAbbreviatedLongNames) {
    Parsed shortNames = parse({"-s", "/s", "-P", "/p", "-n", "-U", "www", "-G", "web", "-M", "660", "-B", "/b"});
    // Abbreviations such as --pid, --no and --base resolve because each is the start of only one
    // option; --socket-m=660 shows that the = form works on an abbreviation too.
    Parsed abbreviated = parse({"--socket", "/s", "--pid", "/p", "--no", "--socket-u", "www", "--socket-g", "web",
                                "--socket-m=660", "--base", "/b"});
    for (const Parsed& parsed : {shortNames, abbreviated}) {
        ASSERT_EQ(parsed.outcome, OptionsOutcome::Run) << parsed.message;
        EXPECT_EQ(parsed.settings.socketPath, "/s");
        EXPECT_EQ(parsed.settings.pidFile, "/p");
        EXPECT_TRUE(parsed.settings.noDaemon);
        EXPECT_EQ(parsed.settings.socketUser, "www");
        EXPECT_EQ(parsed.settings.socketGroup, "web");
        EXPECT_EQ(parsed.settings.socketMode, "660");
        EXPECT_EQ(parsed.settings.baseDir, "/b");
    }
}

TEST(Options, ErrorsCarryTheLibraryMessageAndTheTable) {
    struct Case {
        std::vector<std::string> words;
        std::string mentions;
    };
    // --sock is the start of --socket and of the three --socket-... options, so it is ambiguous.
    const std::vector<Case> cases = {
        {{}, "--socket"},                             // the required option is missing
        {{"stray"}, "--socket"},
        {{"-s", "/s", "--bogus"}, "--bogus"},         // unknown option
        {{"-s"}, "--socket"},                         // value missing
        {{"-s", "/s", "--basedir"}, "--basedir"},
        {{"-s", "/a", "--socket", "/b"}, "socket"},   // given twice
        {{"--sock", "/s"}, "--sock"},                 // ambiguous beginning
        {{"--help", "--bogus"}, "--bogus"},           // an error wins over --help
    };
    const std::string table = optionTable();
    for (const auto& c : cases) {
        Parsed parsed = parse(c.words);
        EXPECT_EQ(parsed.outcome, OptionsOutcome::Error) << c.mentions;
        const std::string& message = parsed.message;
        ASSERT_EQ(message.rfind("ERROR: ", 0), 0u) << message;
        // An error message is the ERROR: prefix, the library's message, a blank line, the table
        // and a final newline.
        const std::string tail = "\n\n" + table + "\n";
        // The 7 is the length of the ERROR: prefix. Requiring the message to be longer than the
        // prefix plus the tail ensures the library's message is not empty.
        ASSERT_GT(message.size(), tail.size() + 7) << message;
        EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
        // The library's own message lies between the prefix and the tail and must be a single
        // line.
        std::string libraryMessage = message.substr(7, message.size() - tail.size() - 7);
        EXPECT_NE(libraryMessage.find(c.mentions), std::string::npos) << libraryMessage;
        EXPECT_EQ(libraryMessage.find('\n'), std::string::npos) << libraryMessage;
    }
}

TEST(Options, CheckFindsEveryErrorOfAStartAndSaysItInOneLine) {
    struct Case {
        std::vector<std::string> words;
        std::string mentions;
    };
    // Errors of the parse and of the values alike, the check word anywhere
    // and abbreviated.
    const std::vector<Case> cases = {
        {{"--check-options", "-s", "/s", "--comand-timeout", "5"}, "--comand-timeout"},
        {{"-s", "/s", "--workers", "0", "--check-options"}, "workers"},
        {{"-s", "/s", "--max-output", "-1", "--check"}, "max-output"},
        {{"--check-opt", "--basedir", "/b"}, "--socket"},
        {{"--ch", "-s", "/a", "-s", "/b"}, "socket"},
        {{"--check-options", "-s"}, "--socket"},
    };
    for (const auto& c : cases) {
        Parsed parsed = parse(c.words);
        EXPECT_EQ(parsed.outcome, OptionsOutcome::Error) << c.mentions;
        const std::string& message = parsed.message;
        ASSERT_EQ(message.rfind("ERROR: ", 0), 0u) << message;
        // With the check word the message is one line: its only newline is the last character.
        EXPECT_EQ(message.find('\n'), message.size() - 1) << message;
        EXPECT_NE(message.find(c.mentions), std::string::npos) << message;
        // The same error without the check: the same line, then the table.
        std::vector<std::string> started;
        // Removes the check word in any abbreviation, since every form starts with --ch;
        // --comand-timeout and the other options start differently.
        for (const auto& word : c.words) {
            if (word.rfind("--ch", 0) != 0) started.push_back(word);
        }
        const Parsed start = parse(started);
        EXPECT_EQ(start.outcome, OptionsOutcome::Error) << c.mentions;
        // Without the check word, the same line is followed by a blank line and the table, which
        // begins with Options:.
        EXPECT_EQ(start.message.rfind(message + "\n" + "Options:\n", 0), 0u) << start.message;
    }
}

TEST(Options, CheckOfAGoodCommandLineSaysNothingAndRunsNothing) {
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--check-options", "-s", "/s", "-n", "--workers", "4", "--command-timeout", "3000"},
          std::vector<std::string>{"-s", "/s", "--check"}}) {
        Parsed parsed = parse(words);
        // A clean check returns Checked with an empty message, whether the check word comes first
        // or last and even when abbreviated.
        EXPECT_EQ(parsed.outcome, OptionsOutcome::Checked) << parsed.message;
        EXPECT_EQ(parsed.message, "");
    }
    // A check still fills in the settings.
    EXPECT_EQ(parse({"--check-options", "-s", "/s", "--workers", "4"}).settings.workers, 4u);
}

// For a service manager's journal: every refusal in one line, --help too,
// and the reason alone for the answer to the waiting connections.
TEST(Options, WithoutTheTableEveryRefusalIsOneLineAndItsReasonStandsAlone) {
    struct Case {
        std::vector<std::string> words;
        OptionsOutcome outcome;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"-s", "/s", "--comand-timeout", "5"}, OptionsOutcome::Error, "ERROR: unrecognised option '--comand-timeout'"},
        {{"-s", "/s", "--workers", "0"}, OptionsOutcome::Error,
         "ERROR: the argument ('0') for option 'workers' is invalid"},
        {{}, OptionsOutcome::Error, "ERROR: the option '--socket' is required but missing"},
        {{"-s", "/s", "--help"}, OptionsOutcome::Help, "ERROR: --help shows the usage, it starts no agent"},
    };
    for (const auto& c : cases) {
        // Without the table the message is just the line plus a newline, and optionsErrorReason
        // removes the 7-character ERROR: prefix.
        const Parsed brief = parse(c.words, false);
        EXPECT_EQ(brief.outcome, c.outcome) << c.line;
        EXPECT_EQ(brief.message, c.line + "\n");
        EXPECT_EQ(optionsErrorReason(brief.message), c.line.substr(7));
        // --help is not compared with the table, because with the table it prints the usage rather
        // than a refusal.
        if (c.outcome != OptionsOutcome::Error) continue;
        // With the table the reason is the same.
        const Parsed full = parse(c.words);
        EXPECT_NE(full.message.find("Options:"), std::string::npos);
        EXPECT_EQ(optionsErrorReason(full.message), c.line.substr(7));
    }
}

// The line every start logs: each setting as the agent took it, the ones
// left at their defaults included, so that a lost option shows.
TEST(Options, EffectiveSettingsNameEverySettingAndNoneForAnOpenLimit) {
    const Parsed defaults = parse({"-s", "/s"});
    // A zero command timeout, output limit, client timeout or body limit, and a missing metrics
    // file, all appear as none, while the stop timeout of 30 keeps its number.
    EXPECT_EQ(effectiveSettingsText(defaults.settings),
              "Serving with: processes 1, command timeout none, output limit none, stop timeout 30 s, client timeout "
              "60 s, lock timeout 60 s, body limit none, metrics file none, base directory /opt/kva_agent/www");
    EXPECT_TRUE(runsWithoutLimits(defaults.settings));
    const Parsed package = parse({"-s", "/s", "--workers", "4", "--metrics-file", "/m/kva.prom", "--command-timeout",
                                  "3300", "--max-output", "67108864", "--stop-timeout", "0", "--client-timeout", "0",
                                  "--lock-timeout", "5", "--max-body", "1024", "-B", "/b"});
    // A zero stop timeout reads 0 s, while a zero client timeout reads none. Neither the socket
    // nor the backlog appears in this line.
    EXPECT_EQ(effectiveSettingsText(package.settings),
              "Serving with: processes 4, command timeout 3300 s, output limit 67108864 bytes, stop timeout 0 s, "
              "client timeout none, lock timeout 5 s, body limit 1024 bytes, metrics file /m/kva.prom, base "
              "directory /b");
    // A command timeout or an output limit on its own is enough to make runsWithoutLimits false,
    // as the next two checks show.
    EXPECT_FALSE(runsWithoutLimits(package.settings));
    EXPECT_FALSE(runsWithoutLimits(parse({"-s", "/s", "--command-timeout", "1"}).settings));
    EXPECT_FALSE(runsWithoutLimits(parse({"-s", "/s", "--max-output", "1"}).settings));
}

TEST(SocketMode, ReadsOctalLikeStrtol) {
    struct Case {
        const char* text;
        int mode;
    };
    const Case cases[] = {
        {"660", 0660}, {"0660", 0660}, {"8", 0},      {"", 0},         {"-1", -1},
        {" 12", 012},  {"+17", 017},   {"755x", 0755}, {"abc", 0},     {"0", 0},
        {"7777", 07777},
    };
    // Parsed like strtol in base 8: leading spaces and a sign are accepted, parsing stops at the
    // first non-octal character, and text with no octal digit, such as 8 or abc, gives 0.
    for (const auto& c : cases) EXPECT_EQ(parseSocketMode(c.text), c.mode) << '"' << c.text << '"';
}

}  // namespace
