#include "process/cgroup.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "process/clone_child.h"
#include "process/runner.h"
#include "runtime/errors.h"
#include "runtime/heartbeat.h"

namespace cgroupfile {

namespace {

// Calls onLine for every line of text, without its line feed, until it
// answers true.
template <typename OnLine>
bool anyLine(std::string_view text, OnLine onLine) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (onLine(line)) return true;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return false;
}

// The space-separated fields of a line.
std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const std::size_t end = line.find(' ');
        fields.push_back(line.substr(0, end));
        if (end == std::string_view::npos) break;
        line.remove_prefix(end);
    }
    return fields;
}

std::optional<long long> numberOf(std::string_view text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// mountinfo writes a space, tab, line feed and backslash in a path as \ooo.
std::string unescapeOctal(std::string_view text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string_view digits = text.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                plain += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        plain += text[i];
    }
    return plain;
}

}  // namespace

std::optional<std::string> unifiedPath(std::string_view procSelfCgroup) {
    std::optional<std::string> path;
    anyLine(procSelfCgroup, [&](std::string_view line) {
        if (line.substr(0, 3) != "0::" || line.size() < 4 || line[3] != '/') return false;
        path = std::string(line.substr(3));
        return true;
    });
    return path;
}

std::optional<std::string> unifiedMountPoint(std::string_view mountinfo) {
    std::optional<std::string> mountPoint;
    anyLine(mountinfo, [&](std::string_view line) {
        const std::vector<std::string_view> fields = fieldsOf(line);
        // id, parent, device, root, mount point, options, optional fields
        // ending at "-", then the file system's type.
        const auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
        if (fields.size() < 6 || separator == fields.end() || separator + 1 == fields.end()) return false;
        if (separator - fields.begin() < 6 || *(separator + 1) != "cgroup2" || fields[3] != "/") return false;
        mountPoint = unescapeOctal(fields[4]);
        return true;
    });
    return mountPoint;
}

bool listsController(std::string_view list, std::string_view controller) {
    return anyLine(list, [&](std::string_view line) {
        const std::vector<std::string_view> fields = fieldsOf(line);
        return std::find(fields.begin(), fields.end(), controller) != fields.end();
    });
}

std::optional<long long> keyedValue(std::string_view text, std::string_view key) {
    std::optional<long long> value;
    anyLine(text, [&](std::string_view line) {
        const std::vector<std::string_view> fields = fieldsOf(line);
        if (fields.size() != 2 || fields[0] != key) return false;
        value = numberOf(fields[1]);
        return true;
    });
    return value;
}

std::optional<long long> singleValue(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return numberOf(text);
}

bool holdsOnly(std::string_view procs, pid_t pid) {
    int lines = 0;
    bool self = false;
    anyLine(procs, [&](std::string_view line) {
        if (line.empty()) return false;
        ++lines;
        self = self || numberOf(line) == static_cast<long long>(pid);
        return false;
    });
    return lines == 1 && self;
}

}  // namespace cgroupfile

