// Tells the code that looks a file up for every request (the switch and key
// files, the log's path, tmp) whether anything that decides what the path
// leads to may have changed since it last looked, so that it can keep what
// it found instead of looking again.
//
// One inotify instance per process, made at first use (and again in a forked
// child: an instance shared with the parent would hand each event to only one
// of them). For each absolute path it watches every directory from / down to
// the path's parent: their own attribute changes, renames and removals, and
// the creation, removal, renaming and attribute changes of the one entry
// that leads on (events of other names in the same folder are read and
// dropped). A path watched for its contents also gets a watch on the file
// itself, which sees writes and attribute changes made through any of its
// links. The mount table is watched too: a mount over a folder changes what
// a path leads to without any inotify event.
//
// The kernel queues an event while the change is made, before the call that
// made it returns, so a drain of the queue that begins after a change was
// complete sees it. A stamp is taken after such a drain: equal stamps mean
// that nothing concerning the path was queued between the two drains.
//
// The watch never guesses. Whenever it cannot say (no instance because of a
// descriptor limit, a watch that could not be set, a component that is a
// symbolic link or cannot be read, a folder on a network or FUSE filesystem,
// which may change without an event here, a path that is not absolute), the
// stamp is kUnknownStamp and the caller looks the file up as it would without
// a watch. A queue overflow, a watch the kernel dropped (IN_IGNORED, an
// unmount) and a change of the mount table give every path a new stamp and
// set its watches again.
//
// Nothing here throws or logs: the log itself asks for stamps.
#pragma once

#include <cstdint>
#include <string>

using WatchStamp = std::uint64_t;

// The stamp of a path the watch cannot speak for.
inline constexpr WatchStamp kUnknownStamp = 0;

enum class WatchFor {
    Name,      // what stands at the path: lstat's answer, the inode it leads to
    Contents,  // the same, and what the file holds (writes, truncation, mode, owner)
};

// The stamp of path now: the queue is drained first, unless a
// NoticedFileChanges scope already drained it. Take it before looking the
// path up and keep it beside what was found; a later equal stamp means that
// what was found still holds. A path's stamp for Name and for Contents are
// unrelated: ask for each the same way every time.
WatchStamp watchStamp(const std::string& path, WatchFor what);

// Drains the queue now, also inside a NoticedFileChanges scope: for a step
// that comes after a wait within such a scope.
void noticeFileChanges();

// Drains the queue once at its start; stamps taken while it lives use that
// drain. Only for steps that follow each other without waiting for anything:
// a change made after the scope began may go unseen until it ends. Scopes
// nest; only the outermost drains.
class NoticedFileChanges {
public:
    NoticedFileChanges();
    NoticedFileChanges(const NoticedFileChanges&) = delete;
    NoticedFileChanges& operator=(const NoticedFileChanges&) = delete;
    ~NoticedFileChanges();
};

// A descriptor that polls readable (POLLIN) while changes wait in the queue,
// for a loop that wants to drain it (noticeFileChanges) as they come rather
// than let it grow; -1 while there is no instance. Checks drain on their own
// whether or not a loop does.
int fileWatchDescriptor();

// Forgets every watch and closes the instance; the next stamp makes a new
// one. For tests that change what the process may watch.
void resetFileWatch();
