/*
 * Carries reload messages between two agents over an abstract Unix SOCK_SEQPACKET socket. The old
 * agent makes its listener with listenForSuccessor and takes a root peer with acceptSuccessor. The
 * new agent reaches it with connectToAgent, which checks the peer's pid. Both sides name the
 * socket with addressOf from the same device, inode and pid. Each message is one record made of a
 * fixed Header, an optional text and at most one SCM_RIGHTS descriptor. sendReload writes that
 * record, receiveReload reads and validates it, and awaitReload waits on poll before receiving.
 */
#include "service/reload_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "runtime/errors.h"

namespace {

constexpr std::uint32_t kMagic = 0x6b767231;  // "kvr1"

// Sent as raw bytes, so both ends share this layout; textSize and hasDescriptor let the receiver
// check that it got exactly what was sent.
struct Header {
    std::uint32_t magic = kMagic;
    std::uint32_t kind = 0;
    std::uint64_t numbers[4] = {};
    std::uint32_t textSize = 0;
    std::uint32_t hasDescriptor = 0;
};

// Abstract: nothing in the file system to plant, remove or leave behind.
// The socket file's identity keeps agents of different sockets (and of
// different pid namespaces, which share the address space) apart.
socklen_t addressOf(dev_t device, ino_t inode, pid_t pid, sockaddr_un& address) {
    // The zeroing leaves sun_path[0] at zero, which marks the address as abstract, so the name is
    // written after it.
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    const std::string name = "kva-agent-reload:" + std::to_string(device) + ":" + std::to_string(inode) + ":" +
                             std::to_string(pid);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // The length counts only the name's bytes, because an abstract name is not NUL-terminated and
    // every byte within the length belongs to it; both ends must compute the same length to meet.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// SO_PEERCRED gives the pid, uid and gid the peer had when the connection was made.
bool peerCredentials(int socket, ucred& credentials) {
    socklen_t size = sizeof credentials;
    return getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0;
}

}  // namespace

FileDescriptor listenForSuccessor(dev_t socketDevice, ino_t socketInode, pid_t pid) {
    // Non-blocking, so acceptSuccessor returns at once when nobody waits.
    FileDescriptor control(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!control.valid()) throw tarvo::SystemError("Unable to make the reload socket", errno);
    sockaddr_un address{};
    const socklen_t length = addressOf(socketDevice, socketInode, pid, address);
    // A second listener with the same device, inode and pid fails here at bind; the backlog is 4.
    if (::bind(control.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(control.get(), 4) != 0) {
        throw tarvo::SystemError("Unable to listen for a reload", errno);
    }
    return control;
}

FileDescriptor connectToAgent(dev_t socketDevice, ino_t socketInode, pid_t pid) {
    // Blocking, unlike the listener, so connect and the first answer can be waited on.
    FileDescriptor link(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!link.valid()) throw tarvo::SystemError("Unable to make the reload socket", errno);
    sockaddr_un address{};
    const socklen_t length = addressOf(socketDevice, socketInode, pid, address);
    if (retryOnEintr([&] { return ::connect(link.get(), reinterpret_cast<sockaddr*>(&address), length); }) != 0) {
        throw tarvo::SystemError("no agent " + std::to_string(pid) + " serves on that socket", errno);
    }
    ucred peer{};
    if (!peerCredentials(link.get(), peer)) throw tarvo::SystemError("Unable to learn who listens for the reload", errno);
    // The name alone proves nothing about who holds it, so the peer's pid must be the one asked
    // for; otherwise EPERM is raised.
    if (peer.pid != pid) {
        throw tarvo::SystemError("process " + std::to_string(peer.pid) + " listens in the place of agent " +
                                     std::to_string(pid),
                                 EPERM);
    }
    return link;
}

FileDescriptor acceptSuccessor(int controlSocket) {
    // On the non-blocking listener, accept4 fails with EAGAIN when nobody waits, which yields the
    // invalid descriptor.
    FileDescriptor link(retryOnEintr([&] { return ::accept4(controlSocket, nullptr, nullptr, SOCK_CLOEXEC); }));
    if (!link.valid()) return link;
    ucred peer{};
    // Only root starts an agent: anyone else could take the socket and the
    // connections with it.
    if (!peerCredentials(link.get(), peer) || peer.uid != 0) link.reset();
    return link;
}

bool sendReload(int link, ReloadMessage::Kind kind, const std::array<std::uint64_t, 4>& numbers,
                const std::string& text, int descriptor) {
    // Refused before sending, so the receiver's buffer of kReloadTextMax always holds a legal
    // text.
    if (text.size() > kReloadTextMax) {
        errno = EMSGSIZE;
        return false;
    }
    Header header;
    header.kind = static_cast<std::uint32_t>(kind);
    for (std::size_t index = 0; index < numbers.size(); ++index) header.numbers[index] = numbers[index];
    header.textSize = static_cast<std::uint32_t>(text.size());
    header.hasDescriptor = descriptor >= 0 ? 1 : 0;
    iovec parts[2] = {{&header, sizeof header}, {const_cast<char*>(text.data()), text.size()}};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = parts;
    // An empty text sends the header alone, as a single iovec.
    message.msg_iovlen = text.empty() ? 1 : 2;
    // Control data is attached only with a descriptor; otherwise msg_control stays null.
    if (descriptor >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &descriptor, sizeof descriptor);
    }
    // For example, a 5-byte text gives sizeof header + 5; anything less counts as failure.
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of SIGPIPE.
    const ssize_t total = static_cast<ssize_t>(sizeof header + text.size());
    return retryOnEintr([&] { return ::sendmsg(link, &message, MSG_NOSIGNAL); }) == total;
}

ReloadMessage receiveReload(int link) {
    Header header;
    // A record longer than header plus kReloadTextMax is cut and flagged MSG_TRUNC, which the
    // check below refuses.
    std::vector<char> text(kReloadTextMax);
    iovec parts[2] = {{&header, sizeof header}, {text.data(), text.size()}};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ReloadMessage received;
    // MSG_DONTWAIT makes even a blocking link return at once; MSG_CMSG_CLOEXEC marks received
    // descriptors close-on-exec.
    const ssize_t count = retryOnEintr([&] { return ::recvmsg(link, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT); });
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return received;
    if (count < 0 && errno != ECONNRESET) throw tarvo::SystemError("Unable to receive from the reload link", errno);
    // A zero-byte read on SOCK_SEQPACKET means the peer closed; ECONNRESET is treated the same
    // way.
    if (count <= 0) {
        received.kind = ReloadMessage::Kind::Closed;
        return received;
    }
    // Descriptors are taken into received before the check; if several arrive, the last one is
    // kept.
    for (cmsghdr* rights = CMSG_FIRSTHDR(&message); rights != nullptr; rights = CMSG_NXTHDR(&message, rights)) {
        if (rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS) continue;
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(rights), sizeof fd);
        received.descriptor.reset(fd);
    }
    // For example, a textSize of 10 with only header plus 8 bytes is refused. Nothing and Closed
    // are outside TakeOver..Predecessor, so they never come over the wire.
    const bool whole = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 &&
                       static_cast<std::size_t>(count) >= sizeof header && header.magic == kMagic &&
                       static_cast<std::size_t>(count) == sizeof header + header.textSize &&
                       received.descriptor.valid() == (header.hasDescriptor != 0) &&
                       header.kind >= static_cast<std::uint32_t>(ReloadMessage::Kind::TakeOver) &&
                       header.kind <= static_cast<std::uint32_t>(ReloadMessage::Kind::Predecessor);
    if (!whole) throw tarvo::SystemError("A message of the reload link is not whole", EPROTO);
    received.kind = static_cast<ReloadMessage::Kind>(header.kind);
    for (std::size_t index = 0; index < received.numbers.size(); ++index) received.numbers[index] = header.numbers[index];
    // The check ensures textSize equals count minus the header, so it stays within the buffer.
    received.text.assign(text.data(), header.textSize);
    return received;
}

ReloadMessage awaitReload(int link, int ms) {
    pollfd waiting = {link, POLLIN, 0};
    // poll also wakes on a hang-up, and receiveReload then reports Closed.
    const int ready = retryOnEintr([&] { return ::poll(&waiting, 1, ms); });
    if (ready < 0) throw tarvo::SystemError("Unable to wait on the reload link", errno);
    if (ready == 0) return ReloadMessage();
    return receiveReload(link);
}
