// Transactions: the directory of an id, held open by the request that works
// in it, ids that must never reach outside the agent's tmp directory, and
// the lock that makes requests of one id wait for each other across serving
// processes.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "agent_fixture.h"
#include "protocol/transaction.h"
#include "runtime/errors.h"
#include "runtime/fd.h"
#include "runtime/log.h"
#include "tests/support/agent_process.h"

namespace protocol_test {
namespace {

class TransactionTest : public AgentTest {};

// True when the open directory fd is the entry that path names.
bool descriptorNames(int fd, const std::string& path) {
    struct stat opened, named;
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

bool existsIn(int directory, const char* name) {
    struct stat status;
    return ::fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// Everything below directory but the log, which every request writes to.
std::set<std::string> entriesBelow(const std::string& directory) {
    std::set<std::string> names;
    std::error_code missing;
    for (const auto& entry : fs::recursive_directory_iterator(directory, missing)) names.insert(entry.path().string());
    names.erase(AgentRoot::get().logFile());
    return names;
}

TEST_F(TransactionTest, ExistingDirectoryKeepsItsUploadsAndIsEnteredWithMode0700) {
    const std::string directory = transactionPath("t5");
    fs::create_directories(directory);
    fs::permissions(directory, fs::perms(0755));
    writeWhole(directory + "/one.bin", "1", fs::perms(0600));
    writeWhole(directory + "/two.bin", "22", fs::perms(0600));

    LogContext log;
    Transaction transaction("t5", log);
    EXPECT_EQ(log.transactionId, "t5");
    EXPECT_EQ(transaction.path(), directory);
    EXPECT_TRUE(descriptorNames(transaction.directory(), directory));
    // The request works through its descriptor; the process stays where it was.
    EXPECT_EQ(fs::current_path().string(), agent().base());
    EXPECT_EQ(fs::status(directory).permissions(), fs::perms(0700));
    EXPECT_EQ(readWhole(directory + "/one.bin"), "1");
    EXPECT_EQ(readWhole(directory + "/two.bin"), "22");

    transaction.clear();
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_EQ(log.transactionId, "");
}

TEST_F(TransactionTest, NewDirectoryIsCreatedWithMode0700) {
    LogContext log;
    Transaction transaction("t6", log);
    EXPECT_EQ(fs::status(transactionPath("t6")).permissions(), fs::perms(0700));
    transaction.clear();
}

struct UnsafeId {
    const char* name;
    const char* encoded;  // as it stands in the query string
    const char* shown;    // as the refusal shows it
};

void PrintTo(const UnsafeId& row, std::ostream* out) { *out << row.name; }

class UnsafeTransactionId : public AgentTest, public ::testing::WithParamInterface<UnsafeId> {};

TEST_P(UnsafeTransactionId, IsRefusedAfterTheHeaderAndTouchesNothing) {
    const UnsafeId& row = GetParam();
    // A directory the id would otherwise climb to and clear.
    ScopedPath bait(agent().root() + "/bait");
    fs::create_directories(bait.path() + "/inner");
    fs::create_directories(agent().tmp());
    const std::set<std::string> before = entriesBelow(agent().root());

    // The id's lock is taken before the header: such an id must not reach
    // that step either.
    LogCapture log;
    const Served served = serve(std::string("transactionId=") + row.encoded + "&action=test");

    const std::string message = std::string("Invalid transaction id: ") + row.shown;
    EXPECT_EQ(served.response, std::string(kHeader) + kPrefix + message);
    EXPECT_TRUE(log.has("[][ERROR]: " + message)) << log.text();
    EXPECT_EQ(entriesBelow(agent().root()), before);
    EXPECT_EQ(carriedId(), "");
    EXPECT_EQ(fs::current_path().string(), agent().base());
}

INSTANTIATE_TEST_SUITE_P(
    Transaction, UnsafeTransactionId,
    ::testing::Values(UnsafeId{"DotDot", "..", ".."}, UnsafeId{"Dot", ".", "."},
                      UnsafeId{"EncodedDotDot", "%2E%2E", ".."}, UnsafeId{"Slash", "a/b", "a/b"},
                      UnsafeId{"EncodedSlash", "a%2Fb", "a/b"}, UnsafeId{"ClimbsToRoot", "../bait", "../bait"},
                      UnsafeId{"AbsolutePath", "%2Ftmp", "/tmp"}, UnsafeId{"NulByte", "a%00b", "a\\x00b"},
                      UnsafeId{"NulAndNewLine", "%00%0A..", "\\x00\\x0a.."}),
    [](const ::testing::TestParamInfo<UnsafeId>& info) { return std::string(info.param.name); });

TEST_F(TransactionTest, RefusedIdLeavesThePreviousTransactionCurrent) {
    LogContext log;
    Transaction previous("t7", log);
    previous.end();
    EXPECT_THROW(Transaction("..", log), RequestError);
    EXPECT_EQ(log.transactionId, "t7");
    EXPECT_THROW(Transaction("", log), RequestError);
    EXPECT_EQ(log.transactionId, "t7");
    fs::remove_all(transactionPath("t7"));
}

TEST_F(TransactionTest, ClearingAnEndedTransactionRemovesNothing) {
    ScopedPath other(transactionPath("t8"));
    LogContext log;
    Transaction transaction("t8", log);
    transaction.end();
    EXPECT_THROW(transaction.clear(), RequestError);
    EXPECT_TRUE(fs::is_directory(other.path()));
}

// Serving processes are separate processes, and the lock belongs to a
// process: every request below runs in a forked child, which reports through
// its exit status, pipes and files. Every wait is bounded and waits for an
// event; the bound only turns a hang into a failure.

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kBound(30000);

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds bound = kBound) {
    const auto deadline = Clock::now() + bound;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Exit statuses of the children; 0 means every expectation held.
enum ChildStatus {
    kThrew = 10,            // an exception left the body
    kNoSignal,              // a signal it waited for did not come in time
    kNotInTheLiveDirectory, // its working directory is not what the path names
    kWrongContent,          // its directory held what it should not, or lacked what it should
    kWrongResult,           // a call answered other than expected
    kStillLocked,           // the lock was still held after the call that releases it
    kNoServiceAccount,      // dropping to the service account failed
};

// One-byte signals between processes; a closed writing end counts as none.
class Signal {
public:
    Signal() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read_.reset(fds[0]);
        write_.reset(fds[1]);
    }
    void send() const {
        const char byte = 1;
        if (::write(write_.get(), &byte, 1) != 1) throw std::runtime_error("signal write failed");
    }
    bool wait(std::chrono::milliseconds bound = kBound) const {
        const auto deadline = Clock::now() + bound;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{read_.get(), POLLIN, 0};
            const int count = ::poll(&ready, 1, static_cast<int>(left.count()));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return false;
            char byte;
            const ssize_t got = retryOnEintr([&] { return ::read(read_.get(), &byte, 1); });
            return got == 1;
        }
    }

private:
    FileDescriptor read_;
    FileDescriptor write_;
};

// A forked process running body; killed and reaped when the guard goes, so
// that a failing test leaves no process behind.
class Child {
public:
    explicit Child(const std::function<int()>& body) : pid_(::fork()) {
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ > 0) return;
        int status = kThrew;
        try {
            status = body();
        } catch (...) {
        }
        ::_exit(status);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (reaped_) return;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    pid_t pid() const { return pid_; }

