// The agent after start-up, running as the service account: the supervisor
// process, whose one loop is the intake (intake.h), and the serving
// processes it forks (serving_processes.h), count of them, each executing one
// request at a time.
#pragma once

#include "protocol/handler.h"
#include "service/succession.h"

enum class ServiceEnd {
    Stopped,         // told to stop; everything in flight answered or given up
    ListenerFailed,  // the listening socket failed; logged
    HandedOver,      // a reload's new agent serves; this one finished what it held
};

// Every serving process serves with settings, its limits' stopFd replaced by
// its own. Runs until a stop is asked for (stopFd()) or the listening socket
// fails; at a stop, requests in flight run to settings.limits.stopTimeout,
// and the serving processes are waited for at most that plus
// kStopGraceSeconds + 5 s, after which SIGKILL ends the rest. Needs
// installStopHandlers and initLayoutOrExit first; leaves the socket and its
// files to the caller.
// succession says how the agent is replaced by a reload, or whom it replaces.
ServiceEnd superviseServingProcesses(int listenSocket, unsigned count, const HandlerSettings& settings,
                                     Succession& succession);
