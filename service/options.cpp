/*
 * Turns argv into StartupSettings with Boost.Program_options. describeOptions binds each option to
 * a settings field. The counted options are kept as text and converted by parseCount inside
 * notifiers, so a bad sign, overflow or value below the minimum is refused only when notify runs.
 * parseOptions first reads the raw words for --check-options and --reload to choose a brief or a
 * full error message. It then stores the words and answers --help and --version before notify, so
 * the required --socket and the number checks never block them. The remaining functions format the
 * settings for the log and recover the reason from an error message.
 */
#include "service/options.h"

#include "service/version.h"

#include <boost/program_options.hpp>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace po = boost::program_options;

namespace {

// The library's own conversion accepts "-1" for an unsigned number and wraps
// it around; a limit given by mistake must be refused instead.
template <typename Number>
Number parseCount(const char* name, const std::string& text, Number least) {
    // Only a non-empty run of ASCII digits passes, so "-1", "+5", " 5" and "" all fail here,
    // before strtoull could accept a sign or blanks.
    const bool digitsOnly = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    // strtoull sets errno only on overflow, so it is cleared first to make the ERANGE test below
    // mean this call.
    errno = 0;
    const unsigned long long value = digitsOnly ? std::strtoull(text.c_str(), nullptr, 10) : 0;
    // For example, "4294967296" exceeds an unsigned of 32 bits, "0" fails --workers with its least
    // of 1, and digits past unsigned long long give ERANGE.
    if (!digitsOnly || errno == ERANGE || value > std::numeric_limits<Number>::max() || value < least) {
        // The library's own error type with the option's name set, so the message reads like its
        // other errors.
        po::invalid_option_value error(text);
        error.set_option_name(name);
        throw error;
    }
    return static_cast<Number>(value);
}

// The default is the field's current value printed, so the help table shows it and the notifier
// stores it back unchanged when the option is absent; target is captured by reference, so settings
// must outlive the notify call.
template <typename Number>
po::typed_value<std::string>* countOption(const char* name, Number& target, Number least) {
    return po::value<std::string>()
        ->default_value(std::to_string(target))
        ->notifier([name, &target, least](const std::string& text) { target = parseCount(name, text, least); });
}

// The agent changes into its base directory: a relative path would land
// there, not where the operator meant.
std::string absolutePath(const char* name, const std::string& text) {
    // For example, "/" and "metrics.prom" fail, "/run/agent/" fails for its trailing slash, and
    // "/run/agent.prom" passes.
    if (text.size() < 2 || text[0] != '/' || text.back() == '/') {
        po::invalid_option_value error(text);
        error.set_option_name(name);
        throw error;
    }
    return text;
}

// Fields are written through their pointers and notifiers only when notify runs; basedir and the
// counts take the settings' current values as their shown defaults.
po::options_description describeOptions(StartupSettings& settings) {
    po::options_description options("Options");
    options.add_options()
        ("socket,s", po::value<std::string>(&settings.socketPath)->required(), "bind to Unix domain socket")
        ("pidfile,P", po::value<std::string>(&settings.pidFile), "path to PID-file")
        ("no-daemon,n", po::bool_switch(&settings.noDaemon), "run in foreground")
        ("socket-user,U", po::value<std::string>(&settings.socketUser), "socket owner")
        ("socket-group,G", po::value<std::string>(&settings.socketGroup), "socket group")
        ("socket-mode,M", po::value<std::string>(&settings.socketMode), "socket mode")
        ("basedir,B", po::value<std::string>(&settings.baseDir)->default_value(settings.baseDir),
         "Agent basedir")
        ("workers", countOption("--workers", settings.workers, 1u),
         "serving processes (beside the supervisor, which owns the connections)")
        ("command-timeout", countOption("--command-timeout", settings.commandTimeout, 0u),
         "seconds a utility may run (0: no limit)")
        ("max-output", countOption("--max-output", settings.maxOutput, std::size_t{0}),
         "bytes of output and error a command may produce (0: no limit)")
        ("stop-timeout", countOption("--stop-timeout", settings.stopTimeout, 0u),
         "seconds a request in flight may go on after a stop signal")
        ("client-timeout", countOption("--client-timeout", settings.clientTimeout, 0u),
         "seconds a client may stall its request or keep a connection idle (0: no limit)")
        ("lock-timeout", countOption("--lock-timeout", settings.lockTimeout, 0u),
         "seconds a request may wait for its transaction (0: no limit)")
        ("max-body", countOption("--max-body", settings.maxBody, std::size_t{0}),
         "bytes an exec body may have (0: no limit)")
        ("backlog", countOption("--backlog", settings.backlog, 0u),
         "length of the socket's queue (0: the system's somaxconn)")
        ("metrics-file", po::value<std::string>()->notifier([&settings](const std::string& path) {
             // Checked in the notifier, so a bad path throws from notify like a bad count and an
             // absent option leaves metricsFile empty.
             settings.metricsFile = absolutePath("--metrics-file", path);
         }),
         "file for the counters in Prometheus text format, rewritten every few seconds (default: none)")
        ("reload", countOption("--reload", settings.reloadPid, 0u),
         "replace the running agent of this pid on the same socket: this one serves at once, that one finishes "
         "its requests and exits (0: start as usual)")
        ("help,h", "show this message")
        ("version", "show the version")
        ("check-options", "check the options and exit: nothing, or the error alone");
    return options;
}

std::string usageText(const po::options_description& options) {
    std::ostringstream text;
    text << "Usage: agent.cgi [options]\n\n" << options << "\n";
    return text.str();
}

std::string errorText(const std::string& libraryMessage, const po::options_description& options) {
    std::ostringstream text;
    text << "ERROR: " << libraryMessage << "\n\n" << options << "\n";
    return text.str();
}

// Looked for in the words themselves: an error stops the library before it
// has stored anything. No other option begins with "--ch" or "--re", so any
// such beginning of the name stands for it, as the library reads it.
bool asksFor(const std::string& name, int argc, char** argv) {
    // Index 0 is the program name and is skipped.
    for (int index = 1; index < argc; ++index) {
        const std::string word = argv[index];
        // For example, "--che" and "--check" match "--check-options", while "--c" is too short to
        // count.
        if (word.size() > 3 && name.compare(0, word.size(), word) == 0) return true;
    }
    return false;
}

}  // namespace

