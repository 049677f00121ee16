#include "service/supervisor.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "runtime/log.h"
#include "service/intake.h"
#include "service/serving_processes.h"

namespace {

// Descriptors the intake may hold: every pending and kept connection of the
// agent is in this one process.
constexpr rlim_t kWantedDescriptors = 65536;

// Raised as far as the hard limit allows; what the serving processes (and
// their utilities) get is what the agent was started with.
rlimit raiseDescriptorLimit() {
    rlimit original{};
    if (getrlimit(RLIMIT_NOFILE, &original) != 0) return original;
    rlimit raised = original;
    if (raised.rlim_cur < kWantedDescriptors) {
        raised.rlim_cur = raised.rlim_max == RLIM_INFINITY ? kWantedDescriptors
                                                            : std::min(raised.rlim_max, kWantedDescriptors);
        if (raised.rlim_cur > original.rlim_cur) setrlimit(RLIMIT_NOFILE, &raised);
    }
    return original;
}

}  // namespace

ServiceEnd superviseServingProcesses(int listenSocket, unsigned count, const HandlerSettings& settings,
                                     Succession& succession) {
    // The serving processes need not check the front-end key again: the
    // intake has checked it for every request it passes on.
    HandlerSettings serving = settings;
    serving.frontEndVerified = true;
    const rlimit started = raiseDescriptorLimit();
    Intake* intake = nullptr;
    ServingProcesses processes(count, serving, [&intake, started] {
        if (intake != nullptr) intake->forgetInChild();
        setrlimit(RLIMIT_NOFILE, &started);
    });
    Intake loop(listenSocket, settings, processes, succession);
    intake = &loop;
    switch (loop.run()) {
        case IntakeEnd::Stopped:
            return ServiceEnd::Stopped;
        case IntakeEnd::HandedOver:
            return ServiceEnd::HandedOver;
        case IntakeEnd::ListenerFailed:
            break;
    }
    return ServiceEnd::ListenerFailed;
}
