// Commands in cgroups of their own. Where the agent runs in a cgroup v2
// subtree that it may manage (its own cgroup, delegated to it, holding no
// other process), start-up splits that subtree in two: a leaf for the
// agent's own processes and a folder of command cgroups that the service
// account owns. Each command then starts inside a fresh cgroup of its own,
// so that ending it reaches every process it started, whatever they did
// (setsid, double fork), and its cost is the whole cgroup's. Elsewhere
// nothing here is enabled and commands run in process groups only.
//
// The arrangement belongs to the process that made it and is inherited by
// the processes it forks later: the serving processes make and remove the
// command cgroups, the process that arranged them ends what is left at the
// stop.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "runtime/fd.h"

struct RunUsage;

// The pure readers of the kernel's cgroup files, for the parts below and for
// tests. Each answers nullopt (or false) for a text it does not recognise.
namespace cgroupfile {

// The path in the unified hierarchy from /proc/self/cgroup ("0::/a/b" gives
// "/a/b").
std::optional<std::string> unifiedPath(std::string_view procSelfCgroup);
// The mount point of a cgroup2 file system mounted from its root, from
// /proc/self/mountinfo, with the kernel's octal escapes undone.
std::optional<std::string> unifiedMountPoint(std::string_view mountinfo);
// Whether a space-separated list (cgroup.controllers,
// cgroup.subtree_control) names controller.
bool listsController(std::string_view list, std::string_view controller);
// The value of key in a "key value" per line file (cpu.stat, cgroup.events).
std::optional<long long> keyedValue(std::string_view text, std::string_view key);
// A file that holds one non-negative number (memory.peak).
std::optional<long long> singleValue(std::string_view text);
// Whether cgroup.procs lists exactly pid.
bool holdsOnly(std::string_view procs, pid_t pid);

}  // namespace cgroupfile

// The outcome of arrangeCommandCgroups: whether commands get cgroups, and
// the one line that says how they are contained.
struct CgroupArrangement {
    bool enabled = false;
    std::string notice;
};

// Run once at start-up, as root, before any other process of the agent
// exists: moves this process into the subtree's service leaf, makes the
// commands folder owned by owner and group, ends and removes what an earlier
// agent left in it, and proves that a child can be started into a cgroup.
// Any step that fails leaves commands in process groups (enabled false, the
// notice saying why). Never throws a system error.
CgroupArrangement arrangeCommandCgroups(uid_t owner, gid_t group);

// At a reload, as root: the new agent takes the subtree base that the agent
// it replaces arranged, whose commands still run in it; base must hold this
// process. Nothing in it is emptied. Never throws a system error.
CgroupArrangement adoptCommandCgroups(const std::string& base);
// The subtree this process arranged or adopted; "" when commands get no
// cgroups.
std::string arrangedCgroupBase();

// Whether commands get cgroups of their own in this process.
bool commandCgroupsEnabled();

// At the stop, once no serving process is left: ends every process still in
// a command cgroup (children that finished commands left running) and
// removes the cgroups. Returns how many cgroups held processes. Never throws.
int endCommandCgroups();

// The cgroup of one command, from before its start to after its reap. When
// commands get no cgroups, it holds nothing and every call does nothing.
// Its end removes the cgroup once empty; one whose processes outlive the
// command (started in the background) stays until they are gone, and is
// removed by a later command's start in the same process, or by the stop.
class CommandCgroup {
public:
    // A fresh cgroup when commands get them. Throws tarvo::SystemError when
    // it cannot be made: the command must not run outside one.
    static CommandCgroup make();

    CommandCgroup() = default;
    CommandCgroup(CommandCgroup&& other) noexcept = default;
    CommandCgroup& operator=(CommandCgroup&&) = delete;
    CommandCgroup(const CommandCgroup&) = delete;
    CommandCgroup& operator=(const CommandCgroup&) = delete;
    ~CommandCgroup();

    // The directory descriptor a child is started into; -1 for none.
    int directoryFd() const { return directory_.get(); }
    // SIGKILLs every process in the cgroup and waits, within a bound, until
    // the kernel has taken them all out. Never throws.
    void kill() const;
    // The whole cgroup's CPU time and, where the memory controller is on,
    // its memory peak, over what wait4 reported. Never throws.
    void addUsageTo(RunUsage& usage) const;

private:
    CommandCgroup(std::string name, FileDescriptor directory);

    std::string name_;
    FileDescriptor directory_;
};
