// What an agent needs to be replaced by a reload, or to replace another: see
// reload_link.h for the link between the two and reload_command.h for the
// command that starts the new one.
#pragma once

#include <sys/types.h>

#include <string>

#include "runtime/fd.h"

struct Succession {
    // The socket path the agent serves on; a reload cannot change it.
    std::string socketPath;
    // The socket file, which names the agent's control socket.
    dev_t fileDevice = 0;
    ino_t fileInode = 0;
    // Where an agent that replaces this one connects, made before the agent
    // serves (an invalid descriptor, and why in controlError, when it could
    // not be).
    FileDescriptor control;
    std::string controlError;
    // The file this agent made and removes at its stop (0: a service
    // manager's, never removed).
    dev_t ownDevice = 0;
    ino_t ownInode = 0;
    // Set in an agent started by a reload: the link to the agent it
    // replaces, and where to say that it serves (the reload command waits
    // on it; its hang-up says the command has gone).
    FileDescriptor predecessor;
    pid_t predecessorPid = 0;
    FileDescriptor ready;
};