    // Its exit status; -1 when it did not end in time.
    int exitStatus() {
        int status = 0;
        const bool ended = waitUntil([&] {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            return done == pid_ || (done < 0 && errno != EINTR);
        });
        if (!ended) return -1;
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void killNow() {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }

private:
    pid_t pid_;
    bool reaped_ = false;
};

// True while pid waits in flock: the kernel lists such a waiter in
// /proc/locks with "->" before the lock it asks for.
bool waitsForALock(pid_t pid) {
    std::istringstream locks(readWhole("/proc/locks"));
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, arrow, kind, advisory, access, owner;
        fields >> number >> arrow >> kind >> advisory >> access >> owner;
        if (arrow == "->" && kind == "FLOCK" && owner == std::to_string(pid)) return true;
    }
    return false;
}

// True once pid waits for id's lock: it announced the wait in the log, or it
// sleeps in a blocking flock.
bool waitsForTheId(pid_t pid, const LogCapture& log, const std::string& id) {
    return log.text().find("Waiting for transaction " + id + ": another request holds it") != std::string::npos ||
           waitsForALock(pid);
}

// A fresh open description: its flock conflicts with every other holder,
// this process included.
bool lockIsFree(const std::string& directory) {
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

void appendLine(const std::string& path, const std::string& line) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    const std::string text = line + "\n";
    if (!fd.valid() || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("cannot append to " + path);
    }
}

class TransactionLockTest : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        Logger::instance();
    }

    std::string orderFile() const { return order_.path(); }
    std::string order() const { return readWhole(order_.path()); }

    ScopedPath order_{agent().root() + "/" + uniqueName("order")};
};

// How the request that holds the id ends.
enum class Ending { Put, Thrown, Cleared, ClearedAfterAnswer, Killed };

struct HolderEnding {
    const char* name;
    Ending ending;
    bool keepsDirectory;  // the waiter finds the holder's upload
};

void PrintTo(const HolderEnding& row, std::ostream* out) { *out << row.name; }

