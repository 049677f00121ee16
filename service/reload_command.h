// The reload command: `agent.cgi <the agent's options> --reload PID`, which
// a service manager runs as root with the options and the binary as they are
// now. It is the new agent itself: it asks agent PID for its socket
// (reload_link.h), forks the new agent, which starts like any agent, and
// waits until it serves or fails. Only then does agent PID learn of the
// reload (the new agent tells it to hand over), so a new agent that cannot
// serve leaves it serving as it was.
#pragma once

#include <optional>
#include <string>

#include "service/listen_socket.h"
#include "service/options.h"
#include "service/succession.h"

// What the new agent takes over from the one it replaces.
struct TakenOver {
    Listener listener;
    // The commands' cgroups of the agent replaced ("" none).
    std::string cgroupBase;
    long long watchdogMs = 0;
};

// In the command: the exit status (0 once the new agent serves, 1 with one
// "ERROR: " line on standard error when the reload failed). In the new
// agent, which the command forked: nullopt, with taken and the link to the
// agent it replaces in succession; its start goes on from there.
std::optional<int> startInPlaceOf(const StartupSettings& settings, TakenOver& taken, Succession& succession);
