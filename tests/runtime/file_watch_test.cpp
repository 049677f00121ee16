/*
 * Tests watchStamp, which gives a path a stamp that must differ after any change that alters what
 * a lookup or read of it finds, and kUnknownStamp for a path the watch cannot vouch for. Each case
 * builds a fresh WatchedTree, takes stamps, changes the tree, and compares. WatchFor::Contents
 * must also notice byte changes, while WatchFor::Name only needs to notice changes to which entry
 * the path names. Further cases cover paths that do not exist yet, an overflowing event queue, a
 * forked child, a bind mount over a folder on the way, and a NoticedFileChanges scope that holds
 * off draining until noticeFileChanges is called.
 */
#include "runtime/file_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "runtime/fd.h"
#include "runtime_test_support.h"

namespace {

// A tree like the agent's: <dir>/internal/key, watched as the checks watch
// their files.
class WatchedTree {
public:
    // The key holds ten bytes so that the in-place rewrites below can keep the same size; that
    // leaves the file's length unchanged, so only its contents give the change away.
    WatchedTree() {
        makeFolder(internal());
        putContent(key(), "0123456789");
    }
    std::string internal() const { return dir_ / "internal"; }
    std::string key() const { return internal() + "/key"; }
    const std::string& top() const { return dir_.path(); }
    std::string path(const std::string& name) const { return dir_ / name; }