class SameIdWaits : public TransactionLockTest, public ::testing::WithParamInterface<HolderEnding> {};

// The waiter is seen blocked in the kernel before the holder is let go, so
// the order in the file cannot come from scheduling. The holder stays alive
// until the waiter has the id: its own ending released the lock, not its exit.
TEST_P(SameIdWaits, UntilTheEarlierRequestHasEnded) {
    const HolderEnding& row = GetParam();
    const std::string id = uniqueName("same");
    const std::string directory = transactionPath(id);
    ScopedPath cleanup(directory);
    Signal holderStarted, letHolderEnd, waiterStarted;
    LogCapture log;

    Child holder([&] {
        try {
            LogContext log;
            Transaction request(id, log);
            appendLine(orderFile(), "holder started");
            writeWhole(directory + "/upload", "u", fs::perms(0600));
            holderStarted.send();
            if (!letHolderEnd.wait()) return static_cast<int>(kNoSignal);
            appendLine(orderFile(), "holder ended");
            switch (row.ending) {
                case Ending::Put:
                    break;
                case Ending::Thrown:
                    throw std::runtime_error("failed request");
                case Ending::Cleared:
                    request.clear();
                    break;
                case Ending::ClearedAfterAnswer:
                    if (!request.clearAfterAnswer()) return static_cast<int>(kWrongResult);
                    break;
                case Ending::Killed:
                    break;
            }
        } catch (const std::runtime_error&) {
        }
        return waiterStarted.wait() ? 0 : static_cast<int>(kStillLocked);
    });
    ASSERT_TRUE(holderStarted.wait()) << "holder did not start";

    Child waiter([&] {
        LogContext log;
        const Transaction request(id, log);
        appendLine(orderFile(), "waiter started");
        waiterStarted.send();
        if (!descriptorNames(request.directory(), directory)) return static_cast<int>(kNotInTheLiveDirectory);
        if (existsIn(request.directory(), "upload") != row.keepsDirectory) return static_cast<int>(kWrongContent);
        return 0;
    });
    ASSERT_TRUE(waitUntil([&] { return waitsForTheId(waiter.pid(), log, id); })) << "the waiter never waited";

    if (row.ending == Ending::Killed) {
        holder.killNow();
    } else {
        letHolderEnd.send();
        EXPECT_EQ(holder.exitStatus(), 0);
    }
    EXPECT_EQ(waiter.exitStatus(), 0);
    EXPECT_EQ(order(), row.ending == Ending::Killed ? "holder started\nwaiter started\n"
                                                     : "holder started\nholder ended\nwaiter started\n");
}

INSTANTIATE_TEST_SUITE_P(
    Transaction, SameIdWaits,
    ::testing::Values(HolderEnding{"PutKeepsTheDirectory", Ending::Put, true},
                      HolderEnding{"ExceptionInTheRequest", Ending::Thrown, true},
                      HolderEnding{"ClearedDirectoryIsMadeAfresh", Ending::Cleared, false},
                      HolderEnding{"ClearedAfterTheAnswer", Ending::ClearedAfterAnswer, false},
                      HolderEnding{"HolderKilled", Ending::Killed, true}),
    [](const ::testing::TestParamInfo<HolderEnding>& info) { return std::string(info.param.name); });

// If one id held back another, the holder would wait for the other's start
// until its bound and fail.
TEST_F(TransactionLockTest, DifferentIdsRunSideBySide) {
    const std::string first = uniqueName("side");
    const std::string second = uniqueName("side");
    ScopedPath cleanFirst(transactionPath(first)), cleanSecond(transactionPath(second));
    Signal firstStarted, secondStarted;

    Child holder([&] {
        LogContext log;
        const Transaction request(first, log);
        firstStarted.send();
        return secondStarted.wait() ? 0 : static_cast<int>(kNoSignal);
    });
    ASSERT_TRUE(firstStarted.wait());
    Child other([&] {
        LogContext log;
        const Transaction request(second, log);
        secondStarted.send();
        return 0;
    });
    EXPECT_EQ(other.exitStatus(), 0);
    EXPECT_EQ(holder.exitStatus(), 0);
}