OptionsOutcome parseOptions(int argc, char** argv, StartupSettings& settings, std::string& message,
                            bool withTable) {
    po::options_description options = describeOptions(settings);
    // Read from the raw words because a parse error leaves values empty, yet the choice of message
    // form is still needed in the catch.
    const bool checkOnly = asksFor("--check-options", argc, argv);
    // A reload's error goes where the operator who asked for it looks: one
    // line, as a service manager's status shows it.
    const bool brief = checkOnly || !withTable || asksFor("--reload", argc, argv);
    try {
        po::variables_map values;
        po::store(po::parse_command_line(argc, argv, options), values);
        // Checked before notify so that --help works without the required --socket.
        if (values.count("help") != 0) {
            // Without the table, help is still reported as Help, but its message is an error line
            // instead of the usage.
            message = withTable ? usageText(options) : "ERROR: --help shows the usage, it starts no agent\n";
            return OptionsOutcome::Help;
        }
        if (values.count("version") != 0) {
            message = std::string("agent.cgi ") + agentVersion() + "\n";
            return OptionsOutcome::Version;
        }
        // Runs the notifiers (count and path checks) and the required check of --socket; any of
        // them throws into the catch below.
        po::notify(values);
    } catch (const std::exception& error) {
        // For example, "--workers 0" gives "ERROR: " plus the library's message, a blank line and
        // the table; with --check-options, --reload or withTable false, only the first line.
        message = brief ? std::string("ERROR: ") + error.what() + "\n" : errorText(error.what(), options);
        return OptionsOutcome::Error;
    }
    // Both Checked and Run leave message empty.
    message.clear();
    return checkOnly ? OptionsOutcome::Checked : OptionsOutcome::Run;
}

namespace {

std::string boundText(unsigned long long value, const char* unit) {
    // For example, 0 gives "none", and 30 with " s" gives "30 s".
    return value == 0 ? std::string("none") : std::to_string(value) + unit;
}

}  // namespace

std::string effectiveSettingsText(const StartupSettings& settings) {
    // workers and stopTimeout are printed as plain numbers, because neither gives 0 a "none"
    // meaning.
    return "Serving with: processes " + std::to_string(settings.workers) + ", command timeout " +
           boundText(settings.commandTimeout, " s") + ", output limit " + boundText(settings.maxOutput, " bytes") +
           ", stop timeout " + std::to_string(settings.stopTimeout) + " s, client timeout " +
           boundText(settings.clientTimeout, " s") + ", lock timeout " + boundText(settings.lockTimeout, " s") +
           ", body limit " + boundText(settings.maxBody, " bytes") + ", metrics file " +
           (settings.metricsFile.empty() ? std::string("none") : settings.metricsFile) + ", base directory " +
           settings.baseDir;
}

bool runsWithoutLimits(const StartupSettings& settings) {
    return settings.commandTimeout == 0 && settings.maxOutput == 0;
}

std::string optionsErrorReason(const std::string& message) {
    static const std::string kPrefix = "ERROR: ";
    const std::size_t start = message.compare(0, kPrefix.size(), kPrefix) == 0 ? kPrefix.size() : 0;
    // For example, "ERROR: bad value\n\nOptions..." gives "bad value"; without a newline, find
    // gives npos and substr takes the rest of the string.
    return message.substr(start, message.find('\n', start) - start);
}

int parseSocketMode(const std::string& text) {
    // For example, "0660" gives 432, and "77x" gives 63 because strtol stops at the first
    // character that is not an octal digit.
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 8));
}
