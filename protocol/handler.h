// The agent's request protocol: method and query string, client certificate,
// access key, response header, transaction, action. Throws on every failure
// except a refused access key, which is answered with 401 here.
#pragma once

#include "process/runner.h"

class Request;

// limits bound every utility that the request runs.
void handleRequest(Request& request, const RunLimits& limits = RunLimits());
