// File and directory helpers. Every failure goes through reportSystemError
// (logged at ERROR, then RequestError), except where a function says it
// answers quietly.
#pragma once

#include <cstdio>
#include <string>

#include "runtime/fd.h"
#include "runtime/log.h"

// True when the path exists, following symbolic links; false on any error.
bool fileExists(const std::string& path);

// The whole file; "" for an existing file that cannot be opened.
std::string readFile(const std::string& path);

// Appends text; a file that cannot be opened or written is silently skipped.
void writeToFile(const std::string& path, const std::string& text);

// Creates a new file with mode 0600 and returns it open "w+b"; the caller
// closes it. Refuses an existing entry, a dangling symbolic link included:
// the file is created with O_CREAT|O_EXCL|O_NOFOLLOW.
FILE* createFile(const std::string& path);

// An unnamed regular file (O_TMPFILE, mode 0600) in the open directory, for a
// file that must appear there under name only when it is complete: it
// vanishes with its last descriptor unless linkUnnamedFile names it. shown is
// the path that messages name. An existing entry under name (a dangling
// symbolic link included) is refused as "Unable to create file '%s' - already
// exists"; "Unable to create file '%s'. The reason: %s" when the file cannot
// be made. Failures are logged in the context log.
FileDescriptor createUnnamedFile(const LogContext& log, int directory, const std::string& name,
                                 const std::string& shown);

// Gives the unnamed file the name in directory. An entry that appeared there
// since createUnnamedFile is never replaced: it is refused as "Unable to
// create file '%s' - already exists".
void linkUnnamedFile(const LogContext& log, const FileDescriptor& file, int directory, const std::string& name,
                     const std::string& shown);

// Creates the directory and its missing parents with mode 0700, or sets an
// existing path to 0700.
void makeDir(const std::string& path);

// makeDir for a directory that another process may be using: an existing
// path is left as it is.
void makeMissingDir(const std::string& path);

// chmod; a missing path is accepted.
void chmodPath(const std::string& path, mode_t mode);

// Removes everything below path, and path itself when removeSelf is true.
// Files and symbolic links are unlinked, never followed; a missing path is
// accepted. A directory of the process's own (effective) user gets owner rwx
// before it is emptied, so that modes a utility left behind never keep the
// tree; the mode of anything of another owner stays as it is, and what that
// owner keeps fails the removal (reportSystemError, naming the entry). The
// working directory is never changed, and the walk holds a few descriptors
// whatever the depth of the tree.
void removeTree(const std::string& path, bool removeSelf);

// removeTree for the contents of an open directory, which stays (empty);
// shown is its path in messages, which are logged in the context log.
void removeDirectoryContents(const LogContext& log, int directory, const std::string& shown);
