// The agent's request protocol: method and query string, client certificate,
// access key, the refusals that still choose the answer's status (an exec
// body over maxBody: 413; beside other serving processes, the wait for the
// transaction's lock: 503 when it ends without it), response header,
// transaction, action. Throws on every failure except a refused access key,
// which is answered with 401 here.
//
// Each request's lines carry its log context, which the serving loop keeps
// from one request to the next: until a request starts its own transaction,
// its lines carry the id of the last one that was started and not cleared
// (a put's, or a failed request's).
#pragma once

#include <string>

#include "process/runner.h"
#include "runtime/log.h"

class Request;

// How the serving process handles its requests.
struct HandlerSettings {
    // Bounds every utility that a request runs.
    RunLimits limits;
    // Seconds a client may stall its variables or body; 0: no limit.
    unsigned clientTimeout = 60;
    // Seconds a request may wait for its transaction; 0: no limit.
    unsigned lockTimeout = 60;
    // Bytes an exec body may declare; 0: no limit.
    std::size_t maxBody = 0;
    // Told the id of each transaction a request starts and the context's id
    // when the request ends ("" once it was cleared), for whoever shows what
    // the process does. nullptr: nobody.
    void (*showTransaction)(const std::string& id) noexcept = nullptr;
    // Whoever hands the requests over has checked each one's front-end key
    // already (the serving loop's intake does); false: the handler checks it.
    bool frontEndVerified = false;
};

// log: the serving process's context, updated as the request goes.
void handleRequest(Request& request, const HandlerSettings& settings, LogContext& log);
