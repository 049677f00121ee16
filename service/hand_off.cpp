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

}  // namespace

HandOffQueue makeHandOffQueue() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
        throw tarvo::SystemError("Unable to make the queue of handed-off connections", errno);
    }
    return HandOffQueue{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

bool handOffConnection(int sending, int socket, long long deadlineMs, unsigned handOffs) {
    Message payload{deadlineMs, handOffs};
    iovec part{&payload, sizeof payload};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &socket, sizeof socket);
    return retryOnEintr([&] { return ::sendmsg(sending, &message, MSG_DONTWAIT | MSG_NOSIGNAL); }) ==
           static_cast<ssize_t>(sizeof payload);
}

HandedOff takeHandedOffConnection(int receiving) {
    Message payload{};
    iovec part{&payload, sizeof payload};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received =
        retryOnEintr([&] { return ::recvmsg(receiving, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC); });
    HandedOff taken;
    if (received < 0) return taken;
    const cmsghdr* rights = CMSG_FIRSTHDR(&message);
    if (rights == nullptr || rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS ||
        rights->cmsg_len != CMSG_LEN(sizeof(int))) {
        return taken;
    }
    int socket = -1;
    std::memcpy(&socket, CMSG_DATA(rights), sizeof socket);
    taken.socket.reset(socket);
    if (received != static_cast<ssize_t>(sizeof payload)) {
        taken.socket.reset();
        return taken;
    }
    taken.deadlineMs = payload.deadlineMs;
    taken.handOffs = payload.handOffs;
    return taken;
}
