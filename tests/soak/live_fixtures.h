// What the soak and fault tests need around a running agent beyond the
// harness of tests/support: figures read from /proc about the agent process,
// utilities and internal files that remove themselves, a small certificate
// authority made with the openssl tool, access-key lines and credentials, and
// snapshots of a directory tree.
//
// Everything here throws std::runtime_error when the set-up itself fails.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kvalive {

// ---- the agent process, from /proc

int openDescriptorCount(pid_t pid);
// A descriptor limit below which the process, as it is now, has exactly room
// descriptor numbers free.
unsigned long limitLeavingRoom(pid_t pid, int room);
// Stream sockets among the open descriptors (connections and the listener):
// an idle agent holds its listening one only.
int socketDescriptorCount(pid_t pid);
// VmRSS of /proc/<pid>/status.
long residentKiB(pid_t pid);
// Processes whose parent is pid, zombies included.
std::vector<pid_t> childrenOf(pid_t pid);
// Processes whose command line holds text.
std::vector<pid_t> processesMentioning(const std::string& text);
// Connected stream sockets a process holds: its connections (not its
// listener, not the channels between the agent's processes).
int connectionCount(pid_t pid);
// Waits (bounded) until the agent has closed the connection of its last
// request and is back in accept; throws when it does not get there.
void waitUntilIdle(pid_t pid, int timeoutMs = 10000);
// The connections accepted on (or waiting at) the listener bound to
// socketPath, wherever they are: in its backlog, held by any process, or on
// their way between processes as a passed descriptor, which no process's
// descriptor table shows. One "socket:[inode] state S" each.
std::vector<std::string> connectionsAt(const std::string& socketPath);
// Waits (bounded) until no connection of the agent at socketPath is left
// anywhere; throws, naming them, when some are.
void waitUntilNoConnectionAt(const std::string& socketPath, int timeoutMs = 10000);
// "fd -> target" of every open descriptor of a process.
std::set<std::string> descriptorTargets(pid_t pid);
// "pid: command line" of each process.
std::string describeProcesses(const std::vector<pid_t>& pids);

// Sets an environment variable for one scope (the test's own process).
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value);
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment();

private:
    const char* name_;
    bool hadValue_ = false;
    std::string previous_;
};

// ---- answers

// The result of one command of an exec list.
struct CommandOutcome {
    std::string output;
    std::string error;
    int code;
    std::string id;
};

// The whole answer to an exec list: the header and the result array as the
// agent serialises it.
std::string execAnswer(const std::vector<CommandOutcome>& outcomes);

// ---- files

std::string readFileText(const std::string& path);
// Writes the whole file, then sets its mode exactly.
void writeFileText(const std::string& path, const std::string& content, mode_t mode = 0644);
// Waits (bounded) until path exists; false when it did not appear in time.
bool waitForFile(const std::string& path, int timeoutMs = 10000);

// A file written now and removed, whatever happens, when the guard goes.
class ScopedFile {
public:
    ScopedFile(std::string path, const std::string& content, mode_t mode = 0644);
    ScopedFile(const ScopedFile&) = delete;
    ScopedFile& operator=(const ScopedFile&) = delete;
    ~ScopedFile();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A shell script in the panel's utility directory under a name that no other
// test process uses; removed when the guard goes.
class ScopedUtility {
public:
    ScopedUtility(const std::string& purpose, const std::string& shellBody);
    const std::string& name() const { return name_; }
    std::string path() const { return file_.path(); }

private:
    std::string name_;
    ScopedFile file_;
};

// ---- client certificates and access keys

// Certificates made once per test process with the openssl tool:
//   trustedCa()       the panel's authority (CN "ZRB CA" and its mailbox), the
//                     content of rootchain.pem
//   trustedClient()   a client certificate that authority issued
//   impostorClient()  issued by another key under the very same issuer name
//   otherNameClient() issued by an authority named "ZRB CA " (trailing blank)
class TestPki {
public:
    static const TestPki& instance();

    std::string trustedCa() const;
    std::string trustedClient() const;
    std::string impostorClient() const;
    std::string otherNameClient() const;

private:
    TestPki();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;
    void run(const std::vector<std::string>& arguments) const;
    void makeAuthority(const std::string& name, const std::string& subject) const;
    void issueClient(const std::string& name, const std::string& authority) const;
    std::string pem(const std::string& name) const;

    std::string dir_;
    mutable int serial_ = 1;
};

// "user:realm:md5(user:realm:password)", a line of the access-key file.
std::string accessKeyLine(const std::string& user, const std::string& realm, const std::string& password);
// "Basic " and the Base64 text of "user:password".
std::string basicCredentials(const std::string& user, const std::string& password);
std::string base64(const std::string& bytes);
// The TLS library's text for what reading text as a PEM certificate fails
// with: what the agent puts after "SSL error: ".
std::string pemReadErrorText(const std::string& text);

// ---- snapshots

// Every path below dir (relative to it) with its type, mode, owner and, for
// regular files, size and content; paths in skipped (relative too) and
// everything below them are left out, and for paths in contentIgnored only
// type, mode and owner are kept.
std::map<std::string, std::string> snapshotTree(const std::string& dir, const std::set<std::string>& skipped = {},
                                                const std::set<std::string>& contentIgnored = {});
// The names of the entries of dir, recursively, relative to it.
std::set<std::string> entriesBelow(const std::string& dir);

}  // namespace kvalive
