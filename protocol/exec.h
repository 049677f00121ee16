// The exec action: a JSON array of command objects, each run from the panel's
// utility directory in the transaction's directory; the answer is the JSON
// array of their results. Every line is logged in the transaction's context.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "process/runner.h"
#include "protocol/json_writer.h"
#include "runtime/log.h"

struct json_object;
class Request;
class Transaction;

// Runs the exec body of the request and prints the result array; limits bound
// every command.
void execAction(Request& request, const Transaction& transaction, const RunLimits& limits = RunLimits());

// One command's result, the answer's {"output", "error", "code", "id"}. The
// output is kept escaped for the answer, as it was read from the program,
// with the start that the log keeps of it beside.
struct CommandResult {
    EscapedText output;
    LogTextCollector loggedOutput;
    std::string error;
    int code = 0;
    std::string id;
};

// method (quotes removed) must be "exec". RequestError when the command
// cannot be run at all. The command runs and logs where place says.
CommandResult dispatchCommand(const char* method, json_object* params, const RunLimits& limits,
                              const RunPlace& place);
CommandResult execCommand(json_object* params, const RunLimits& limits, const RunPlace& place);

// The answer's result array, exactly as json-c prints an array of such
// objects, handed to sink piece by piece.
void writeResults(const std::vector<CommandResult>& results, const JsonSink& sink);

// The steps of the action that neither look anything up nor run anything; the
// functions above are made of them. Each failure is a RequestError through
// reportSystemError in the context log.

// The "method" and "params" of the command list as they stand after an
// element: both carry over from earlier elements that had them. params stays
// owned by the command list.
struct CommandElement {
    std::optional<std::string> method;
    json_object* params = nullptr;
};

// Logs element index of commands (input and environment values masked) and
// reads its members into element. Fails when the element is not an object or
// has a member other than "method" and "params".
void readCommandElement(const LogContext& log, json_object* commands, std::size_t index, CommandElement& element);

// Fails unless method, with its double quotes removed, is exec (a null method
// fails too).
void checkCommandType(const LogContext& log, const char* method);

// One command as its "params" object describes it. An empty cmd means the
// object had no "cmd" member.
struct CommandDescription {
    std::string cmd;
    bool is64Bit = false;
    std::vector<std::string> args;
    EnvAdditions env;
    // Borrowed from params, which owns it; null without an "input" member.
    // Inputs may be hundreds of MiB: they are never copied out of the body's
    // JSON tree.
    json_object* input = nullptr;
    std::string version;
    std::string id;
};

// Fails when params is not an object, and with "Command is undefined" at a
// "cmd" whose text is empty. Unknown members are ignored.
CommandDescription readCommandDescription(const LogContext& log, json_object* params);

// True when cmd joined to the utility directory stays inside it: no ".."
// element and no NUL byte.
bool staysInUtilityDir(const std::string& cmd);

// The value as text: a string's characters, other values' JSON text, "" for null.
std::string jsonValueString(json_object* value);
