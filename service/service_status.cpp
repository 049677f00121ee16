/*
 * Keeps a per-process status board in shared memory and relays its summary to the service manager
 * over a datagram socket. Each board slot holds a served count, a last sign-of-life time and the
 * current transaction id. A slot's owner writes it and any process may read every slot.
 * makeStatusBoard must run before the fork, and each serving process then switches to its own slot
 * with takeStatusSlot. Status text is built from all slots and sent only when it differs from the
 * last text sent.
 */
#include "service/service_status.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "runtime/errors.h"
#include "service/shared_board.h"
#include "runtime/fd.h"

namespace {

// Ids beyond this are cut: the line is for a person's glance.
constexpr std::size_t kShownIdLength = 40;

struct Slot {
    std::atomic<unsigned long long> served{0};
    std::atomic<long long> lifeSignMs{0};
    // Odd while the id below is being written.
    std::atomic<unsigned> version{0};
    // One extra cell holds the terminating NUL, so an id cut to 40 characters still ends.
    std::atomic<char> transaction[kShownIdLength + 1] = {};
};

SharedBoard<Slot> board("the status board");
Slot* ownSlot = nullptr;
FileDescriptor notifier;
std::string lastPublished;
// Said in every status line for as long as the agent runs.
std::string standingWarning;
// What agents replaced by a reload still finish.
std::string previousAgent;

// The id is a client's text: only plain characters go into a line that the
// service manager splits at line feeds.
char shownCharacter(char c) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    return plain ? c : '?';
}

// The version is odd for the whole write, so a reader seeing the same even version before and
// after knows the text is whole. A 50-character id stores characters 0 to 39 and a NUL at index
// 40.
void writeTransaction(Slot& slot, const std::string& id) {
    slot.version.fetch_add(1, std::memory_order_acq_rel);
    const std::size_t length = id.size() < kShownIdLength ? id.size() : kShownIdLength;
    for (std::size_t i = 0; i < length; ++i) slot.transaction[i].store(shownCharacter(id[i]), std::memory_order_relaxed);
    slot.transaction[length].store('\0', std::memory_order_relaxed);
    slot.version.fetch_add(1, std::memory_order_acq_rel);
}

// A slot being written while it is read shows as "?" rather than torn.
std::string readTransaction(const Slot& slot) {
    // An odd version, or a version that changed during the copy, causes a retry; after 8 failed
    // tries the id shows as "?".
    for (int attempt = 0; attempt < 8; ++attempt) {
        const unsigned before = slot.version.load(std::memory_order_acquire);
        if (before % 2 != 0) continue;
        std::string id;
        // The bound includes index 40, so the terminating NUL cell is read too.
        for (std::size_t i = 0; i <= kShownIdLength; ++i) {
            const char c = slot.transaction[i].load(std::memory_order_relaxed);
            if (c == '\0') break;
            id += c;
        }
        // Orders the character loads before the version re-check; without it the check could pass
        // on characters read after a new write began.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.version.load(std::memory_order_relaxed) == before) return id;
    }
    return "?";
}

// Exceptions from building or sending the text are swallowed here, because showTransaction is
// noexcept. Before any slot is taken, nothing happens.
void onTransaction(const std::string& id) noexcept {
    if (ownSlot == nullptr) return;
    writeTransaction(*ownSlot, id);
    try {
        publishStatus();
    } catch (...) {
    }
}

long long monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // For tv_sec 5 and tv_nsec 250000000, the result is 5250.
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool notifyAddressOf(const char* text, sockaddr_un& address, socklen_t& length) {
    const std::size_t size = std::strlen(text);
    // A size below sizeof sun_path leaves at least one zeroed byte after a filesystem path, which
    // ends it.
    if (size < 2 || size >= sizeof address.sun_path || (text[0] != '/' && text[0] != '@')) return false;
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text, size);
    // An abstract address: a leading NUL, and its length counts exactly.
    if (text[0] == '@') address.sun_path[0] = '\0';
    // The trailing NUL is not counted, and "@abc" gives the offset plus 4.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
    return true;
}

}  // namespace

void openServiceNotifier() {
    const char* text = std::getenv("NOTIFY_SOCKET");
    if (text == nullptr) return;
    sockaddr_un address{};
    socklen_t length = 0;
    const bool usable = notifyAddressOf(text, address, length);
    // The variable is removed even when it is unusable, so no child process inherits it.
    unsetenv("NOTIFY_SOCKET");
    if (!usable) return;
    FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return;
    if (retryOnEintr([&] { return ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), length); }) != 0) {
        return;
    }
    notifier = std::move(socket);
}

int serviceNotifierFd() { return notifier.get(); }

void closeServiceNotifier() { notifier.reset(); }

void notifyService(const std::string& assignments) {
    if (!notifier.valid()) return;
    (void)retryOnEintr(
        [&] { return ::send(notifier.get(), assignments.data(), assignments.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
}

void makeStatusBoard(unsigned processes) {
    // A count of 0 still yields one slot. Until a slot is taken, this process writes slot 0.
    board.make(processes == 0 ? 1 : processes);
    ownSlot = board.slot(0);
}

void takeStatusSlot(unsigned index) {
    ownSlot = board.slot(index);
    // The count goes on from the process this one replaces.
    if (ownSlot != nullptr) writeTransaction(*ownSlot, "");
}

void noteRequestServed() {
    if (ownSlot == nullptr) return;
    ownSlot->served.fetch_add(1, std::memory_order_relaxed);
    publishStatus();
}

void showSignOfLife() noexcept {
    if (ownSlot != nullptr) ownSlot->lifeSignMs.store(monotonicMs(), std::memory_order_relaxed);
}

void markSignOfLife(unsigned index) {
    if (Slot* slot = board.slot(index)) slot->lifeSignMs.store(monotonicMs(), std::memory_order_relaxed);
}

long long msSinceSignOfLife(unsigned index) {
    const Slot* slot = board.slot(index);
    // An index with no slot reads as 0 ms of silence, so it never counts as stalled.
    if (slot == nullptr) return 0;
    return monotonicMs() - slot->lifeSignMs.load(std::memory_order_relaxed);
}

std::string statusText() {
    unsigned long long served = 0;
    std::string inFlight;
    for (unsigned index = 0; index < board.count(); ++index) {
        const Slot* slot = board.slot(index);
        served += slot->served.load(std::memory_order_relaxed);
        const std::string id = readTransaction(*slot);
        // Idle slots, whose id is empty, add nothing to the in-flight list.
        if (id.empty()) continue;
        inFlight += (inFlight.empty() ? "" : ", ") + id;
    }
    return "Serving processes: " + std::to_string(board.count()) + ", requests served: " + std::to_string(served) +
           ", in flight: " + (inFlight.empty() ? "none" : inFlight) + previousAgent +
           (standingWarning.empty() ? std::string() : "; WARNING: " + standingWarning);
}

void setStatusWarning(const std::string& warning) { standingWarning = warning; }

void setPreviousAgentStatus(unsigned processes, unsigned requests) {
    previousAgent = processes == 0 ? std::string()
                                   : "; previous agent: " + std::to_string(processes) + " processes finishing " +
                                         std::to_string(requests) + " requests";
}

void publishStatus() {
    if (!notifier.valid()) return;
    const std::string text = statusText();
    // Unchanged text is not sent again.
    if (text == lastPublished) return;
    lastPublished = text;
    notifyService("STATUS=" + text);
}

void republishStatus() {
    // Forgetting the last text makes publishStatus send even if nothing changed.
    lastPublished.clear();
    publishStatus();
}

void showTransaction(const std::string& id) noexcept { onTransaction(id); }
