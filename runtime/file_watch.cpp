#include "runtime/file_watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "runtime/fd.h"

namespace {

// A folder on the way: its own changes (its mode decides every lookup below
// it), and the changes of its entries, of which only the one that leads on
// counts. Writes into the folder's files are left out: the log's folder
// would report every line.
constexpr std::uint32_t kFolderEvents =
    IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The file itself, for a path watched for its contents: a write through
// another link of it reaches no folder watch of this path.
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// A symbolic link on the way is not followed (it makes the path unwatchable),
// and one path's watch never narrows what another asked of the same inode.
constexpr std::uint32_t kAddFlags = IN_DONT_FOLLOW | IN_MASK_ADD;
// A drain reads a full queue of the kernel's default size (16384 events) in
// a few reads; one that finds more than this is a flood: it trusts nothing
// and leaves the rest for the next one.
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kMostReadsPerDrain = 64;
// How long a watch that could not be made is left before it is tried again:
// while it is missing, the callers look up as they would without it.
constexpr long long kRetryAfterNs = 1000000000LL;

// Filesystems whose every change passes through this kernel, which queues
// its events. A network or FUSE filesystem can change without any event
// here (another client, the server, the daemon behind it): on those the
// watch cannot say.
bool changesOnlyHere(const std::string& folder) {
    struct statfs status;
    if (::statfs(folder.c_str(), &status) != 0) return false;
    switch (static_cast<unsigned long>(status.f_type)) {
        case 0xEF53UL:      // ext2, ext3, ext4
        case 0x58465342UL:  // xfs
        case 0x9123683EUL:  // btrfs
        case 0x01021994UL:  // tmpfs
        case 0xF2F52010UL:  // f2fs
        case 0x2FC12FC1UL:  // zfs
        case 0x794C7630UL:  // overlayfs
            return true;
        default:
            return false;
    }
}

struct WatchedPath {
    std::string path;
    WatchFor what;
    // The components below /; empty for a path the watch cannot speak for.
    std::vector<std::string> names;
    // Watch descriptors of /, then of each folder down to the deepest one
    // watched; folders[i] reports the entry names[i].
    std::vector<int> folders;
    int file = -1;
    // The watches match the path as it was when they were set.
    bool setUp = false;
    // Everything that decides the path is watched, or the missing folder's
    // parent is.
    bool certain = false;
    long long retryAtNs = 0;
    WatchStamp stamp = kUnknownStamp;
};

struct Watch {
    FileDescriptor inotify;
    FileDescriptor mounts;
    FileDescriptor poller;
    std::vector<WatchedPath> paths;
    // Never goes back, also across resets: a stamp is never handed out twice.
    WatchStamp lastStamp = kUnknownStamp;
    int scopes = 0;
    bool forked = false;
    long long retryInstanceAtNs = 0;
};

Watch& state() {
    static Watch watch;
    return watch;
}

// The fork's child: it shares the parent's instance, whose events only one of
// them would read. It makes its own at its next stamp.
void markForked() { state().forked = true; }

long long nowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

bool isPlainComponent(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// The components of an absolute path without "." or "..", or nothing.
std::vector<std::string> componentsOf(const std::string& path) {
    std::vector<std::string> names;
    if (path.size() < 2 || path.front() != '/' || path.back() == '/' || path.size() > PATH_MAX) return names;
    std::size_t start = 1;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string name = path.substr(start, end - start);
        if (!name.empty()) {
            if (!isPlainComponent(name)) return {};
            names.push_back(name);
        }
        start = end + 1;
    }
    return names;
}

void forgetWatches(Watch& watch) {
    for (WatchedPath& path : watch.paths) {
        path.folders.clear();
        path.file = -1;
        path.setUp = false;
        path.certain = false;
        path.retryAtNs = 0;
    }
}

void closeInstance(Watch& watch) {
    watch.poller.reset();
    watch.mounts.reset();
    watch.inotify.reset();
    forgetWatches(watch);
}

bool openInstance(Watch& watch) {
    watch.inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    watch.mounts.reset(retryOnEintr([] { return ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC); }));
    watch.poller.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!watch.inotify.valid() || !watch.mounts.valid() || !watch.poller.valid()) return false;
    epoll_event queued{};
    queued.events = EPOLLIN;
    queued.data.fd = watch.inotify.get();
    // The mount table polls EPOLLPRI once after each change of it.
    epoll_event mounted{};
    mounted.events = EPOLLPRI;
    mounted.data.fd = watch.mounts.get();
    return ::epoll_ctl(watch.poller.get(), EPOLL_CTL_ADD, watch.inotify.get(), &queued) == 0 &&
           ::epoll_ctl(watch.poller.get(), EPOLL_CTL_ADD, watch.mounts.get(), &mounted) == 0;
}

// False while there is no instance and none can be made yet.
bool haveInstance(Watch& watch) {
    if (watch.forked) {
        watch.forked = false;
        closeInstance(watch);
        watch.retryInstanceAtNs = 0;
    }
    if (watch.poller.valid()) return true;
    if (watch.retryInstanceAtNs != 0 && nowNs() < watch.retryInstanceAtNs) return false;
    static const bool registered = ::pthread_atfork(nullptr, nullptr, markForked) == 0;
    if (!registered || !openInstance(watch)) {
        closeInstance(watch);
        watch.retryInstanceAtNs = nowNs() + kRetryAfterNs;
        return false;
    }
    forgetWatches(watch);
    return true;
}

// Every path is set again, with a new stamp, when it is next asked for.
void everythingChanged(Watch& watch) {
    for (WatchedPath& path : watch.paths) path.setUp = false;
}

