/*
 * Passes FastCGI requests, and the client sockets they arrived on, between processes over a
 * SOCK_SEQPACKET socket pair, one message per sendmsg. Each message is a fixed Header followed by
 * the variables and already-buffered bytes. Payloads up to 32 KiB travel inline; larger ones go in
 * a sealed memory file passed as a descriptor, alongside the optional socket. sendRequest and
 * sendDone fill a Header for sendMessage. receiveMessage owns every descriptor it gets, checks the
 * header against what actually arrived, and rebuilds a request or a done message.
 */
#include "service/channel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/errors.h"

namespace {

// Comfortably inside a socket's send buffer: a message never waits for room.
constexpr std::size_t kInlineBytes = 32 * 1024;
// The variables and what was read beyond them can never be larger than this.
constexpr std::size_t kMostBytes = FastCgiConnection::kMaxVariablesSize + 4 * fastcgi::kMaxRecord;
// Only these two values are accepted by receiveMessage; any other magic makes it throw with
// EPROTO.
constexpr std::uint32_t kRequestMagic = 0x6b766131;  // "kva1"
constexpr std::uint32_t kDoneMagic = 0x6b766132;

// Sent and received as raw bytes, so both processes must share this layout. hasSocket and
// inMemoryFile say which descriptors ride along with the message.
struct Header {
    std::uint32_t magic = 0;
    std::uint32_t requestId = 0;
    std::uint32_t variablesSize = 0;
    std::uint32_t bufferedSize = 0;
    std::uint8_t keep = 0;
    std::uint8_t givenBack = 0;
    std::uint8_t inMemoryFile = 0;
    std::uint8_t hasSocket = 0;
};

// Large bytes go into a memory file that the receiver reads once; sealed,
// so that what it reads is what was written.
FileDescriptor memoryFileOf(const std::string& bytes) {
    FileDescriptor file(memfd_create("kva-channel", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file.valid()) return file;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        // A write of zero bytes is treated as failure rather than retried, so the loop cannot spin
        // forever.
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return FileDescriptor();
        written += static_cast<std::size_t>(count);
    }
    // Sealed only after the whole payload is written. F_SEAL_SEAL stops anyone adding or removing
    // seals later, and a failure here makes sendMessage return false.
    if (fcntl(file.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
        return FileDescriptor();
    }
    return file;
}

bool sendMessage(int channel, const Header& header, const std::string& payload, int socket) {
    Header sent = header;
    FileDescriptor memoryFile;
    iovec parts[2] = {{&sent, sizeof sent}, {nullptr, 0}};
    // Example: a 40000-byte payload exceeds 32768, so only the header goes inline and inMemoryFile
    // is set to 1.
    if (payload.size() > kInlineBytes) {
        memoryFile = memoryFileOf(payload);
        if (!memoryFile.valid()) return false;
        sent.inMemoryFile = 1;
    } else if (!payload.empty()) {
        parts[1] = {const_cast<char*>(payload.data()), payload.size()};
    }
    int descriptors[2];
    std::size_t count = 0;
    // The socket always comes first and the memory file last; receiveMessage relies on front() and
    // back() to tell them apart.
    if (socket >= 0) descriptors[count++] = socket;
    if (memoryFile.valid()) descriptors[count++] = memoryFile.get();
    sent.hasSocket = socket >= 0 ? 1 : 0;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof descriptors)] = {};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = parts[1].iov_len > 0 ? 2 : 1;
    if (count > 0) {
        message.msg_control = control;
        // Sized for the descriptors actually attached, one or two, not for the whole array.
        message.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(rights), descriptors, count * sizeof(int));
    }
    // Succeeds only if the header and any inline payload all went. A memory-file payload is not
    // counted here because it travels as a descriptor.
    const ssize_t total = static_cast<ssize_t>(sizeof sent + parts[1].iov_len);
    return retryOnEintr([&] { return ::sendmsg(channel, &message, MSG_NOSIGNAL); }) == total;
}

std::string readMemoryFile(int file, std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        // pread at offset done ignores the file position. A file shorter than the header claims
        // throws with EIO instead of looping.
        const ssize_t count = ::pread(file, bytes.data() + done, size - done, static_cast<off_t>(done));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw tarvo::SystemError("Unable to read a request passed between processes", errno);
        if (count == 0) throw tarvo::SystemError("A request passed between processes is cut short", EIO);
        done += static_cast<std::size_t>(count);
    }
    return bytes;
}

}  // namespace

