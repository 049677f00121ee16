/*
 * Gives the tests one shared sandbox: a root holding www, internal and a log under logs, with www
 * as the working directory before the agent layout is set up. Tests write, remove and break
 * entries under internal, then read the agent's log back as "LEVEL: message" strings.
 * runAsServingAccount runs a body in a forked child, and when the parent is root it first hands
 * the sandbox paths to a serving account, which the child switches to; the child's string comes
 * back through a pipe, and ownership is handed back afterwards. Whole-file read and write helpers
 * and runTool, which spawns a command with its input and output redirected to files, complete it.
 */
#include "tests/security/sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "runtime/fd.h"
#include "runtime/layout.h"

extern char** environ;

AgentSandbox& AgentSandbox::instance() {
    // Built on first use and shared by every test in the process.
    static AgentSandbox sandbox;
    return sandbox;
}

// Creates the directories, moves into www, then initialises the layout with www as the working
// directory; a failed chdir throws.
AgentSandbox::AgentSandbox() {
    std::filesystem::create_directories(root_ / "www");
    std::filesystem::create_directories(root_ / "internal");
    const std::string www = root_ / "www";
    if (chdir(www.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "chdir " + www);
    }
    initAgentLayout();
}

// An empty name gives the directory itself with a trailing slash, which chmod and rename accept.
std::string AgentSandbox::internalFile(const std::string& name) const { return root_ / ("internal/" + name); }

void AgentSandbox::writeInternalFile(const std::string& name, const std::string& content) const {
    writeWholeFile(internalFile(name), content);
}

void AgentSandbox::removeInternalEntry(const std::string& name) const {
    std::filesystem::remove_all(internalFile(name));
}

std::string AgentSandbox::savedInternalDir() const { return root_ / "internal.saved"; }

void AgentSandbox::replaceInternalDirWithFile() const {
    // Moves the real directory aside to internal.saved and puts a regular file at its path;
    // restoreInternalDir undoes both.
    std::filesystem::rename(internalFile(""), savedInternalDir());
    writeWholeFile(root_ / "internal", "not a directory\n");
}

// Does nothing to contents when nothing was moved aside, but always resets the mode to 0755,
// undoing a chmod such as 0600.
void AgentSandbox::restoreInternalDir() const {
    const std::string internal = root_ / "internal";
    if (std::filesystem::exists(savedInternalDir())) {
        std::filesystem::remove_all(internal);
        std::filesystem::rename(savedInternalDir(), internal);
    }
    std::filesystem::permissions(internal, std::filesystem::perms(0755));
}

std::string AgentSandbox::logPath() const { return root_ / "logs/agent.log"; }

void AgentSandbox::clearLog() const {
    // Truncates in place, so the log keeps the owner handOverTo gave it.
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

std::vector<std::string> AgentSandbox::errorMessages() const {
    const std::string level = "ERROR: ";
    std::vector<std::string> messages;
    for (const std::string& message : logMessages()) {
        // Keeps only ERROR lines, without their "ERROR: " prefix.
        if (message.compare(0, level.size(), level) == 0) messages.push_back(message.substr(level.size()));
    }
    return messages;
}

// With reason nullptr any ERROR line is unexpected; with a reason, each line must contain both the
// path and the reason, and no line at all gives "no ERROR line".
std::string AgentSandbox::unexpectedErrors(const std::string& path, const char* reason) const {
    const std::vector<std::string> errors = errorMessages();
    if (reason != nullptr && errors.empty()) return "no ERROR line";
    std::string unexpected;
    for (const std::string& error : errors) {
        const bool fits = reason != nullptr && error.find(path) != std::string::npos &&
                          error.find(reason) != std::string::npos;
        if (!fits) unexpected += error + "\n";
    }
    return unexpected;
}

// Lets the account reach and write what the agent writes (the log) and own
// what it owns in a real installation; the internal directory may be a file.
void AgentSandbox::handOverTo(uid_t user, gid_t group) const {
    // lchown changes a link itself rather than its target, and ENOENT is tolerated for paths not
    // yet created.
    for (const std::string& path : {root_.path(), root_ / "logs", root_ / "logs/agent.log", root_ / "internal"}) {
        if (::lchown(path.c_str(), user, group) != 0 && errno != ENOENT) {
            throw std::system_error(errno, std::generic_category(), "lchown " + path);
        }
    }
}

namespace {

struct Account {
    uid_t user;
    gid_t group;
};

// Falls back to the nobody account, throwing when neither exists.
Account servingAccount() {
    const passwd* account = getpwnam("kvaadm");
    if (account == nullptr) account = getpwnam("nobody");
    if (account == nullptr) throw std::runtime_error("neither kvaadm nor nobody has an account here");
    return {account->pw_uid, account->pw_gid};
}

// Loops over partial writes; an error or zero-byte write ends it silently, leaving the report
// short.
void writeWhole(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = retryOnEintr([&] { return ::write(fd, text.data() + done, text.size() - done); });
        if (count <= 0) return;
        done += static_cast<std::size_t>(count);
    }
}

// Runs in the child only: never returns, never runs the parent's destructors.
[[noreturn]] void serveChild(int reportFd, const Account* account, const std::function<std::string()>& body) {
    std::string report;
    if (account != nullptr &&
        (setgroups(0, nullptr) != 0 || setgid(account->group) != 0 || setuid(account->user) != 0)) {
        report = std::string("child failed: cannot switch the account: ") + std::strerror(errno);
    } else {
        try {
            report = body();
        } catch (const std::exception& error) {
            report = std::string("child failed: threw ") + error.what();
        } catch (...) {
            report = "child failed: threw something that is not an exception";
        }
    }
    writeWhole(reportFd, report);
    // _exit skips the exit handlers and static destructors of the parent's copied state; the exit
    // status is 0 even on failure, which travels as report text.
    _exit(0);
}

}  // namespace