    // Throws on any mkdir failure, including an entry that already exists, so a case that
    // recreates a folder must first move the old one away.
    static void makeFolder(const std::string& path) {
        if (::mkdir(path.c_str(), 0750) != 0) throw std::runtime_error("mkdir " + path);
    }

private:
    TempDir dir_{"kva-watch"};
};

// Turns a failed setup step into an exception named after the step, so that the case fails instead
// of going on with a tree that was not changed.
void must(bool done, const std::string& what) {
    if (!done) throw std::runtime_error(what);
}

// The bytes of the file rewritten in place: same size, same second.
void rewriteInPlace(const std::string& path, const std::string& bytes) {
    // The file is opened without O_TRUNC and written with pwrite at offset 0, so the size stays
    // the same; a short write counts as a failure.
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    must(file.valid() && ::pwrite(file.get(), bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()),
         "rewrite " + path);
}

// what names the case for SCOPED_TRACE and is also compared as text in the test below, so renaming
// a case changes which stamps it checks.
struct Change {
    const char* what;
    // Makes the change after both stamps have been taken.
    std::function<void(const WatchedTree&)> make;
    // Done before the stamps are taken.
    std::function<void(const WatchedTree&)> prepare = [](const WatchedTree&) {};
};

// Every change that alters what a lookup of the key or a read of it finds.
std::vector<Change> changesThatCount() {
    // Each case starts from the ten-byte key in internal; several end with the key missing or the
    // folder moved.
    return {
        {"removed", [](const WatchedTree& tree) { must(::unlink(tree.key().c_str()) == 0, "unlink"); }},
        {"created anew after removal",
         [](const WatchedTree& tree) {
             must(::unlink(tree.key().c_str()) == 0, "unlink");
             putContent(tree.key(), "new");
         }},
        {"replaced by rename",
         [](const WatchedTree& tree) {
             // The replacement is written in the same folder and renamed over the key, so the name
             // points to a new file in one step.
             putContent(tree.internal() + "/key.new", "9876543210");
             must(::rename((tree.internal() + "/key.new").c_str(), tree.key().c_str()) == 0, "rename");
         }},
        {"rewritten in place, same size", [](const WatchedTree& tree) { rewriteInPlace(tree.key(), "abcdefghij"); }},
        {"written through another link of it",
         [](const WatchedTree& tree) { rewriteInPlace(tree.path("other-link"), "ABCDEFGHIJ"); },
         [](const WatchedTree& tree) { must(::link(tree.key().c_str(), tree.path("other-link").c_str()) == 0, "link"); }},
        {"turned into a symbolic link",
         [](const WatchedTree& tree) {
             must(::unlink(tree.key().c_str()) == 0, "unlink");
             // After this, a lookup of the key finds a link, not a regular file.
             must(::symlink("/dev/null", tree.key().c_str()) == 0, "symlink");
         }},
        {"made unreadable", [](const WatchedTree& tree) { must(::chmod(tree.key().c_str(), 0) == 0, "chmod"); }},
        {"its folder made unsearchable",
         [](const WatchedTree& tree) { must(::chmod(tree.internal().c_str(), 0600) == 0, "chmod"); }},
        {"its folder renamed",
         [](const WatchedTree& tree) {
             // The key's path now leads nowhere, although the file itself is unchanged under the
             // new folder name.
             must(::rename(tree.internal().c_str(), tree.path("moved").c_str()) == 0, "rename");
         }},
        {"its folder replaced",
         [](const WatchedTree& tree) {
             // The new folder and key have the same name and the same bytes as before, so only the
             // watch, not a comparison of contents, can tell that they differ.
             must(::rename(tree.internal().c_str(), tree.path("moved").c_str()) == 0, "rename");
             WatchedTree::makeFolder(tree.internal());
             putContent(tree.key(), "0123456789");
         }},
        {"the folder above renamed",
         [](const WatchedTree& tree) {
             // After both renames the path leads to the same file again, yet the stamp must still
             // differ.
             const std::string moved = tree.top() + "-moved";
             must(::rename(tree.top().c_str(), moved.c_str()) == 0, "rename");
             // Back, so that the fixture removes it: the two renames are two events.
             must(::rename(moved.c_str(), tree.top().c_str()) == 0, "rename back");
         }},
    };
}

// A fresh tree per change keeps one case's changes out of the next case's stamps.
TEST(FileWatch, EveryChangeOfAWatchedFileGivesItANewStamp) {
    for (const Change& change : changesThatCount()) {
        SCOPED_TRACE(change.what);
        const WatchedTree tree;
        change.prepare(tree);
        const WatchStamp contents = watchStamp(tree.key(), WatchFor::Contents);
        const WatchStamp name = watchStamp(tree.key(), WatchFor::Name);
        // A known stamp is a precondition: an unknown one would make every comparison below
        // meaningless.
        ASSERT_NE(contents, kUnknownStamp);
        ASSERT_NE(name, kUnknownStamp);
        // Nothing happened: the watch speaks for the file.
        ASSERT_EQ(watchStamp(tree.key(), WatchFor::Contents), contents);
        change.make(tree);
        EXPECT_NE(watchStamp(tree.key(), WatchFor::Contents), contents);
        // The two in-place cases change the key's bytes but not the entry its name leads to, so
        // only their Contents stamp is checked.
        const bool nameCounts = std::string(change.what) != "rewritten in place, same size" &&
                                std::string(change.what) != "written through another link of it";
        if (nameCounts) {
            EXPECT_NE(watchStamp(tree.key(), WatchFor::Name), name);
        }
        ::chmod(tree.internal().c_str(), 0750);
    }
}

// A path whose folder or file does not exist yet still gets a known stamp, and creating the
// missing parts changes it.
TEST(FileWatch, AMissingFileOrFolderIsWatchedUntilItAppears) {
    const WatchedTree tree;
    const std::string inMissingFolder = tree.path("later") + "/key";
    // The folder "later" does not exist yet, so the watch has to cover its creation in top.
    const WatchStamp missingFolder = watchStamp(inMissingFolder, WatchFor::Name);
    const std::string missingFile = tree.internal() + "/later";
    const WatchStamp missing = watchStamp(missingFile, WatchFor::Contents);
    ASSERT_NE(missingFolder, kUnknownStamp);
    ASSERT_NE(missing, kUnknownStamp);
    EXPECT_EQ(watchStamp(inMissingFolder, WatchFor::Name), missingFolder);
    WatchedTree::makeFolder(tree.path("later"));
    EXPECT_NE(watchStamp(inMissingFolder, WatchFor::Name), missingFolder);
    // Created in the folder that did not exist when the watch began.
    const WatchStamp folderMade = watchStamp(inMissingFolder, WatchFor::Name);
    putContent(inMissingFolder, "key");
    // The file is created in a folder that appeared only after the first stamp was taken.
    EXPECT_NE(watchStamp(inMissingFolder, WatchFor::Name), folderMade);
    putContent(missingFile, "key");
    EXPECT_NE(watchStamp(missingFile, WatchFor::Contents), missing);
}

// Changes to siblings of the key, to entries beside internal, and a plain read of the key itself
// must all leave the key's stamp alone.
TEST(FileWatch, WhatDoesNotConcernThePathKeepsItsStamp) {
    const WatchedTree tree;
    const WatchStamp key = watchStamp(tree.key(), WatchFor::Contents);
    putContent(tree.internal() + "/neighbour", "x");
    putContent(tree.internal() + "/neighbour", "xy");
    ::unlink((tree.internal() + "/neighbour").c_str());
    putContent(tree.path("beside-internal"), "x");
    static_cast<void>(contentOf(tree.key()));
    EXPECT_EQ(watchStamp(tree.key(), WatchFor::Contents), key);
}

// Paths through a symbolic link, relative paths, paths with "..", and files in proc all get
// kUnknownStamp.
TEST(FileWatch, APathItCannotSpeakForHasNoStamp) {
    const WatchedTree tree;
    const std::string throughLink = tree.path("link-to-internal");
    ASSERT_EQ(::symlink(tree.internal().c_str(), throughLink.c_str()), 0);
    EXPECT_EQ(watchStamp(throughLink + "/key", WatchFor::Name), kUnknownStamp);
    EXPECT_EQ(watchStamp("relative/key", WatchFor::Name), kUnknownStamp);
    EXPECT_EQ(watchStamp(tree.internal() + "/../internal/key", WatchFor::Name), kUnknownStamp);
    // proc's files change without an event (a sysctl written, say), like those
    // of a network filesystem changed by another client.
    EXPECT_EQ(watchStamp("/proc/sys/fs/inotify/max_queued_events", WatchFor::Contents), kUnknownStamp);
    // The link replaced by the folder itself: from then on it speaks.
    ASSERT_EQ(::unlink(throughLink.c_str()), 0);
    // The rename puts the real folder where the link was, so the path no longer passes through a
    // link.
    ASSERT_EQ(::rename(tree.internal().c_str(), throughLink.c_str()), 0);
    EXPECT_NE(watchStamp(throughLink + "/key", WatchFor::Name), kUnknownStamp);
}

// More events than the kernel queues: the change whose event was dropped,
// and every other path, get new stamps.
TEST(FileWatch, AnOverflownQueueGivesEveryPathANewStamp) {
    // The flood runs in internal, the key's own folder, while "elsewhere" stands for a path that
    // is unrelated to it.
    const WatchedTree tree;
    const std::string elsewhere = tree.path("elsewhere");
    WatchedTree::makeFolder(elsewhere);
    const WatchStamp key = watchStamp(tree.key(), WatchFor::Contents);
    const WatchStamp other = watchStamp(elsewhere + "/file", WatchFor::Name);
    const long queued = std::stol(contentOf("/proc/sys/fs/inotify/max_queued_events"));
    const FileDescriptor folder(::open(tree.internal().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    // Each round both creates and removes an entry, so it raises at least two events. With a queue
    // limit of 16384 that makes 8209 rounds and at least 16418 events, which is more than the
    // queue can hold.
    for (long index = 0; index <= queued / 2 + 16; ++index) {
        const std::string name = "flood-" + std::to_string(index);
        FileDescriptor file(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(file.valid());
        ASSERT_EQ(::unlinkat(folder.get(), name.c_str(), 0), 0);
    }
    // This rewrite comes after the overflow, so its own event may have been dropped; the stamp
    // must change anyway.
    rewriteInPlace(tree.key(), "abcdefghij");
    EXPECT_NE(watchStamp(tree.key(), WatchFor::Contents), key);
    EXPECT_NE(watchStamp(elsewhere + "/file", WatchFor::Name), other);
    // And the watch speaks again afterwards.
    const WatchStamp after = watchStamp(tree.key(), WatchFor::Contents);
    EXPECT_NE(after, kUnknownStamp);
    // After the overflow has been handled, an unchanged file keeps a stable stamp again.
    EXPECT_EQ(watchStamp(tree.key(), WatchFor::Contents), after);
}

// Runs check in a forked child; its exit status 0 is the verdict.
int inChild(const std::function<int()>& check) {
    // The child leaves through _exit with the check's result, so it never returns into the test
    // framework and never runs the parent's exit handlers.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(check());
    int status = -1;
    ::waitpid(child, &status, 0);
    // A child that did not exit normally gives 100 plus its raw status, which can never be
    // mistaken for a result of 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + status;
}

// The child must not reuse the parent's instance: its first stamp has to differ from the parent's,
// and it must have its own descriptor.
TEST(FileWatch, AForkedChildWatchesWithItsOwnInstance) {
    const WatchedTree tree;
    const WatchStamp parent = watchStamp(tree.key(), WatchFor::Contents);
    const int parentWatch = fileWatchDescriptor();
    ASSERT_GE(parentWatch, 0);
    EXPECT_EQ(inChild([&] {
                  const WatchStamp first = watchStamp(tree.key(), WatchFor::Contents);
                  if (first == kUnknownStamp || first == parent) return 1;
                  if (fileWatchDescriptor() < 0) return 2;
                  // The child drains its own queue: the change is its to see.
                  rewriteInPlace(tree.key(), "childchild");
                  return watchStamp(tree.key(), WatchFor::Contents) != first ? 0 : 3;
              }),
              0);
    // The child's reads took nothing from the parent's queue.
    EXPECT_NE(watchStamp(tree.key(), WatchFor::Contents), parent);
}

// A bind mount over internal replaces what the key's path leads to without any file event, and the
// stamp must still change.
TEST(FileWatch, AMountOverAFolderOnTheWayGivesANewStamp) {
    const WatchedTree tree;
    const std::string other = tree.path("other");
    WatchedTree::makeFolder(other);
    putContent(other + "/key", "mounted");
    EXPECT_EQ(inChild([&] {
                  // The child first moves into its own mount namespace and makes every mount
                  // private, so that the bind mount below stays out of the parent's view; 77 marks
                  // a refused setup, which is distinct from the check's results.
                  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                      return 77;
                  }
                  const WatchStamp before = watchStamp(tree.key(), WatchFor::Contents);
                  if (before == kUnknownStamp) return 1;
                  if (::mount(other.c_str(), tree.internal().c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
                  const WatchStamp after = watchStamp(tree.key(), WatchFor::Contents);
                  ::umount2(tree.internal().c_str(), MNT_DETACH);
                  return after != before ? 0 : 2;
              }),
              0);
}

// While a NoticedFileChanges object is alive, stamps come from what was last drained;
// noticeFileChanges drains again on request. Once the scope ends, each look drains by itself
// again.
TEST(FileWatch, AScopeDrainsOnceAndALaterLookDrainsAgain) {
    const WatchedTree tree;
    const WatchStamp before = watchStamp(tree.key(), WatchFor::Contents);
    {
        const NoticedFileChanges noticed;
        rewriteInPlace(tree.key(), "abcdefghij");
        // Within the scope the change made after its start may go unseen.
        EXPECT_EQ(watchStamp(tree.key(), WatchFor::Contents), before);
        noticeFileChanges();
        EXPECT_NE(watchStamp(tree.key(), WatchFor::Contents), before);
    }
    const WatchStamp seen = watchStamp(tree.key(), WatchFor::Contents);
    rewriteInPlace(tree.key(), "0123456789");
    EXPECT_NE(watchStamp(tree.key(), WatchFor::Contents), seen);
}

}  // namespace
