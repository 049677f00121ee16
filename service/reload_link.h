// The link between a running agent and the one that replaces it at a reload.
//
// Every agent listens on a private control socket (an abstract Unix address
// named after its socket file and its pid) for the one agent that may take
// its place. Only root may connect (the new agent starts as root); the new
// agent in turn checks that the peer is the pid it was told to replace. Both
// sides speak in whole messages (SOCK_SEQPACKET): a kind, a few numbers, an
// optional text and at most one descriptor.
//
//   new -> old   TakeOver     text: the socket path the new agent was given
//   old -> new   Granted      descriptor: the listening socket; numbers: the
//                             socket file's device and inode when the old
//                             agent made it (0 when a service manager did),
//                             the watchdog interval (ms) and the old pid;
//                             text: the commands' cgroup folder ("" none)
//   old -> new   Refused      text: why
//   new -> old   Serving      the new agent serves: the old one hands over
//   old -> new   Connection   descriptor: a connection with nothing of a
//                             request read; number 0: requests it served
//                             before; text: the bytes read beyond them
//   old -> new   Finishing    numbers: its processes and requests left
//   new -> old   Stop         the new agent stops: the old one stops too
//   old -> new   Stop         the old agent was stopped before it handed
//                             over: the new one stops too
//   new -> next  Predecessor  descriptor: the link to an older agent still
//                             finishing; number 0: its pid
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>

#include "runtime/fd.h"

struct ReloadMessage {
    enum class Kind : std::uint32_t {
        Nothing = 0,  // no message waiting (non-blocking receive)
        Closed,       // the other side is gone
        TakeOver,
        Granted,
        Refused,
        Serving,
        Connection,
        Finishing,
        Stop,
        Predecessor,
    } kind = Kind::Nothing;
    std::array<std::uint64_t, 4> numbers{};
    std::string text;
    FileDescriptor descriptor;
};

// The most bytes a message's text carries; a connection holding more is
// not passed on.
constexpr std::size_t kReloadTextMax = 32 * 1024;

// The control socket an agent listens on: non-blocking, close-on-exec, named
// after the socket file (device and inode) and pid. tarvo::SystemError when
// it cannot be made.
FileDescriptor listenForSuccessor(dev_t socketDevice, ino_t socketInode, pid_t pid);

// Connects to the agent pid that serves on the socket file, blocking, and
// checks that pid listens there. tarvo::SystemError ("no agent ..." when
// nothing listens, a refusal when another process does).
FileDescriptor connectToAgent(dev_t socketDevice, ino_t socketInode, pid_t pid);

// Accepts a waiting successor, non-blocking; an invalid descriptor when none
// waits or when the one that connected is not root (it is closed at once).
FileDescriptor acceptSuccessor(int controlSocket);

// False with errno when the message could not be sent whole.
bool sendReload(int link, ReloadMessage::Kind kind, const std::array<std::uint64_t, 4>& numbers = {},
                const std::string& text = "", int descriptor = -1);

// The next message: Nothing when none waits on a non-blocking link, Closed
// when the other side has gone. tarvo::SystemError for a message that is not
// whole or of no known kind.
ReloadMessage receiveReload(int link);

// Waits up to ms for a message on a blocking or non-blocking link: Nothing
// when none came in time.
ReloadMessage awaitReload(int link, int ms);