std::string AgentSandbox::runAsServingAccount(const std::function<std::string()>& body) const {
    // Switches account only when running as root; otherwise the child keeps the current ids.
    const bool switching = geteuid() == 0;
    const Account account = switching ? servingAccount() : Account{geteuid(), getegid()};

    // Hands ownership back to the real ids on every way out, a throw included, but only after a
    // hand-over.
    struct HandBack {
        const AgentSandbox* sandbox;
        bool active;
        ~HandBack() {
            if (active) sandbox->handOverTo(getuid(), getgid());
        }
    } handBack{this, switching};
    if (switching) handOverTo(account.user, account.group);

    int ends[2];
    // Close-on-exec keeps both pipe ends out of any program started later.
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    FileDescriptor reportRead(ends[0]);
    FileDescriptor reportWrite(ends[1]);
    // Flushes stdio so output buffered before the fork is not written again by the child.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == -1) throw std::system_error(errno, std::generic_category(), "fork");
    if (child == 0) serveChild(reportWrite.get(), switching ? &account : nullptr, body);
    // The parent must close its write end, or the read loop would never see end of file.
    reportWrite.reset();

    std::string report;
    char buffer[4096];
    for (;;) {
        const ssize_t count = retryOnEintr([&] { return ::read(reportRead.get(), buffer, sizeof buffer); });
        if (count <= 0) break;
        report.append(buffer, static_cast<std::size_t>(count));
    }
    int status;
    if (retryOnEintr([&] { return waitpid(child, &status, 0); }) == -1) return "child failed: not reaped";
    // A child that died or exited nonzero yields a failure text with its raw status and partial
    // report.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child failed: status " + std::to_string(status) + " after " + report;
    }
    return report;
}

// Binary mode, so NULs and line feeds come back unchanged; a missing file throws.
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
    // Checked after close, so both write and flush failures throw.
    if (!file) throw std::runtime_error("cannot write " + path);
}

namespace {

// Owns a file-actions object: init in the constructor, destroy in the destructor, not copyable.
class SpawnActions {
public:
    SpawnActions() {
        if (posix_spawn_file_actions_init(&actions_) != 0) throw std::runtime_error("posix_spawn_file_actions_init");
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }

    void open(int fd, const std::string& path, int flags) {
        // Mode 0600 applies only when O_CREAT actually creates the file.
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
    // Runs after stdout is opened, so stderr goes to the same output file.
    actions.duplicate(STDOUT_FILENO, STDERR_FILENO);

    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t child;
    // arguments must be non-empty, since argv[0] is looked up on PATH; a spawn failure, a wait
    // failure or an abnormal end gives -1, otherwise the exit status.
    if (posix_spawnp(&child, argv[0], actions.get(), nullptr, argv.data(), environ) != 0) return -1;
    int status;
    if (retryOnEintr([&] { return waitpid(child, &status, 0); }) == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
