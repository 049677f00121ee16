#include "tests/security/sandbox.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "runtime/fd.h"
#include "runtime/layout.h"

extern char** environ;

AgentSandbox& AgentSandbox::instance() {
    static AgentSandbox sandbox;
    return sandbox;
}

AgentSandbox::AgentSandbox() {
    std::filesystem::create_directories(root_ / "www");
    std::filesystem::create_directories(root_ / "internal");
    const std::string www = root_ / "www";
    if (chdir(www.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "chdir " + www);
    }
    initAgentLayout();
}

std::string AgentSandbox::internalFile(const std::string& name) const { return root_ / ("internal/" + name); }

void AgentSandbox::writeInternalFile(const std::string& name, const std::string& content) const {
    writeWholeFile(internalFile(name), content);
}

void AgentSandbox::removeInternalEntry(const std::string& name) const {
    std::filesystem::remove_all(internalFile(name));
}

std::string AgentSandbox::logPath() const { return root_ / "logs/agent.log"; }

void AgentSandbox::clearLog() const {
    if (std::filesystem::exists(logPath())) std::filesystem::resize_file(logPath(), 0);
}

std::vector<std::string> AgentSandbox::logMessages() const {
    std::vector<std::string> messages;
    if (!std::filesystem::exists(logPath())) return messages;
    std::istringstream lines(readWholeFile(logPath()));
    std::string line;
    // "<time> [AGENT][<transaction>][<LEVEL>]: <message>"
    while (std::getline(lines, line)) {
        const std::size_t levelEnd = line.find("]: ");
        const std::size_t levelStart = line.rfind('[', levelEnd);
        if (levelEnd == std::string::npos || levelStart == std::string::npos) {
            messages.push_back(line);
            continue;
        }
        messages.push_back(line.substr(levelStart + 1, levelEnd - levelStart - 1) + ": " +
                           line.substr(levelEnd + 3));
    }
    return messages;
}

std::string readWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void writeWholeFile(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    file.close();
    if (!file) throw std::runtime_error("cannot write " + path);
}

namespace {

class SpawnActions {
public:
    SpawnActions() {
        if (posix_spawn_file_actions_init(&actions_) != 0) throw std::runtime_error("posix_spawn_file_actions_init");
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }

    void open(int fd, const std::string& path, int flags) {
        if (posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), flags, 0600) != 0) {
            throw std::runtime_error("posix_spawn_file_actions_addopen " + path);
        }
    }
    void duplicate(int fd, int target) {
        if (posix_spawn_file_actions_adddup2(&actions_, fd, target) != 0) {
            throw std::runtime_error("posix_spawn_file_actions_adddup2");
        }
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

}  // namespace

int runTool(const std::vector<std::string>& arguments, const std::string& inputPath,
            const std::string& outputPath) {
    SpawnActions actions;
    actions.open(STDIN_FILENO, inputPath, O_RDONLY);
    actions.open(STDOUT_FILENO, outputPath, O_WRONLY | O_CREAT | O_APPEND);
    actions.duplicate(STDOUT_FILENO, STDERR_FILENO);

    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t child;
    if (posix_spawnp(&child, argv[0], actions.get(), nullptr, argv.data(), environ) != 0) return -1;
    int status;
    if (retryOnEintr([&] { return waitpid(child, &status, 0); }) == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