ChannelEnds makeChannel() {
    int ends[2];
    // SOCK_SEQPACKET keeps message boundaries, so each recvmsg returns exactly one message, or
    // fewer bytes with MSG_TRUNC set.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        throw tarvo::SystemError("Unable to make a channel to a serving process", errno);
    }
    ChannelEnds channel{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
    // Only the intake end is nonblocking, so a receive on it returns at once when nothing is
    // queued.
    const int flags = fcntl(channel.intake.get(), F_GETFL);
    if (flags < 0 || fcntl(channel.intake.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        throw tarvo::SystemError("Unable to make a channel to a serving process", errno);
    }
    return channel;
}

bool sendRequest(int channel, int socket, const PassedRequest& request) {
    Header header;
    header.magic = kRequestMagic;
    header.requestId = request.requestId;
    header.keep = request.keep ? 1 : 0;
    // Both sizes fit in 32 bits; the receiver rejects any sum above kMostBytes.
    header.variablesSize = static_cast<std::uint32_t>(request.variables.size());
    header.bufferedSize = static_cast<std::uint32_t>(request.buffered.size());
    return sendMessage(channel, header, request.variables + request.buffered, socket);
}

bool sendDone(int channel, GivenBack what, int socket, const std::string& buffered) {
    Header header;
    header.magic = kDoneMagic;
    header.givenBack = static_cast<std::uint8_t>(what);
    header.bufferedSize = static_cast<std::uint32_t>(buffered.size());
    // The socket goes back only when something is given back; for GivenBack::Nothing no descriptor
    // is attached.
    return sendMessage(channel, header, buffered, what == GivenBack::Nothing ? -1 : socket);
}

ChannelMessage receiveMessage(int channel) {
    Header header;
    // An inline payload larger than this buffer sets MSG_TRUNC and is rejected below.
    std::vector<char> inline_(kInlineBytes);
    iovec parts[2] = {{&header, sizeof header}, {inline_.data(), inline_.size()}};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ChannelMessage received;
    const ssize_t count = retryOnEintr([&] { return ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC); });
    // Nothing queued on a nonblocking end gives back a default-constructed message.
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return received;
    if (count < 0 && errno != ECONNRESET) {
        throw tarvo::SystemError("Unable to receive from the channel between the processes", errno);
    }
    // A count of zero (the peer has closed) and ECONNRESET both read as a closed channel.
    if (count <= 0) {
        received.kind = ChannelMessage::Kind::Closed;
        return received;
    }
    // Whatever came is owned before anything is judged, so that nothing
    // leaks on the way out.
    std::vector<FileDescriptor> descriptors;
    for (cmsghdr* rights = CMSG_FIRSTHDR(&message); rights != nullptr; rights = CMSG_NXTHDR(&message, rights)) {
        if (rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t fds = (rights->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t index = 0; index < fds; ++index) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(rights) + index * sizeof(int), sizeof fd);
            descriptors.emplace_back(fd);
        }
    }
    // MSG_CTRUNC means some descriptors did not fit, for example because the receiver had none to
    // spare. The descriptor count is then not checked.
    received.descriptorDropped = (message.msg_flags & MSG_CTRUNC) != 0;
    // The sum is taken in size_t, so two sizes near 4 GiB cannot wrap around and slip past
    // kMostBytes.
    const std::size_t payloadSize = std::size_t{header.variablesSize} + header.bufferedSize;
    const bool descriptorsAsSaid = received.descriptorDropped ||
                                   descriptors.size() == std::size_t{header.hasSocket} + header.inMemoryFile;
    if ((message.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(count) < sizeof header ||
        !descriptorsAsSaid ||
        (header.magic != kRequestMagic && header.magic != kDoneMagic) || payloadSize > kMostBytes ||
        (header.inMemoryFile == 0 && static_cast<std::size_t>(count) != sizeof header + payloadSize)) {
        throw tarvo::SystemError("A message between the processes is not whole", EPROTO);
    }
    // Without its memory file the payload cannot be read at all, so the message is lost.
    if (received.descriptorDropped && header.inMemoryFile != 0) {
        throw tarvo::SystemError("A request passed between the processes was dropped: no descriptor left for it",
                                 EMFILE);
    }
    std::string payload = header.inMemoryFile != 0
                              ? readMemoryFile(descriptors.back().get(), payloadSize)
                              : std::string(inline_.data(), payloadSize);
    // front() is the socket because sendMessage puts it first.
    if (header.hasSocket != 0 && !received.descriptorDropped) received.socket = std::move(descriptors.front());
    if (header.magic == kRequestMagic) {
        received.kind = ChannelMessage::Kind::Request;
        received.request.requestId = header.requestId;
        received.request.keep = header.keep != 0;
        // Example: variablesSize 100 and bufferedSize 20 give a 120-byte payload, split into bytes
        // 0 to 99 and 100 to 119.
        received.request.variables = payload.substr(0, header.variablesSize);
        received.request.buffered = payload.substr(header.variablesSize);
    } else {
        received.kind = ChannelMessage::Kind::Done;
        received.givenBack = static_cast<GivenBack>(header.givenBack);
        received.buffered = std::move(payload);
    }
    return received;
}
