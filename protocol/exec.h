// The exec action: a JSON array of command objects, each run from the panel's
// utility directory; the answer is the JSON array of their results.
#pragma once

#include <string>

struct json_object;
class Request;

// Runs the exec body of the request and prints the result array.
void execAction(Request& request);

// method (quotes removed) must be "exec"; returns a new CommandResult
// {"output","error","code","id"} owned by the caller. RequestError when the
// command cannot be run at all.
json_object* dispatchCommand(const char* method, json_object* params);
json_object* execCommand(json_object* params);

// The value as text: a string's characters, other values' JSON text, "" for null.
std::string jsonValueString(json_object* value);