bool concerns(const WatchedPath& path, const inotify_event& event) {
    if (path.file >= 0 && event.wd == path.file) return true;
    for (std::size_t index = 0; index < path.folders.size(); ++index) {
        if (path.folders[index] != event.wd) continue;
        // The folder itself: its mode, a rename or removal of it, or its
        // watch gone (IN_IGNORED, an unmount).
        if (event.len == 0 || (event.mask & (IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
            return true;
        }
        if (path.names[index] == event.name) return true;
    }
    return false;
}

void apply(Watch& watch, const inotify_event& event) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
        everythingChanged(watch);
        return;
    }
    for (WatchedPath& path : watch.paths) {
        if (path.setUp && concerns(path, event)) path.setUp = false;
    }
}

void readQueue(Watch& watch) {
    // Static: too large for the stack of every check, and one thread reads.
    alignas(inotify_event) static char buffer[kReadSize];
    for (std::size_t reads = 0; reads < kMostReadsPerDrain; ++reads) {
        const ssize_t size = retryOnEintr([&] { return ::read(watch.inotify.get(), buffer, sizeof buffer); });
        if (size < 0 && errno == EAGAIN) return;
        if (size <= 0) {
            closeInstance(watch);
            watch.retryInstanceAtNs = nowNs() + kRetryAfterNs;
            return;
        }
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= size;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            apply(watch, *event);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    everythingChanged(watch);
}

void drain(Watch& watch) {
    if (!haveInstance(watch)) return;
    epoll_event ready[2];
    const int count = retryOnEintr([&] { return ::epoll_wait(watch.poller.get(), ready, 2, 0); });
    if (count < 0) {
        closeInstance(watch);
        watch.retryInstanceAtNs = nowNs() + kRetryAfterNs;
        return;
    }
    for (int index = 0; index < count; ++index) {
        if (ready[index].data.fd == watch.mounts.get()) {
            everythingChanged(watch);
        } else if (watch.inotify.valid()) {
            readQueue(watch);
        }
    }
}

bool usedByAnyPath(const Watch& watch, int wd) {
    for (const WatchedPath& path : watch.paths) {
        if (path.file == wd || std::find(path.folders.begin(), path.folders.end(), wd) != path.folders.end()) {
            return true;
        }
    }
    return false;
}

// Watches that no path leads through any more (a folder renamed away, a key
// file replaced) are given back: they would only report what concerns none.
void dropUnused(Watch& watch, const std::vector<int>& previous) {
    for (const int wd : previous) {
        if (wd >= 0 && !usedByAnyPath(watch, wd)) ::inotify_rm_watch(watch.inotify.get(), wd);
    }
}

void giveUpUntilRetry(WatchedPath& path) {
    path.certain = false;
    path.retryAtNs = nowNs() + kRetryAfterNs;
}

// Watches each folder from / down to the path's parent, and the file itself
// when its contents count. Stops at the first folder that is missing: the
// watch of the one above it reports its creation.
void setUp(Watch& watch, WatchedPath& path) {
    std::vector<int> previous = path.folders;
    previous.push_back(path.file);
    path.folders.clear();
    path.file = -1;
    path.setUp = true;
    path.certain = false;
    path.stamp = ++watch.lastStamp;
    std::string folder = "/";
    for (std::size_t index = 0; index < path.names.size(); ++index) {
        const int wd = ::inotify_add_watch(watch.inotify.get(), folder.c_str(), kFolderEvents | kAddFlags);
        if (wd >= 0 && !changesOnlyHere(folder)) {
            path.folders.push_back(wd);
            giveUpUntilRetry(path);
            dropUnused(watch, previous);
            return;
        }
        if (wd < 0) {
            // ENOTDIR may be a symbolic link, which a lookup would follow.
            if (errno == ENOENT && index > 0) {
                path.certain = true;
            } else {
                giveUpUntilRetry(path);
            }
            dropUnused(watch, previous);
            return;
        }
        path.folders.push_back(wd);
        folder += (index == 0 ? "" : "/") + path.names[index];
    }
    if (path.what == WatchFor::Contents) {
        path.file = ::inotify_add_watch(watch.inotify.get(), folder.c_str(), kFileEvents | kAddFlags);
        if (path.file < 0 && errno != ENOENT) {
            giveUpUntilRetry(path);
            dropUnused(watch, previous);
            return;
        }
    }
    path.certain = true;
    dropUnused(watch, previous);
}

WatchedPath& entryFor(Watch& watch, const std::string& path, WatchFor what) {
    for (WatchedPath& known : watch.paths) {
        if (known.what == what && known.path == path) return known;
    }
    watch.paths.push_back(WatchedPath{path, what, componentsOf(path), {}, -1, false, false, 0, kUnknownStamp});
    return watch.paths.back();
}

}  // namespace

WatchStamp watchStamp(const std::string& path, WatchFor what) {
    Watch& watch = state();
    if (watch.scopes == 0 || watch.forked) drain(watch);
    if (!watch.poller.valid()) return kUnknownStamp;
    WatchedPath& entry = entryFor(watch, path, what);
    if (entry.names.empty()) return kUnknownStamp;
    if (!entry.setUp || (!entry.certain && nowNs() >= entry.retryAtNs)) setUp(watch, entry);
    return entry.certain ? entry.stamp : kUnknownStamp;
}

void noticeFileChanges() { drain(state()); }

NoticedFileChanges::NoticedFileChanges() {
    Watch& watch = state();
    if (watch.scopes++ == 0) drain(watch);
}

NoticedFileChanges::~NoticedFileChanges() { --state().scopes; }

int fileWatchDescriptor() {
    const Watch& watch = state();
    return watch.forked ? -1 : watch.poller.get();
}

void resetFileWatch() {
    Watch& watch = state();
    closeInstance(watch);
    watch.paths.clear();
    watch.retryInstanceAtNs = 0;
}
