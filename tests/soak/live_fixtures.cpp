/*
 * Helpers for live tests of a running agent, mostly read from /proc: descriptor, socket,
 * connection and memory figures of a process, plus polling waits that sleep 2 ms between checks
 * and throw with the state found on timeout. Further groups build the JSON answer text for a list
 * of command outcomes, read and write files, and install temporary shell utilities. They also make
 * a throwaway certificate set by running the openssl tool through runTool. TestPki is one lazily
 * built instance whose temporary directory holds every key and certificate, and snapshotTree and
 * entriesBelow record a directory tree so a test can compare it before and after.
 */
#include "tests/soak/live_fixtures.h"

#include <json-c/json.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "runtime/fd.h"
#include "tests/support/agent_process.h"

namespace kvalive {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Scripts made by ScopedUtility go here; utilityPath creates the directory when needed.
constexpr const char* kUtilityDir = "/opt/kva/admin/bin";
const auto kPollStep = std::chrono::milliseconds(2);

// Reads errno when called, so it must be built right after the failing call, before anything else
// can change errno.
std::runtime_error systemFailure(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

std::string procPath(pid_t pid, const std::string& name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// Names of a /proc directory; empty when the process is gone.
std::vector<std::string> namesIn(const std::string& dir) {
    // Skipping . and .. leaves only real entries, so for a fd directory the size is the number of
    // open descriptors.
    std::vector<std::string> names;
    UniqueDir entries(opendir(dir.c_str()));
    if (!entries) return names;
    while (const dirent* entry = readdir(entries.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    return names;
}

std::vector<pid_t> allProcesses() {
    std::vector<pid_t> pids;
    for (const std::string& name : namesIn("/proc")) {
        // Only all-digit names are processes; other /proc entries such as self or net are skipped.
        if (name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
    }
    return pids;
}

std::string linkTarget(const std::string& path) {
    char target[4096];
    // readlink writes no terminating zero, so the string is built from the returned length; a
    // failure, such as a descriptor closed in between, gives an empty string.
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

std::string uniqueName(const std::string& purpose) {
    static int counter = 0;
    // The pid keeps names apart across test processes and the counter across calls, e.g. the
    // second name made in process 4242 for purpose x is kva-live-test-4242-2-x.
    return "kva-live-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + purpose;
}

// Runs a program found in PATH to its end, its output into outputPath.
int runTool(const std::vector<std::string>& arguments, const std::string& outputPath) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Close-on-exec keeps the originals out of the program; dup2 clears that flag on the copies,
    // so they survive exec as standard input, output and error.
    FileDescriptor output(open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    FileDescriptor input(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!output.valid() || !input.valid()) throw systemFailure("open " + outputPath);
    const pid_t child = fork();
    if (child == -1) throw systemFailure("fork");
    if (child == 0) {
        if (dup2(input.get(), STDIN_FILENO) == -1 || dup2(output.get(), STDOUT_FILENO) == -1 ||
            dup2(output.get(), STDERR_FILENO) == -1) {
            // 126 reports a failed redirect and 127 a program execvp could not start.
            _exit(126);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (retryOnEintr([&] { return waitpid(child, &status, 0); }) == -1) throw systemFailure("waitpid");
    // A program ended by a signal reports -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Hex digits come high nibble first, e.g. byte 0x3c gives 3c, so a 16-byte MD5 digest becomes 32
// lowercase characters.
std::string md5Hex(const std::string& text) {
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
        throw std::runtime_error("MD5 failed");
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0x0f];
    }
    return hex;
}

// lstat describes a symbolic link itself, not its target. The text is the mode in octal, then
// owner and group; regular files add size and full content when withContent is set, links add
// their target, and a path that vanished reads gone.
std::string describe(const fs::path& path, bool withContent) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return "gone";
    std::ostringstream text;
    text << std::oct << status.st_mode << std::dec << " " << status.st_uid << ":" << status.st_gid;
    if (withContent && S_ISREG(status.st_mode)) text << " " << status.st_size << " " << readFileText(path);
    if (S_ISLNK(status.st_mode)) text << " -> " << linkTarget(path);
    return text.str();
}

}  // namespace

// ---- the agent process

int openDescriptorCount(pid_t pid) { return static_cast<int>(namesIn(procPath(pid, "fd")).size()); }

// Finds the smallest descriptor limit that leaves exactly room unused numbers below it. With
// descriptors 0, 1, 2 and 5 open and room 3, the free numbers are 3, 4 and 6, so the loop stops
// with limit 7.
unsigned long limitLeavingRoom(pid_t pid, int room) {
    std::set<int> open;
    for (const std::string& name : namesIn(procPath(pid, "fd"))) open.insert(std::stoi(name));
    int limit = 0;
    for (int free = 0; free < room; ++limit) {
        if (open.count(limit) == 0) ++free;
    }
    return static_cast<unsigned long>(limit);
}

// Remembers whether the variable was set and its old value, so the destructor can restore or unset
// it. name is kept as the given pointer, so it must stay valid for the object's life.
ScopedEnvironment::ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        hadValue_ = true;
        previous_ = old;
    }
    setenv(name, value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment() {
    if (hadValue_) {
        setenv(name_, previous_.c_str(), 1);
    } else {
        unsetenv(name_);
    }
}

namespace {

// Inodes of the Unix stream sockets (the serving processes' channels are
// sequenced-packet pairs), the listening ones too when withListening.
std::set<std::string> unixStreamSockets(bool withListening) {
    // Each row gives slot, reference count, protocol, flags, type, state and inode; type 0001 is a
    // stream socket, and flags 00010000 are the value connectionsAt treats as listening.
    std::istringstream table(readFileText("/proc/net/unix"));
    std::set<std::string> inodes;
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode;
        // Rows with fewer fields are skipped.
        if (!(fields >> slot >> references >> protocol >> flags >> type >> state >> inode)) continue;
        if (type == "0001" && (withListening || flags != "00010000")) inodes.insert(inode);
    }
    return inodes;
}

// The table is read after the descriptors are listed: a socket made in
// between (the channel of a serving process being started) is then in it
// for what it is, and never taken for a connection.
int streamSocketCount(pid_t pid, bool withListening) {
    std::vector<std::string> sockets;
    const std::string dir = procPath(pid, "fd");
    for (const std::string& name : namesIn(dir)) {
        const std::string target = linkTarget(dir + "/" + name);
        // A socket link reads like socket:[12345]; dropping the first 8 characters and the last
        // one leaves the inode 12345.
        if (target.rfind("socket:[", 0) == 0) sockets.push_back(target.substr(8, target.size() - 9));
    }
    const std::set<std::string> streams = unixStreamSockets(withListening);
    int count = 0;
    // Sockets of other kinds, such as sequenced-packet channels, are absent from the stream set
    // and not counted.
    for (const std::string& inode : sockets) count += streams.count(inode) != 0 ? 1 : 0;
    return count;
}

}  // namespace

// Counts listening stream sockets as well as connections.
int socketDescriptorCount(pid_t pid) { return streamSocketCount(pid, true); }

// Leaves out listeners, so only non-listening stream sockets are counted, which for an idle
// process is none.
int connectionCount(pid_t pid) { return streamSocketCount(pid, false); }

long residentKiB(pid_t pid) {
    std::istringstream status(readFileText(procPath(pid, "status")));
    std::string line;
    while (std::getline(status, line)) {
        // The line reads like VmRSS: 1234 kB; stol skips the blanks and stops at the unit, giving
        // 1234. A process that is gone yields no such line and throws.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
}

std::vector<pid_t> childrenOf(pid_t pid) { return kvatest::childrenOf(pid); }

std::vector<pid_t> processesMentioning(const std::string& text) {
    std::vector<pid_t> found;
    for (pid_t candidate : allProcesses()) {
        // cmdline arguments are separated by zero bytes and text is matched against that raw form;
        // the test's own process is left out.
        std::string commandLine = readFileText(procPath(candidate, "cmdline"));
        if (candidate != getpid() && commandLine.find(text) != std::string::npos) found.push_back(candidate);
    }
    return found;
}

// Idle, a process holds no connection: the supervisor only its listener, a
// serving process nothing but its channel to the supervisor (no stream).
void waitUntilIdle(pid_t pid, int timeoutMs) {
    // Polls every 2 ms until the connection count is zero, throwing once timeoutMs has passed.
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (connectionCount(pid) != 0) {
        if (Clock::now() >= end) {
            // The count is taken again for the message, so it may differ from the one that failed
            // the check.
            throw std::runtime_error("agent " + std::to_string(pid) + " still holds " +
                                     std::to_string(connectionCount(pid)) + " connections");
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

// An accepted Unix socket carries its listener's path in /proc/net/unix from
// the moment it is queued in the backlog until its last reference is gone,
// also while it is in flight in an SCM_RIGHTS message.
std::vector<std::string> connectionsAt(const std::string& socketPath) {
    constexpr const char* kListening = "00010000";
    std::istringstream table(readFileText("/proc/net/unix"));
    std::vector<std::string> found;
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode, path;
        if (!(fields >> slot >> references >> protocol >> flags >> type >> state >> inode)) continue;
        // The path is everything after the inode, so a path with spaces is kept whole.
        std::getline(fields >> std::ws, path);
        // Listening sockets are left out, so only queued or accepted connections are reported,
        // each with its inode and state.
        if (path == socketPath && flags != kListening) found.push_back("socket:[" + inode + "] state " + state);
    }
    return found;
}

void waitUntilNoConnectionAt(const std::string& socketPath, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Polls every 2 ms until no connection remains; on timeout the exception names each remaining
    // one.
    for (std::vector<std::string> left = connectionsAt(socketPath); !left.empty(); left = connectionsAt(socketPath)) {
        if (Clock::now() >= end) {
            std::string names;
            for (const std::string& connection : left) names += " " + connection;
            throw std::runtime_error("connections at " + socketPath + " still open after " +
                                     std::to_string(timeoutMs) + " ms:" + names);
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

std::set<std::string> descriptorTargets(pid_t pid) {
    std::set<std::string> targets;
    const std::string dir = procPath(pid, "fd");
    // Each entry reads as descriptor number, arrow and link target; a set lets two listings be
    // compared regardless of order.
    for (const std::string& name : namesIn(dir)) targets.insert(name + " -> " + linkTarget(dir + "/" + name));
    return targets;
}

std::string describeProcesses(const std::vector<pid_t>& pids) {
    std::string text;
    for (pid_t pid : pids) {
        std::string commandLine = readFileText(procPath(pid, "cmdline"));
        // Arguments are separated by zero bytes; spaces make them readable in a message.
        std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
        text += "\n  " + std::to_string(pid) + ": " + commandLine;
    }
    return text;
}

// ---- answers

namespace {

// json_object_put drops one reference, freeing the object when none remain.
struct JsonRelease {
    void operator()(json_object* value) const { json_object_put(value); }
};
using JsonPtr = std::unique_ptr<json_object, JsonRelease>;

void addString(json_object* object, const char* name, const std::string& text) {
    // The length form keeps text with embedded zero bytes intact.
    json_object_object_add(object, name, json_object_new_string_len(text.data(), static_cast<int>(text.size())));
}

}  // namespace

// Builds a JSON array with one object per outcome, fields in the order output, error, code, id,
// after a content-type header and blank line. Each object added to the array is owned by it, so
// only the array is released, and the serialized text, which belongs to the array, is copied into
// the result before the array is freed.
std::string execAnswer(const std::vector<CommandOutcome>& outcomes) {
    JsonPtr array(json_object_new_array());
    for (const CommandOutcome& outcome : outcomes) {
        json_object* result = json_object_new_object();
        addString(result, "output", outcome.output);
        addString(result, "error", outcome.error);
        json_object_object_add(result, "code", json_object_new_int(outcome.code));
        addString(result, "id", outcome.id);
        json_object_array_add(array.get(), result);
    }
    return std::string("Content-type: text/html\n\n") + json_object_to_json_string_ext(array.get(), JSON_C_TO_STRING_SPACED);
}

// ---- files

std::string readFileText(const std::string& path) {
    // A file that cannot be opened yields an empty string; files under /proc are read to their end
    // even though they report size zero.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeFileText(const std::string& path, const std::string& content, mode_t mode) {
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << content;
        if (!file.flush()) throw std::runtime_error("cannot write " + path);
    }
    // chmod sets the mode exactly, regardless of the umask applied at creation.
    if (chmod(path.c_str(), mode) != 0) throw systemFailure("chmod " + path);
}

bool waitForFile(const std::string& path, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    struct stat status {};
    // Returns true as soon as the path exists, false once the timeout passes.
    while (stat(path.c_str(), &status) != 0) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

ScopedFile::ScopedFile(std::string path, const std::string& content, mode_t mode) : path_(std::move(path)) {
    writeFileText(path_, content, mode);
}

ScopedFile::~ScopedFile() {
    std::error_code ignored;
    // Removal errors are ignored so the destructor never throws.
    fs::remove(path_, ignored);
}

namespace {

std::string utilityPath(const std::string& name) {
    // create_directories throws when the directory cannot be made.
    fs::create_directories(kUtilityDir);
    return std::string(kUtilityDir) + "/" + name;
}

}  // namespace

// file_ is built from name_, so name_ must be initialized first. The body gets a #!/bin/sh line
// and mode 0755 so it can run as a program.
ScopedUtility::ScopedUtility(const std::string& purpose, const std::string& shellBody)
    : name_(uniqueName(purpose)), file_(utilityPath(name_), "#!/bin/sh\n" + shellBody + "\n", 0755) {}

// ---- client certificates and access keys

const TestPki& TestPki::instance() {
    // Built once on first use and shared by every test in the process; C++ makes initialization of
    // a function-local static thread-safe.
    static const TestPki pki;
    return pki;
}

TestPki::TestPki() {
    char pattern[] = "/tmp/kva-live-pki-XXXXXX";
    // mkdtemp replaces the Xs in place, so pattern then holds the directory made.
    if (mkdtemp(pattern) == nullptr) throw systemFailure("mkdtemp");
    dir_ = pattern;
    try {
        // A minimal config: an empty distinguished-name section for the -subj option and a v3_ca
        // section that marks the authorities as CAs.
        writeFileText(dir_ + "/openssl.cnf",
                      "[ req ]\ndistinguished_name = empty\n[ empty ]\n"
                      "[ v3_ca ]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
                      "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n");
        const std::string issuer = "/O=ZRB/CN=ZRB CA/emailAddress=support@zrb.example";
        makeAuthority("ca", issuer);
        issueClient("ca-client", "ca");
        // impostor has the same subject as ca but its own key, so its client certificate names the
        // trusted issuer yet is signed by another key.
        makeAuthority("impostor", issuer);
        issueClient("impostor-client", "impostor");
        // other's subject differs from ca's only by a space after the CN value.
        makeAuthority("other", "/O=ZRB/CN=ZRB CA /emailAddress=support@zrb.example");
        issueClient("other-client", "other");
    } catch (...) {
        // A failure part way removes the half-built directory before rethrowing.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        throw;
    }
}

// The directory stays for the life of the process, which may ask for the
// certificates at any time.
TestPki::~TestPki() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::string TestPki::trustedCa() const { return pem("ca"); }
std::string TestPki::trustedClient() const { return pem("ca-client"); }
std::string TestPki::impostorClient() const { return pem("impostor-client"); }
std::string TestPki::otherNameClient() const { return pem("other-client"); }

// A missing file gives an empty string.
std::string TestPki::pem(const std::string& name) const { return readFileText(dir_ + "/" + name + ".pem"); }

void TestPki::run(const std::vector<std::string>& arguments) const {
    const std::string output = dir_ + "/openssl.out";
    // All openssl output goes into one file, quoted in the error.
    if (runTool(arguments, output) != 0) throw std::runtime_error("openssl failed: " + readFileText(output));
}

void TestPki::makeAuthority(const std::string& name, const std::string& subject) const {
    // A self-signed EC P-256 authority with an unencrypted key, valid 30 days.
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         dir_ + "/" + name + ".key", "-out", dir_ + "/" + name + ".pem", "-subj", subject, "-days", "30", "-config",
         dir_ + "/openssl.cnf", "-extensions", "v3_ca"});
}

void TestPki::issueClient(const std::string& name, const std::string& authority) const {
    const std::string base = dir_ + "/" + name;
    // First a key and request with the same subject for every client, then the request signed by
    // the authority with the next serial number, so each client gets its own serial.
    run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         base + ".key", "-out", base + ".csr", "-subj", "/CN=client.example", "-config", dir_ + "/openssl.cnf"});
    run({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", dir_ + "/" + authority + ".pem", "-CAkey",
         dir_ + "/" + authority + ".key", "-set_serial", std::to_string(++serial_), "-days", "30", "-out",
         base + ".pem"});
}

std::string accessKeyLine(const std::string& user, const std::string& realm, const std::string& password) {
    // user:realm followed by the MD5 hex of user:realm:password; for user u, realm r and password
    // p the hash is taken over u:r:p.
    return user + ":" + realm + ":" + md5Hex(user + ":" + realm + ":" + password);
}

std::string base64(const std::string& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    // Each group of three bytes becomes four characters, with = padding for a short last group:
    // "ab" gives value 0x616200, indices 24, 22 and 8, so YWI=.
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 2]);
        encoded += kAlphabet[(value >> 18) & 63];
        encoded += kAlphabet[(value >> 12) & 63];
        encoded += i + 1 < bytes.size() ? kAlphabet[(value >> 6) & 63] : '=';
        encoded += i + 2 < bytes.size() ? kAlphabet[value & 63] : '=';
    }
    return encoded;
}

std::string basicCredentials(const std::string& user, const std::string& password) {
    return "Basic " + base64(user + ":" + password);
}

std::string pemReadErrorText(const std::string& text) {
    // Clearing first makes the error read below come from this parse, not an earlier call.
    ERR_clear_error();
    // Length -1 lets BIO_new_mem_buf take the length from the terminating zero.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(text.c_str(), -1));
    if (!bio) throw std::runtime_error("BIO_new_mem_buf failed");
    char emptyPassPhrase[] = "";
    // With no callback, OpenSSL takes the last argument as the passphrase, so an encrypted block
    // fails instead of prompting.
    std::unique_ptr<X509, X509Deleter> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, emptyPassPhrase));
    // The text is meant not to parse; a certificate read from it is reported as a failure.
    if (certificate) throw std::runtime_error("a readable certificate: " + text);
    char message[256];
    // Only the first queued error is reported; the queue is cleared afterwards so later calls
    // start clean.
    ERR_error_string_n(ERR_get_error(), message, sizeof message);
    ERR_clear_error();
    return message;
}

// ---- snapshots

std::map<std::string, std::string> snapshotTree(const std::string& dir, const std::set<std::string>& skipped,
                                                const std::set<std::string>& contentIgnored) {
    // Maps each path relative to dir to describe's text. A path in skipped is left out, and when
    // it is a directory nothing below it is visited; a path in contentIgnored keeps mode, owner
    // and link target but not size or content, so files that change can still be compared by
    // metadata.
    std::map<std::string, std::string> snapshot;
    for (auto entry = fs::recursive_directory_iterator(dir); entry != fs::recursive_directory_iterator(); ++entry) {
        const std::string relative = fs::relative(entry->path(), dir).string();
        if (skipped.count(relative) != 0) {
            std::error_code ignored;
            // disable_recursion_pending stops the iterator from entering this directory on the
            // next increment.
            if (entry->is_directory(ignored)) entry.disable_recursion_pending();
            continue;
        }
        snapshot[relative] = describe(entry->path(), contentIgnored.count(relative) == 0);
    }
    return snapshot;
}

// Names only, relative to dir, including everything inside subdirectories.
std::set<std::string> entriesBelow(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        names.insert(fs::relative(entry.path(), dir).string());
    }
    return names;
}

}  // namespace kvalive