// The directory under the id's name was swapped for another while the
// waiter waited: a lock on the old one is worth nothing, and the waiter works
// in the directory that the name holds.
TEST_F(TransactionLockTest, WaiterStartsOverWhenTheDirectoryWasReplaced) {
    const std::string id = uniqueName("replaced");
    const std::string directory = transactionPath(id);
    ScopedPath cleanup(directory), swapped(directory + "-swapped");
    Signal holderStarted, letHolderEnd, waiterStarted;
    LogCapture log;

    Child holder([&] {
        LogContext log;
        Transaction request(id, log);
        writeWhole(directory + "/upload", "u", fs::perms(0600));
        holderStarted.send();
        if (!letHolderEnd.wait()) return static_cast<int>(kNoSignal);
        request.end();
        return waiterStarted.wait() ? 0 : static_cast<int>(kStillLocked);
    });
    ASSERT_TRUE(holderStarted.wait());
    Child waiter([&] {
        LogContext log;
        const Transaction request(id, log);
        waiterStarted.send();
        if (!descriptorNames(request.directory(), directory)) return static_cast<int>(kNotInTheLiveDirectory);
        if (!existsIn(request.directory(), "fresh") || existsIn(request.directory(), "upload")) {
            return static_cast<int>(kWrongContent);
        }
        return 0;
    });
    ASSERT_TRUE(waitUntil([&] { return waitsForTheId(waiter.pid(), log, id); }));

    // Swapped in one step, so that the name never goes missing.
    fs::create_directory(swapped.path());
    writeWhole(swapped.path() + "/fresh", "f", fs::perms(0600));
    ASSERT_EQ(::renameat2(AT_FDCWD, swapped.path().c_str(), AT_FDCWD, directory.c_str(), RENAME_EXCHANGE), 0)
        << std::strerror(errno);
    letHolderEnd.send();

    EXPECT_EQ(holder.exitStatus(), 0);
    EXPECT_EQ(waiter.exitStatus(), 0);
    EXPECT_TRUE(fs::exists(swapped.path() + "/upload"));
}

TEST_F(TransactionLockTest, OneProcessStartsTheSameIdAgainWithoutWaitingForItself) {
    const std::string id = uniqueName("again");
    ScopedPath cleanup(transactionPath(id));
    Child server([&] {
        LogContext log;
        {
            const Transaction put(id, log);
            writeWhole(put.path() + "/upload", "u", fs::perms(0600));
        }
        // The put's lock went with its transaction: the next request of the
        // id in the same process does not wait for it.
        Transaction next(id, log, LockWait{-1, -1, 20});
        if (!existsIn(next.directory(), "upload")) return static_cast<int>(kWrongContent);
        next.clear();
        return lockIsFree(transactionPath(id)) || !fs::exists(transactionPath(id)) ? 0 : static_cast<int>(kStillLocked);
    });
    EXPECT_EQ(server.exitStatus(), 0);
}

TEST_F(TransactionLockTest, EndingReleasesTheLockAndKeepsTheIdAndTheDirectory) {
    const std::string id = uniqueName("end");
    const std::string directory = transactionPath(id);
    ScopedPath cleanup(directory);
    LogContext log;
    {
        Transaction transaction(id, log);
        EXPECT_FALSE(lockIsFree(directory));
        transaction.end();
        EXPECT_TRUE(lockIsFree(directory));
        EXPECT_EQ(log.transactionId, id);
        EXPECT_TRUE(fs::is_directory(directory));
        transaction.end();
        EXPECT_TRUE(lockIsFree(directory));
    }
    // Whatever ends it, the object gives its lock back.
    {
        const Transaction transaction(id, log);
        EXPECT_FALSE(lockIsFree(directory));
    }
    EXPECT_TRUE(lockIsFree(directory));
    EXPECT_EQ(log.transactionId, id);
}

// A child that holds id until told to let go; its exit status tells whether
// it held on that long.
class LockHolder {
public:
    explicit LockHolder(const std::string& id)
        : child_([this, id] {
              LogContext log;
              const Transaction request(id, log);
              started_.send();
              return letGo_.wait() ? 0 : static_cast<int>(kNoSignal);
          }) {
        if (!started_.wait()) throw std::runtime_error("the holder did not start");
    }
    void letGo() const { letGo_.send(); }
    int exitStatus() { return child_.exitStatus(); }

private:
    Signal started_, letGo_;
    Child child_;
};

// A pipe whose reading end stands for the agent's stop pipe.
struct StopPipe {
    StopPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
    void stop() const {
        if (::write(write.get(), "x", 1) != 1) throw std::runtime_error("stop write failed");
    }
    FileDescriptor read, write;
};

// Both ends of a client connection; the client end is closed for a hang-up.
struct Connection {
    Connection() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair failed");
        agent.reset(fds[0]);
        client.reset(fds[1]);
    }
    FileDescriptor agent, client;
};

enum class WaitEnding { Timeout, HangUp, Stop, StopThenRelease, Released, HalfClosedThenReleased };

struct BoundedWait {
    const char* name;
    WaitEnding ending;
    const char* refusal;  // after "Transaction <id> "; nullptr when the lock is won
};

void PrintTo(const BoundedWait& row, std::ostream* out) { *out << row.name; }

class WaitForABusyId : public TransactionLockTest, public ::testing::WithParamInterface<BoundedWait> {};

