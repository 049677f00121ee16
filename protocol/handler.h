// The agent's request protocol: method and query string, client certificate,
// access key, the refusals that still choose the answer's status (an exec
// body over maxBody: 413; beside other serving processes, the wait for the
// transaction's lock: 503 when it ends without it), response header,
// transaction, action. Throws on every failure except a refused access key,
// which is answered with 401 here.
#pragma once

#include "process/runner.h"

class Request;

// How the serving process handles its requests.
struct HandlerSettings {
    // Bounds every utility that a request runs.
    RunLimits limits;
    // Other processes serve the same socket: requests of one transaction id
    // wait for each other. Alone, a process never meets another request.
    bool severalProcesses = false;
    // Seconds a client may stall its variables or body; 0: no limit.
    unsigned clientTimeout = 60;
    // Seconds a request may wait for its transaction; 0: no limit.
    unsigned lockTimeout = 60;
    // Bytes an exec body may declare; 0: no limit.
    std::size_t maxBody = 0;
};

void handleRequest(Request& request, const HandlerSettings& settings = HandlerSettings());