namespace {

const char* const kServiceLeaf = "service";
const char* const kCommandsFolder = "commands";
// How long ending a cgroup waits for the kernel to take its processes out.
constexpr int kKillWaitMs = 5000;
// Cgroups of commands whose background processes outlive them that one
// serving process keeps looking at; one beyond is left for the stop.
constexpr std::size_t kMaxLingering = 64;

// The folder of command cgroups, open while they are enabled.
FileDescriptor commandsFolder;
// The subtree split in two, for an agent that takes this one's place.
std::string arrangedBase;
bool memoryPeakKnown = false;
// This process's cgroups that still held processes when their command ended.
std::vector<std::string> lingering;
unsigned long long made = 0;

// A small kernel file at dirFd/name; nullopt when it cannot be read.
std::optional<std::string> readSmallFile(int dirFd, const char* name) {
    const FileDescriptor fd(retryOnEintr([&] { return openat(dirFd, name, O_RDONLY | O_CLOEXEC); }));
    if (!fd.valid()) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = retryOnEintr([&] { return read(fd.get(), buffer, sizeof buffer); });
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

bool writeSmallFile(int dirFd, const char* name, std::string_view text) {
    const FileDescriptor fd(retryOnEintr([&] { return openat(dirFd, name, O_WRONLY | O_CLOEXEC); }));
    if (!fd.valid()) return false;
    const ssize_t written = retryOnEintr([&] { return write(fd.get(), text.data(), text.size()); });
    return written == static_cast<ssize_t>(text.size());
}

FileDescriptor openDirectory(int dirFd, const char* name) {
    return FileDescriptor(retryOnEintr([&] { return openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
}

// Waits until the cgroup holds no process: cgroup.events turns readable
// (POLLPRI) on every change of "populated".
bool waitUntilEmpty(int cgroupFd, int timeoutMs) {
    const FileDescriptor events(retryOnEintr([&] { return openat(cgroupFd, "cgroup.events", O_RDONLY | O_CLOEXEC); }));
    if (!events.valid()) return false;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        char text[256];
        // Each change is read from the start again.
        if (lseek(events.get(), 0, SEEK_SET) != 0) return false;
        const ssize_t got = retryOnEintr([&] { return read(events.get(), text, sizeof text); });
        if (got < 0) return false;
        if (cgroupfile::keyedValue(std::string_view(text, static_cast<std::size_t>(got)), "populated") == 0) {
            return true;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spent >= timeoutMs) return false;
        pollfd watched{events.get(), POLLPRI, 0};
        if (pollWithHeartbeat(&watched, 1, static_cast<int>(timeoutMs - spent)) < 0 && errno != EINTR) return false;
    }
}

// A cgroup that cannot be killed or does not empty in time stays; the
// service manager's own end of the unit takes what is left.
bool killAndRemove(int folderFd, const char* name) {
    const FileDescriptor cgroup = openDirectory(folderFd, name);
    if (!cgroup.valid()) return false;
    const bool held = cgroupfile::keyedValue(readSmallFile(cgroup.get(), "cgroup.events").value_or(""),
                                             "populated") != 0;
    if (held && !(writeSmallFile(cgroup.get(), "cgroup.kill", "1") && waitUntilEmpty(cgroup.get(), kKillWaitMs))) {
        return held;
    }
    (void)unlinkat(folderFd, name, AT_REMOVEDIR);
    return held;
}

// Ends and removes every cgroup in the folder; returns how many held
// processes.
int emptyFolder(int folderFd) {
    const int listed = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (listed < 0) return 0;
    UniqueDir dir(fdopendir(listed));
    if (!dir) {
        ::close(listed);
        return 0;
    }
    rewinddir(dir.get());
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir.get())) {
        if (entry->d_type == DT_DIR && std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    int held = 0;
    for (const std::string& name : names) held += killAndRemove(folderFd, name.c_str()) ? 1 : 0;
    return held;
}

// Removes this process's lingering cgroups that have emptied since. rmdir
// refuses one that still holds a process (EBUSY) and costs no more than a
// look at cgroup.events.
void removeEmptied() {
    lingering.erase(std::remove_if(lingering.begin(), lingering.end(),
                                   [](const std::string& name) {
                                       return unlinkat(commandsFolder.get(), name.c_str(), AT_REMOVEDIR) == 0 ||
                                              errno == ENOENT;
                                   }),
                    lingering.end());
}

// The reasons, in order, why a subtree cannot be used; empty when it can.
std::string refusalOf(const std::string& path, const std::string& base, int baseFd) {
    if (path == "/") return "the agent runs in the root cgroup";
    const std::optional<std::string> procs = readSmallFile(baseFd, "cgroup.procs");
    if (!procs || !cgroupfile::holdsOnly(*procs, getpid())) {
        return "the agent's cgroup " + base + " holds other processes too";
    }
    if (faccessat(baseFd, "cgroup.kill", F_OK, 0) != 0) return "the kernel has no cgroup.kill";
    // Under a service manager the cgroup is the manager's unless it handed
    // it over (Delegate=yes marks it so).
    if (std::getenv("INVOCATION_ID") != nullptr) {
        char mark[8] = {};
        const bool delegated = getxattr(base.c_str(), "trusted.delegate", mark, sizeof mark - 1) > 0 ||
                               getxattr(base.c_str(), "user.delegate", mark, sizeof mark - 1) > 0;
        if (!delegated || mark[0] != '1') return "the service's cgroup " + base + " is not delegated to it";
    }
    return "";
}

std::string systemText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Makes name under baseFd, or takes the one an earlier agent made.
bool makeCgroup(int baseFd, const char* name) {
    return mkdirat(baseFd, name, 0755) == 0 || errno == EEXIST;
}

bool handOver(int dirFd, const char* name, uid_t owner, gid_t group) {
    return fchownat(dirFd, name, owner, group, 0) == 0;
}

// The service account makes and removes command cgroups in the folder, and
// starts children into them; the kernel allows the latter to whoever may
// write cgroup.procs of the subtree's top, where the two leaves meet.
std::string handFolderOver(int baseFd, int folderFd, uid_t owner, gid_t group) {
    if (!handOver(baseFd, kCommandsFolder, owner, group) || !handOver(baseFd, "cgroup.procs", owner, group)) {
        return systemText("Unable to hand the commands' cgroups over");
    }
    for (const char* file : {"cgroup.procs", "cgroup.threads", "cgroup.subtree_control"}) {
        if (!handOver(folderFd, file, owner, group)) return systemText("Unable to hand the commands' cgroups over");
    }
    return "";
}

// The memory controller only shows a peak in cgroups whose parents enable
// it; a subtree without it keeps working, only without the figure.
bool enableMemory(int baseFd, int folderFd) {
    const std::optional<std::string> available = readSmallFile(baseFd, "cgroup.controllers");
    if (!available || !cgroupfile::listsController(*available, "memory")) return false;
    return writeSmallFile(baseFd, "cgroup.subtree_control", "+memory") &&
           writeSmallFile(folderFd, "cgroup.subtree_control", "+memory");
}

std::string arrange(uid_t owner, gid_t group, std::string& base) {
    const std::optional<std::string> ownCgroup = readSmallFile(AT_FDCWD, "/proc/self/cgroup");
    const std::optional<std::string> path = ownCgroup ? cgroupfile::unifiedPath(*ownCgroup) : std::nullopt;
    if (!path) return "the agent is in no cgroup v2";
    const std::optional<std::string> mounts = readSmallFile(AT_FDCWD, "/proc/self/mountinfo");
    const std::optional<std::string> mountPoint = mounts ? cgroupfile::unifiedMountPoint(*mounts) : std::nullopt;
    if (!mountPoint) return "no cgroup v2 file system is mounted";
    base = *mountPoint + (*path == "/" ? "" : *path);
    const FileDescriptor baseFd = openDirectory(AT_FDCWD, base.c_str());
    if (!baseFd.valid()) return systemText(("Unable to open " + base).c_str());
    const std::string refusal = refusalOf(*path, base, baseFd.get());
    if (!refusal.empty()) return refusal;

    if (!makeCgroup(baseFd.get(), kServiceLeaf) || !makeCgroup(baseFd.get(), kCommandsFolder)) {
        return systemText(("Unable to make cgroups in " + base).c_str());
    }
    const FileDescriptor service = openDirectory(baseFd.get(), kServiceLeaf);
    FileDescriptor folder = openDirectory(baseFd.get(), kCommandsFolder);
    if (!service.valid() || !folder.valid()) return systemText(("Unable to open cgroups in " + base).c_str());
    if (!writeSmallFile(service.get(), "cgroup.procs", std::to_string(getpid()))) {
        return systemText("Unable to move the agent into its service cgroup");
    }
    const std::string handed = handFolderOver(baseFd.get(), folder.get(), owner, group);
    if (!handed.empty()) return handed;
    if (!canStartIntoCgroup(service.get())) return systemText("Unable to start a child into a cgroup");
    emptyFolder(folder.get());
    memoryPeakKnown = enableMemory(baseFd.get(), folder.get());
    commandsFolder = std::move(folder);
    arrangedBase = base;
    return "";
}

// The subtree an agent arranged, taken over by the agent that replaces it
// while its commands still run there: nothing is emptied or handed over
// again. The subtree must hold this process (under a service manager the
// new agent starts in a cgroup of the same unit), so that no path sent from
// elsewhere moves the agent out of its unit.
std::string adopt(const std::string& base) {
    const std::optional<std::string> ownCgroup = readSmallFile(AT_FDCWD, "/proc/self/cgroup");
    const std::optional<std::string> path = ownCgroup ? cgroupfile::unifiedPath(*ownCgroup) : std::nullopt;
    const std::optional<std::string> mounts = readSmallFile(AT_FDCWD, "/proc/self/mountinfo");
    const std::optional<std::string> mountPoint = mounts ? cgroupfile::unifiedMountPoint(*mounts) : std::nullopt;
    if (!path || !mountPoint) return "the agent is in no cgroup v2";
    const std::string own = *mountPoint + (*path == "/" ? "" : *path);
    if (base.find("/..") != std::string::npos || own.compare(0, base.size() + 1, base + "/") != 0) {
        return "the previous agent's cgroups " + base + " do not hold this agent";
    }
    const FileDescriptor baseFd = openDirectory(AT_FDCWD, base.c_str());
    if (!baseFd.valid()) return systemText(("Unable to open " + base).c_str());
    const FileDescriptor service = openDirectory(baseFd.get(), kServiceLeaf);
    FileDescriptor folder = openDirectory(baseFd.get(), kCommandsFolder);
    if (!service.valid() || !folder.valid()) return systemText(("Unable to open cgroups in " + base).c_str());
    if (!writeSmallFile(service.get(), "cgroup.procs", std::to_string(getpid()))) {
        return systemText("Unable to move the agent into its service cgroup");
    }
    if (!canStartIntoCgroup(service.get())) return systemText("Unable to start a child into a cgroup");
    const std::optional<std::string> enabled = readSmallFile(folder.get(), "cgroup.subtree_control");
    memoryPeakKnown = enabled && cgroupfile::listsController(*enabled, "memory");
    commandsFolder = std::move(folder);
    arrangedBase = base;
    return "";
}

CgroupArrangement outcomeOf(const std::string& refusal, const std::string& base) {
    CgroupArrangement outcome;
    outcome.enabled = refusal.empty();
    outcome.notice = outcome.enabled
                         ? "Commands run in cgroups of their own under " + base + "/" + kCommandsFolder +
                               (memoryPeakKnown ? "" : " (no memory controller: no memory peak)")
                         : "Commands run in process groups only: " + refusal;
    return outcome;
}

}  // namespace

CgroupArrangement arrangeCommandCgroups(uid_t owner, gid_t group) {
    std::string base;
    const std::string refusal = arrange(owner, group, base);
    return outcomeOf(refusal, base);
}

CgroupArrangement adoptCommandCgroups(const std::string& base) { return outcomeOf(adopt(base), base); }

std::string arrangedCgroupBase() { return commandsFolder.valid() ? arrangedBase : std::string(); }

bool commandCgroupsEnabled() { return commandsFolder.valid(); }

int endCommandCgroups() {
    if (!commandsFolder.valid()) return 0;
    lingering.clear();
    return emptyFolder(commandsFolder.get());
}

CommandCgroup CommandCgroup::make() {
    if (!commandsFolder.valid()) return CommandCgroup();
    removeEmptied();
    // A name that an earlier process of the same pid left is skipped.
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string name = std::to_string(getpid()) + "." + std::to_string(made++);
        if (mkdirat(commandsFolder.get(), name.c_str(), 0755) != 0) {
            if (errno == EEXIST) continue;
            throwSystemError("commandCgroup: mkdir() failed", errno);
        }
        FileDescriptor directory = openDirectory(commandsFolder.get(), name.c_str());
        if (!directory.valid()) {
            const int error = errno;
            unlinkat(commandsFolder.get(), name.c_str(), AT_REMOVEDIR);
            throwSystemError("commandCgroup: open() failed", error);
        }
        return CommandCgroup(std::move(name), std::move(directory));
    }
    throwSystemError("commandCgroup: mkdir() failed", EEXIST);
}

CommandCgroup::CommandCgroup(std::string name, FileDescriptor directory)
    : name_(std::move(name)), directory_(std::move(directory)) {}

CommandCgroup::~CommandCgroup() {
    if (!directory_.valid()) return;
    directory_.reset();
    if (unlinkat(commandsFolder.get(), name_.c_str(), AT_REMOVEDIR) == 0 || errno != EBUSY) return;
    // Background processes of a finished command keep their cgroup.
    if (lingering.size() < kMaxLingering) {
        try {
            lingering.push_back(name_);
        } catch (...) {
        }
    }
}

void CommandCgroup::kill() const {
    if (!directory_.valid()) return;
    // Without the kill the run still ends: its pipes are given up after the
    // grace, as for a run without a cgroup.
    if (writeSmallFile(directory_.get(), "cgroup.kill", "1")) (void)waitUntilEmpty(directory_.get(), kKillWaitMs);
}

void CommandCgroup::addUsageTo(RunUsage& usage) const {
    if (!directory_.valid()) return;
    const std::optional<long long> cpu =
        cgroupfile::keyedValue(readSmallFile(directory_.get(), "cpu.stat").value_or(""), "usage_usec");
    if (cpu) usage.cpuUsec = *cpu;
    if (!memoryPeakKnown) return;
    const std::optional<std::string> peak = readSmallFile(directory_.get(), "memory.peak");
    if (peak) usage.memoryPeakBytes = cgroupfile::singleValue(*peak).value_or(-1);
}