// The waiter runs in the test process; the event that ends its wait comes
// from another thread once the waiter has announced the wait. Body bytes
// that the client sent and nobody read yet never count as a hang-up.
TEST_P(WaitForABusyId, EndsAtItsBoundWithA503AndNeverTakesTheLock) {
    const BoundedWait& row = GetParam();
    const std::string id = uniqueName("bounded");
    const std::string directory = transactionPath(id);
    ScopedPath cleanup(directory);
    LockHolder holder(id);
    Connection connection;
    ASSERT_EQ(::write(connection.client.get(), "body", 4), 4);
    // A client that shut its sending side after a whole request still waits
    // for its answer: shut before the wait, so that every pause sees it.
    if (row.ending == WaitEnding::HalfClosedThenReleased) {
        ASSERT_EQ(::shutdown(connection.client.get(), SHUT_WR), 0);
    }
    StopPipe stopPipe;
    LogCapture log;
    // A stop lets the wait go on for the stop timeout: none here, but for the
    // holder that lets go once the agent is stopping.
    const LockWait wait{connection.agent.get(), stopPipe.read.get(), row.ending == WaitEnding::Timeout ? 1u : 0u,
                        row.ending == WaitEnding::StopThenRelease ? 600u : 0u};

    std::thread trigger([&] {
        if (!waitUntil([&] { return log.text().find("Waiting for transaction " + id) != std::string::npos; })) return;
        switch (row.ending) {
            case WaitEnding::HangUp:
                connection.client.reset();
                break;
            case WaitEnding::Stop:
                stopPipe.stop();
                break;
            case WaitEnding::StopThenRelease:
                stopPipe.stop();
                holder.letGo();
                break;
            case WaitEnding::Released:
            case WaitEnding::HalfClosedThenReleased:
                holder.letGo();
                break;
            case WaitEnding::Timeout:
                break;
        }
    });
    std::string refusal;
    int status = 0;
    LogContext context;
    TransactionLock early;
    try {
        early = waitForTransaction(id, wait, context);
    } catch (const RequestError& error) {
        refusal = error.what();
        status = error.httpStatus();
    }
    trigger.join();

    EXPECT_TRUE(log.has("[][INFO]: Waiting for transaction " + id + ": another request holds it")) << log.text();
    if (row.refusal == nullptr) {
        EXPECT_EQ(refusal, "");
        EXPECT_EQ(holder.exitStatus(), 0);
        EXPECT_TRUE(early.holds(id));
        // The lock won before the header is the one the transaction uses:
        // nobody else could take it in between, so this never waits.
        Transaction transaction(id, context, LockWait(), std::move(early));
        EXPECT_TRUE(descriptorNames(transaction.directory(), directory));
        transaction.clear();
        EXPECT_FALSE(fs::exists(directory));
        return;
    }
    const std::string message = "Transaction " + id + " " + row.refusal;
    EXPECT_EQ(refusal, kPrefix + message);
    EXPECT_EQ(status, 503);
    EXPECT_TRUE(log.has("[][ERROR]: " + message)) << log.text();
    EXPECT_FALSE(lockIsFree(directory));
    EXPECT_EQ(context.transactionId, "");
    holder.letGo();
    EXPECT_EQ(holder.exitStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Transaction, WaitForABusyId,
    ::testing::Values(BoundedWait{"Timeout", WaitEnding::Timeout, "is busy"},
                      BoundedWait{"ClientHangsUp", WaitEnding::HangUp, "was not started: the client closed the connection"},
                      BoundedWait{"AgentStops", WaitEnding::Stop, "was not started: the agent is stopping"},
                      BoundedWait{"HolderLetsGoWithinTheStopTimeout", WaitEnding::StopThenRelease, nullptr},
                      BoundedWait{"HolderLetsGo", WaitEnding::Released, nullptr},
                      BoundedWait{"HalfClosedClientWaitsUntilTheHolderLetsGo", WaitEnding::HalfClosedThenReleased,
                                  nullptr}),
    [](const ::testing::TestParamInfo<BoundedWait>& info) { return std::string(info.param.name); });

// Another attempt, or a utility that locks tmp, holds the turn on the short
// guard lock for as long as it likes. A request that waits for its turn
// still ends at its client's hang-up and at the stop, also without a lock
// timeout. The waiter runs in a child, so that a wait that never ends fails
// at the bound instead of hanging the suite.
enum class TurnEnding { HangUp, Stop };

struct TurnWait {
    const char* name;
    TurnEnding ending;
    const char* refusal;  // after "Transaction <id> "
};

void PrintTo(const TurnWait& row, std::ostream* out) { *out << row.name; }

class WaitForTheTurn : public TransactionLockTest, public ::testing::WithParamInterface<TurnWait> {};

TEST_P(WaitForTheTurn, EndsAtTheHangUpOrTheStopWithoutALockTimeout) {
    const TurnWait& row = GetParam();
    const std::string id = uniqueName("turn");
    ScopedPath cleanup(transactionPath(id));
    FileDescriptor turn(::open(agent().tmp().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(turn.valid());
    ASSERT_EQ(::flock(turn.get(), LOCK_EX), 0);
    Connection connection;
    StopPipe stopPipe;
    // Both events are there before the wait begins and stay: the waiter meets
    // them at its first pause, whenever that comes.
    if (row.ending == TurnEnding::HangUp) {
        connection.client.reset();
    } else {
        stopPipe.stop();
    }
    const std::string expected = kPrefix + ("Transaction " + id + " ") + row.refusal;

    Child waiter([&] {
        LogContext context;
        try {
            waitForTransaction(id, LockWait{connection.agent.get(), stopPipe.read.get(), 0, 0}, context);
        } catch (const RequestError& error) {
            return error.what() == expected && error.httpStatus() == 503 ? 0 : static_cast<int>(kWrongResult);
        }
        return static_cast<int>(kWrongResult);
    });
    EXPECT_EQ(waiter.exitStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Transaction, WaitForTheTurn,
    ::testing::Values(TurnWait{"ClientHangsUp", TurnEnding::HangUp, "was not started: the client closed the connection"},
                      TurnWait{"AgentStops", TurnEnding::Stop, "was not started: the agent is stopping"}),
    [](const ::testing::TestParamInfo<TurnWait>& info) { return std::string(info.param.name); });

// Through the handler: the refusal comes before the header, so that the
// loop can answer it with its status; nothing of the request ran.
TEST_F(TransactionLockTest, BusyIdIsRefusedBeforeTheHeader) {
    const std::string id = uniqueName("busy");
    ScopedPath cleanup(transactionPath(id));
    LockHolder holder(id);
    HandlerSettings settings;
    settings.lockTimeout = 1;
    LogCapture log;
    const Served served = serve("transactionId=" + id + "&action=test", "", settings);

    EXPECT_EQ(served.response, std::string(kPrefix) + "Transaction " + id + " is busy");
    EXPECT_EQ(served.status, 503);
    EXPECT_FALSE(log.has("[][DEBUG]: Transaction " + id + " started")) << log.text();
    holder.letGo();
    EXPECT_EQ(holder.exitStatus(), 0);
}

// The agent serves as the service account, for which the modes a utility
// leaves and files of other owners count; root would pass every check. The
// test's agent tree is opened to it for the test: the root traversable, tmp
// and the log its own.
class ServiceAccountAccess {
public:
    ServiceAccountAccess() : account_(kvatest::ensureServiceAccount()) {
        const AgentRoot& agent = AgentRoot::get();
        // The log file must exist to be handed over.
        logDebug("Opening the agent tree to the service account");
        fs::permissions(agent.root(), fs::perms(0711));
        own(agent.tmp(), account_.uid, account_.gid);
        own(agent.root() + "/logs", account_.uid, account_.gid);
        own(agent.logFile(), account_.uid, account_.gid);
    }
    ServiceAccountAccess(const ServiceAccountAccess&) = delete;
    ServiceAccountAccess& operator=(const ServiceAccountAccess&) = delete;
    ~ServiceAccountAccess() {
        const AgentRoot& agent = AgentRoot::get();
        own(agent.logFile(), 0, 0);
        own(agent.root() + "/logs", 0, 0);
        own(agent.tmp(), 0, 0);
        std::error_code ignored;
        fs::permissions(agent.root(), fs::perms(0700), ignored);
    }

    const kvatest::ServiceAccount& account() const { return account_; }

    // In a child: from here on it is the service account.
    bool become() const {
        return ::setgroups(0, nullptr) == 0 && ::setresgid(account_.gid, account_.gid, account_.gid) == 0 &&
               ::setresuid(account_.uid, account_.uid, account_.uid) == 0;
    }

private:
    static void own(const std::string& path, uid_t uid, gid_t gid) {
        if (::chown(path.c_str(), uid, gid) != 0) throw std::runtime_error("chown failed for " + path);
    }

    kvatest::ServiceAccount account_;
};

// A utility may close its transaction's directory (mode 000) while the
// request runs. A request of the same id that waits must leave that mode
// alone: it waits without opening the directory, and only once the holder
// has let go does it open it, given back to its owner, and set 0700.
TEST_F(TransactionLockTest, WaiterLeavesTheHoldersClosedDirectoryAlone) {
    ServiceAccountAccess access;
    const std::string id = uniqueName("closed-held");
    const std::string directory = transactionPath(id);
    ScopedPath cleanup(directory);
    Signal holderClosed, checkMode, waiterStarted;
    LogCapture log;

    Child holder([&] {
        if (!access.become()) return static_cast<int>(kNoServiceAccount);
        LogContext context;
        Transaction request(id, context);
        if (::chmod(directory.c_str(), 0) != 0) return static_cast<int>(kWrongResult);
        holderClosed.send();
        if (!checkMode.wait()) return static_cast<int>(kNoSignal);
        struct stat status;
        if (::stat(directory.c_str(), &status) != 0 || (status.st_mode & 07777) != 0) {
            return static_cast<int>(kWrongContent);
        }
        request.end();
        return waiterStarted.wait() ? 0 : static_cast<int>(kStillLocked);
    });
    ASSERT_TRUE(holderClosed.wait());
    Child waiter([&] {
        if (!access.become()) return static_cast<int>(kNoServiceAccount);
        LogContext context;
        const Transaction request(id, context);
        waiterStarted.send();
        if (!descriptorNames(request.directory(), directory)) return static_cast<int>(kNotInTheLiveDirectory);
        return fs::status(directory).permissions() == fs::perms(0700) ? 0 : static_cast<int>(kWrongContent);
    });
    ASSERT_TRUE(waitUntil([&] { return waitsForTheId(waiter.pid(), log, id); })) << "the waiter never waited";
    checkMode.send();

    EXPECT_EQ(holder.exitStatus(), 0);
    EXPECT_EQ(waiter.exitStatus(), 0);
}

struct GoneHolder {
    const char* name;
    bool killed;  // else it ended its transaction and keeps running
};

void PrintTo(const GoneHolder& row, std::ostream* out) { *out << row.name; }

class ClosedDirectoryOfAGoneHolder : public TransactionLockTest, public ::testing::WithParamInterface<GoneHolder> {};

// Nobody holds the lock of a closed directory any more: the next request of
// the id opens it again instead of waiting for good.
TEST_P(ClosedDirectoryOfAGoneHolder, IsOpenedAgainForTheNextRequest) {
    const GoneHolder& row = GetParam();
    ServiceAccountAccess access;
    const std::string id = uniqueName("closed-gone");
    const std::string directory = transactionPath(id);
    ScopedPath cleanup(directory);
    Signal holderDone, holderMayExit;

    Child holder([&] {
        if (!access.become()) return static_cast<int>(kNoServiceAccount);
        LogContext context;
        Transaction request(id, context);
        writeWhole(directory + "/upload", "u", fs::perms(0600));
        if (::chmod(directory.c_str(), 0) != 0) return static_cast<int>(kWrongResult);
        if (!row.killed) request.end();
        holderDone.send();
        return holderMayExit.wait() ? 0 : static_cast<int>(kNoSignal);
    });
    ASSERT_TRUE(holderDone.wait());
    if (row.killed) {
        holder.killNow();
        EXPECT_EQ(fs::status(directory).permissions(), fs::perms(0000));
    } else {
        EXPECT_EQ(fs::status(directory).permissions(), fs::perms(0700));
    }

    Child next([&] {
        if (!access.become()) return static_cast<int>(kNoServiceAccount);
        LogContext context;
        // Bounded, so that a wait for good fails instead of hanging.
        const Transaction request(id, context, LockWait{-1, -1, 20});
        if (!descriptorNames(request.directory(), directory)) return static_cast<int>(kNotInTheLiveDirectory);
        if (!existsIn(request.directory(), "upload")) return static_cast<int>(kWrongContent);
        return fs::status(directory).permissions() == fs::perms(0700) ? 0 : static_cast<int>(kWrongContent);
    });
    EXPECT_EQ(next.exitStatus(), 0);
    if (!row.killed) {
        holderMayExit.send();
        EXPECT_EQ(holder.exitStatus(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Transaction, ClosedDirectoryOfAGoneHolder,
                         ::testing::Values(GoneHolder{"HolderKilled", true}, GoneHolder{"HolderEndedItsRequest", false}),
                         [](const ::testing::TestParamInfo<GoneHolder>& info) { return std::string(info.param.name); });

// A link under the id's name to a directory nobody may open is refused as
// any directory that cannot be entered, at once: it is neither waited for
// nor opened up, and its target keeps its mode.
TEST_F(TransactionLockTest, LinkToAClosedDirectoryIsRefusedAtOnce) {
    ServiceAccountAccess access;
    const std::string id = uniqueName("closed-link");
    const std::string directory = transactionPath(id);
    ScopedPath cleanup(directory), target(agent().root() + "/" + uniqueName("closed-target"));
    fs::create_directory(target.path());
    fs::permissions(target.path(), fs::perms(0000));
    fs::create_directory_symlink(target.path(), directory);
    ASSERT_EQ(::lchown(directory.c_str(), access.account().uid, access.account().gid), 0);
    LogCapture log;

    Child server([&] {
        if (!access.become()) return static_cast<int>(kNoServiceAccount);
        try {
            LogContext context;
            const Transaction request(id, context, LockWait{-1, -1, 20});
        } catch (const RequestError& error) {
            return std::string(error.what()) == kPrefix + ("Unable to change current dir to " + directory)
                       ? 0
                       : static_cast<int>(kWrongResult);
        }
        return static_cast<int>(kWrongResult);
    });
    EXPECT_EQ(server.exitStatus(), 0);
    EXPECT_EQ(fs::status(target.path()).permissions(), fs::perms(0000));
    EXPECT_EQ(log.text().find("Waiting for transaction"), std::string::npos) << log.text();
}

// Clearing after the answer, at the transaction's level: what a utility left closed is
// cleared, also after the answer.
TEST_F(TransactionLockTest, ClearingAfterTheAnswerRemovesDirectoriesAUtilityClosed) {
    ServiceAccountAccess access;
    const std::string id = uniqueName("closed");
    const std::string directory = transactionPath(id);
    ScopedPath cleanup(directory);
    LogCapture log;
    Child server([&] {
        if (!access.become()) return static_cast<int>(kNoServiceAccount);
        LogContext context;
        Transaction request(id, context);
        for (const char* sub : {"a", "a/b", "a/b/c", "a/empty"}) fs::create_directory(directory + "/" + sub);
        writeWhole(directory + "/a/b/c/file", "x", fs::perms(0600));
        writeWhole(directory + "/a/b/file", "x", fs::perms(0600));
        fs::permissions(directory + "/a/b/c", fs::perms(0444));
        fs::permissions(directory + "/a/b", fs::perms(0000));
        fs::permissions(directory + "/a/empty", fs::perms(0000));
        fs::permissions(directory + "/a", fs::perms(0555));
        fs::permissions(directory, fs::perms(0555));
        if (!request.clearAfterAnswer()) return static_cast<int>(kWrongResult);
        if (!context.transactionId.empty()) return static_cast<int>(kWrongResult);
        return 0;
    });
    EXPECT_EQ(server.exitStatus(), 0);
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_EQ(log.text().find("[ERROR]"), std::string::npos) << log.text();
}

struct FailedClear {
    const char* name;
    bool afterAnswer;
};

void PrintTo(const FailedClear& row, std::ostream* out) { *out << row.name; }

class ClearingThatFails : public TransactionLockTest, public ::testing::WithParamInterface<FailedClear> {};

// A file of another owner in a directory the agent may not write keeps the
// transaction. Clearing after the answer reports it only in the log, once;
// plain clearing throws. Either way the lock is free at once.
TEST_P(ClearingThatFails, IsLoggedOnceAndReleasesTheLock) {
    const FailedClear& row = GetParam();
    ServiceAccountAccess access;
    const std::string id = uniqueName("foreign");
    const std::string directory = transactionPath(id);
    ScopedPath cleanup(directory);
    fs::create_directory(directory);
    ASSERT_EQ(::chown(directory.c_str(), access.account().uid, access.account().gid), 0);
    fs::create_directory(directory + "/foreign");
    writeWhole(directory + "/foreign/root-file", "r", fs::perms(0644));
    fs::permissions(directory + "/foreign", fs::perms(0555));
    LogCapture log;

    Child server([&] {
        if (!access.become()) return static_cast<int>(kNoServiceAccount);
        LogContext context;
        Transaction request(id, context);
        if (row.afterAnswer) {
            if (request.clearAfterAnswer() || !context.transactionId.empty()) return static_cast<int>(kWrongResult);
        } else {
            try {
                request.clear();
                return static_cast<int>(kWrongResult);
            } catch (const RequestError&) {
            }
            if (context.transactionId != id) return static_cast<int>(kWrongResult);
        }
        return lockIsFree(directory) ? 0 : static_cast<int>(kStillLocked);
    });

    EXPECT_EQ(server.exitStatus(), 0);
    EXPECT_EQ(readWhole(directory + "/foreign/root-file"), "r");
    std::vector<std::string> errors;
    for (const std::string& entry : log.entries()) {
        if (entry.find("[ERROR]: ") != std::string::npos) errors.push_back(entry);
    }
    const std::vector<std::string> expected = {"[" + id + "][ERROR]: Unable to remove file root-file: " +
                                               std::strerror(EACCES) + "\\x0a"};
    EXPECT_EQ(errors, expected) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Transaction, ClearingThatFails,
                         ::testing::Values(FailedClear{"AfterTheAnswer", true}, FailedClear{"Plain", false}),
                         [](const ::testing::TestParamInfo<FailedClear>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace protocol_test
