#include "service/options.h"

#include <boost/program_options.hpp>
#include <cstdlib>
#include <sstream>

namespace po = boost::program_options;

namespace {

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
        ("help,h", "show this message");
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

}  // namespace

OptionsOutcome parseOptions(int argc, char** argv, StartupSettings& settings, std::string& message) {
    po::options_description options = describeOptions(settings);
    try {
        po::variables_map values;
        po::store(po::parse_command_line(argc, argv, options), values);
        // Checked before notify so that --help works without the required --socket.
        if (values.count("help") != 0) {
            message = usageText(options);
            return OptionsOutcome::Help;
        }
        po::notify(values);
    } catch (const std::exception& error) {
        message = errorText(error.what(), options);
        return OptionsOutcome::Error;
    }
    message.clear();
    return OptionsOutcome::Run;
}

int parseSocketMode(const std::string& text) {
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 8));
}
