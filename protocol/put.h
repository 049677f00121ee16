// The put action: the request body becomes <transaction dir>/<file> (mode
// 0600), which appears under that name only once the whole body is stored;
// then <internal>/agent_put_wrapper.sh is run on it.
#pragma once

#include <cstdio>

#include "process/runner.h"

class Request;

// Writes "OK" on success; throws RequestError on failure. limits bound the
// wrapper's run.
void putAction(Request& request, const RunLimits& limits = RunLimits());

// Streams CONTENT_LENGTH bytes of the body into file and closes it.
void saveRequestBody(FILE* file, Request& request);
