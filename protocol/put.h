// The put action: the request body becomes <file> (mode 0600) in the
// transaction's directory, through its descriptor, and appears under that name
// only once the whole body is stored; then <internal>/agent_put_wrapper.sh is
// run on it in that directory. Every line is logged in the transaction's
// context.
#pragma once

#include <cstdio>

#include "process/runner.h"
#include "runtime/log.h"

class Request;
class Transaction;

// Writes "OK" on success; throws RequestError on failure. limits bound the
// wrapper's run.
void putAction(Request& request, const Transaction& transaction, const RunLimits& limits = RunLimits());

// Streams CONTENT_LENGTH bytes of the body into file and closes it; failures
// are logged in log.
void saveRequestBody(const LogContext& log, FILE* file, Request& request);
