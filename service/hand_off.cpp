/*
 * Sends one connection's descriptor, with its deadline and hand-off count, as a single seqpacket
 * message, and takes such a message apart on the other end. Sender and receiver each build an
 * Envelope, a payload plus one SCM_RIGHTS slot wired into a msghdr, and exchange it without
 * waiting.
 */
#include "service/hand_off.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "runtime/errors.h"

namespace {

struct Message {
    long long deadlineMs;
    unsigned handOffs;
};

// One message of the queue as sendmsg and recvmsg take it: the payload and
// room for one descriptor. It points into itself, so it stays where it is.
struct Envelope {
    Message payload{};
    iovec part{&payload, sizeof payload};
    // Aligned for cmsghdr so CMSG_FIRSTHDR can point here; room for exactly one descriptor.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};

    Envelope() {
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    Envelope(const Envelope&) = delete;
    Envelope& operator=(const Envelope&) = delete;
};

}  // namespace

HandOffQueue makeHandOffQueue() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
        throw tarvo::SystemError("Unable to make the queue of handed-off connections", errno);
    }
    return HandOffQueue{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

bool handOffConnection(int sending, int socket, long long deadlineMs, unsigned handOffs) {
    Envelope envelope;
    envelope.payload = Message{deadlineMs, handOffs};
    cmsghdr* rights = CMSG_FIRSTHDR(&envelope.header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &socket, sizeof socket);
    // MSG_NOSIGNAL turns a gone peer into a failed send, not SIGPIPE; success only when the whole
    // payload went.
    return retryOnEintr([&] { return ::sendmsg(sending, &envelope.header, MSG_DONTWAIT | MSG_NOSIGNAL); }) ==
           static_cast<ssize_t>(sizeof envelope.payload);
}

HandedOff takeHandedOffConnection(int receiving) {
    Envelope envelope;
    const ssize_t received =
        retryOnEintr([&] { return ::recvmsg(receiving, &envelope.header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC); });
    HandedOff taken;
    // An empty queue (EAGAIN) and a failure alike give an invalid socket.
    if (received < 0) return taken;
    const cmsghdr* rights = CMSG_FIRSTHDR(&envelope.header);
    if (rights == nullptr || rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS ||
        rights->cmsg_len != CMSG_LEN(sizeof(int))) {
        return taken;
    }
    int socket = -1;
    std::memcpy(&socket, CMSG_DATA(rights), sizeof socket);
    // Owned before the length check, so a short payload still closes the descriptor instead of
    // leaking it.
    taken.socket.reset(socket);
    if (received != static_cast<ssize_t>(sizeof envelope.payload)) {
        taken.socket.reset();
        return taken;
    }
    taken.deadlineMs = envelope.payload.deadlineMs;
    taken.handOffs = envelope.payload.handOffs;
    return taken;
}
