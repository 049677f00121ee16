#include "protocol/exec.h"

#include <json-c/json.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process/runner.h"
#include "protocol/exec_body.h"
#include "protocol/json_writer.h"
#include "protocol/transaction.h"
#include "request/request.h"
#include "runtime/activity.h"
#include "runtime/errors.h"
#include "runtime/layout.h"
#include "runtime/log.h"

namespace {

struct JsonRelease {
    void operator()(json_object* value) const { json_object_put(value); }
};
using JsonPtr = std::unique_ptr<json_object, JsonRelease>;

JsonPtr created(json_object* value) {
    if (value == nullptr) reportSystemError("Unable to allocate memory");
    return JsonPtr(value);
}

JsonPtr newString(const std::string& text) { return created(json_object_new_string_len(text.data(), static_cast<int>(text.size()))); }

// A reference of our own to a value that stays owned by its parent as well.
JsonPtr sharedValue(json_object* value) { return JsonPtr(json_object_get(value)); }

void addMember(json_object* object, const char* name, JsonPtr value) {
    if (json_object_object_add(object, name, value.get()) != 0) reportSystemError("Unable to allocate memory");
    value.release();
}

void appendElement(json_object* array, JsonPtr value) {
    if (json_object_array_add(array, value.get()) != 0) reportSystemError("Unable to allocate memory");
    value.release();
}

bool isObject(json_object* value) { return json_object_is_type(value, json_type_object); }

// Visits the members of an object in their order in the object.
template <typename Visit>
void forEachMember(json_object* object, Visit visit) {
    json_object_iterator member = json_object_iter_begin(object);
    const json_object_iterator end = json_object_iter_end(object);
    for (; !json_object_iter_equal(&member, &end); json_object_iter_next(&member)) {
        visit(std::string(json_object_iter_peek_name(&member)), json_object_iter_peek_value(&member));
    }
}

std::string jsonText(json_object* value) { return toJsonText(value); }

// A string value's bytes where they are kept: an input may be in the body.
std::string_view stringView(json_object* value) { return jsonStringText(value); }

// The value's JSON text as the log keeps it: shortened as it is written, so
// that a long member list is never held whole.
std::string loggedJsonText(json_object* value) {
    LogTextCollector text;
    writeJson(value, [&](const char* data, std::size_t size) { text.append(data, size); });
    return text.text();
}

// ---- the logged copy of a command: its input and environment values are
// secrets the panel hands to utilities, so the log only learns their sizes.

// A string's length is known without copying it: inputs may be hundreds of MiB.
std::size_t textSize(json_object* value) {
    if (json_object_is_type(value, json_type_string)) return stringView(value).size();
    return jsonValueString(value).size();
}

JsonPtr hiddenValue(json_object* value) { return newString(formatString("<hidden: %zu bytes>", textSize(value))); }

JsonPtr maskedEnvironment(json_object* env) {
    if (env == nullptr) return nullptr;
    if (!isObject(env)) return hiddenValue(env);
    JsonPtr masked = created(json_object_new_object());
    forEachMember(env, [&](const std::string& name, json_object* value) {
        addMember(masked.get(), name.c_str(), hiddenValue(value));
    });
    return masked;
}

JsonPtr maskedParams(json_object* params) {
    if (!isObject(params)) return sharedValue(params);
    JsonPtr masked = created(json_object_new_object());
    forEachMember(params, [&](const std::string& name, json_object* value) {
        if (name == "input") {
            addMember(masked.get(), name.c_str(), hiddenValue(value));
        } else if (name == "env") {
            addMember(masked.get(), name.c_str(), maskedEnvironment(value));
        } else {
            addMember(masked.get(), name.c_str(), sharedValue(value));
        }
    });
    return masked;
}

std::string maskedCommandText(json_object* command) {
    JsonPtr masked = created(json_object_new_object());
    forEachMember(command, [&](const std::string& name, json_object* value) {
        addMember(masked.get(), name.c_str(), name == "params" ? maskedParams(value) : sharedValue(value));
    });
    return loggedJsonText(masked.get());
}

// The client may see its own body again, the log may not: it holds every
// input and environment value in clear.
[[noreturn]] void refuseUnparsableBody(const LogContext& log, const char* body, std::size_t size) {
    const std::string logged = formatString("Invalid json format. Unable to parse a body of %zu bytes", size);
    logError(log, logged);
    throw RequestError(formatString("Invalid json format. Unable to parse: %s", body), 500, logged);
}

// ---- one command

void appendArguments(json_object* value, std::vector<std::string>& args) {
    if (!json_object_is_type(value, json_type_array)) {
        args.push_back(jsonValueString(value));
        return;
    }
    const std::size_t count = json_object_array_length(value);
    for (std::size_t i = 0; i < count; ++i) args.push_back(jsonValueString(json_object_array_get_idx(value, i)));
}

void setEnvironment(json_object* value, EnvAdditions& env) {
    if (!isObject(value)) return;
    forEachMember(value, [&](const std::string& name, json_object* member) { env[name] = jsonValueString(member); });
}

// The full path of the utility, also put in front of the arguments. A command
// without "cmd" runs the empty path, which the child fails to execute.
std::string locateProgram(const LogContext& log, CommandDescription& command) {
    if (command.cmd.empty()) return command.cmd;
    const std::string path = staysInUtilityDir(command.cmd) ? findUtility(log, command.cmd) : std::string();
    if (path.empty()) reportSystemError(log, "Unable to find command: " + command.cmd);
    command.args.insert(command.args.begin(), path);
    return path;
}

// Joined rather than printf'd: an output may hold NUL bytes.
void logOutcome(const LogContext& log, const CommandResult& result) {
    if (result.code == 0) {
        logInfo(log, "STATUS: SUCCESS");
        if (result.output.rawSize() > 0) logDebug(log, "Output:\n" + result.loggedOutput.text());
        return;
    }
    logInfo(log, formatString("STATUS: FAILED, Exit code: %i", result.code));
    logDebug(log, "Error: " + truncateForLogging(result.error) + ", Output: " + result.loggedOutput.text());
}

// The runner marks a failure of its own by the start of the error text.
bool failedInRunner(const std::string& error) {
    static const std::string kFatalStart = "A fatal error has occured: ";
    return error.compare(0, kFatalStart.size(), kFatalStart) == 0;
}

// The command's one journal entry carries the status line the log has; the
// outputs stay in the log file.
void reportOutcome(const LogContext& log, const std::string& program, int code, const std::string& error,
                   const RunUsage& usage) {
    const std::string message =
        code == 0 ? std::string("STATUS: SUCCESS") : formatString("STATUS: FAILED, Exit code: %i", code);
    CommandEntry entry;
    entry.message = message;
    entry.command = program;
    entry.exitCode = code;
    entry.durationUsec = usage.durationUsec;
    entry.cpuUsec = usage.cpuUsec;
    entry.maxRssKib = usage.maxRssKib;
    entry.memoryPeakBytes = usage.memoryPeakBytes;
    reportCommandEnded({log.transactionId, "exec"}, entry, commandOutcomeOf(code, failedInRunner(error)));
}

// ---- the command list

// Runs the commands in order and stops after the first one that failed.
std::vector<CommandResult> runCommands(json_object* commands, const RunLimits& limits, const RunPlace& place) {
    std::vector<CommandResult> results;
    CommandElement element;
    for (std::size_t i = 0; i < json_object_array_length(commands); ++i) {
        readCommandElement(place.log, commands, i, element);
        results.push_back(
            dispatchCommand(element.method ? element.method->c_str() : nullptr, element.params, limits, place));
        if (results.back().code != 0) break;
    }
    return results;
}

// Streamed: the answer never exists as one text beside the outputs it holds.
void sendResults(Request& request, const std::vector<CommandResult>& results) {
    writeResults(results, [&](const char* data, std::size_t size) { request.write(data, size); });
}

// ---- the log copy of the results: the client has had every byte, the log
// gets every output, error and id through truncateForLogging. Only the kept
// 4096 bytes of a long text are copied: an output may be gigabytes.

// The members in the answer's order; a shortened one is added again after the
// others, in its own order.
JsonPtr loggedResult(const CommandResult& result) {
    JsonPtr logged = created(json_object_new_object());
    std::vector<std::pair<const char*, std::string>> shortened;
    auto addText = [&](const char* name, std::size_t size, std::string text) {
        if (size > kLogTextLimit) {
            shortened.emplace_back(name, std::move(text));
        } else {
            addMember(logged.get(), name, newString(text));
        }
    };
    addText("output", result.output.rawSize(), result.loggedOutput.text());
    addText("error", result.error.size(), truncateForLogging(result.error));
    addMember(logged.get(), "code", created(json_object_new_int(result.code)));
    addText("id", result.id.size(), truncateForLogging(result.id));
    for (const auto& [name, text] : shortened) addMember(logged.get(), name, newString(text));
    return logged;
}

JsonPtr loggedResults(const std::vector<CommandResult>& results) {
    JsonPtr logged = created(json_object_new_array());
    for (const CommandResult& result : results) appendElement(logged.get(), loggedResult(result));
    return logged;
}

// The answer is complete: an error text behind it would spoil it, so a
// failure here only reaches the log.
void logResultsSent(const LogContext& log, const std::vector<CommandResult>& results) noexcept {
    try {
        logDebug(log, "JSON response sent: " + jsonText(loggedResults(results).get()));
    } catch (const RequestError&) {
        // reportSystemError has logged it already.
    } catch (const std::exception& error) {
        try {
            logError(log, std::string("Unable to log the JSON response: ") + error.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

}  // namespace

std::string jsonValueString(json_object* value) {
    if (value == nullptr) return std::string();
    if (json_object_is_type(value, json_type_string)) return std::string(stringView(value));
    const char* text = json_object_get_string(value);
    return text ? std::string(text) : std::string();
}

void readCommandElement(const LogContext& log, json_object* commands, std::size_t index, CommandElement& element) {
    json_object* command = json_object_array_get_idx(commands, index);
    if (!isObject(command)) {
        reportSystemError(log, formatString("Invalid json format. Command [%zu] is not an object", index));
    }
    logDebug(log, formatString("CMD: [%d]=%s", static_cast<int>(index), maskedCommandText(command).c_str()));
    forEachMember(command, [&](const std::string& name, json_object* value) {
        if (name == "method") {
            const char* text = json_object_get_string(value);
            element.method = text ? std::optional<std::string>(text) : std::nullopt;
        } else if (name == "params") {
            element.params = value;
        } else {
            reportSystemError(log, formatString("Invalid json format. Unknown key: %s", name.c_str()));
        }
    });
}

void checkCommandType(const LogContext& log, const char* method) {
    if (method == nullptr) reportSystemError(log, "Invalid json format. The command has no \"method\"");
    std::string type(method);
    type.erase(std::remove(type.begin(), type.end(), '"'), type.end());
    if (type != "exec") reportSystemError(log, formatString("Unknown command type: %s", type.c_str()));
}

// "is64Bit" and "version" are read, yet the lookup and the run are the same
// whatever they say; unknown members are skipped.
CommandDescription readCommandDescription(const LogContext& log, json_object* params) {
    if (!isObject(params)) {
        reportSystemError(log, "Invalid json format. \"params\" of a command is missing or not an object");
    }
    CommandDescription command;
    forEachMember(params, [&](const std::string& name, json_object* value) {
        if (name == "cmd") {
            command.cmd = jsonValueString(value);
            if (command.cmd.empty()) reportSystemError(log, "Command is undefined");
        } else if (name == "is64Bit") {
            command.is64Bit = jsonValueString(value) == "true";
        } else if (name == "args") {
            appendArguments(value, command.args);
        } else if (name == "env") {
            setEnvironment(value, command.env);
        } else if (name == "input") {
            command.input = value;
        } else if (name == "version") {
            command.version = jsonValueString(value);
        } else if (name == "id") {
            command.id = jsonValueString(value);
        }
    });
    return command;
}

// A name that climbs out of the utility directory, or that the system would
// cut short at a NUL byte, names no utility of ours.
bool staysInUtilityDir(const std::string& cmd) {
    if (cmd.find('\0') != std::string::npos) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = cmd.find('/', start);
        if (cmd.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "..") == 0) return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

CommandResult execCommand(json_object* params, const RunLimits& limits, const RunPlace& place) {
    CommandDescription command = readCommandDescription(place.log, params);
    const std::string program = locateProgram(place.log, command);
    // A string input is handed to the program from where it was decoded.
    std::string inputText;
    std::string_view input;
    if (json_object_is_type(command.input, json_type_string)) {
        input = stringView(command.input);
    } else {
        inputText = jsonValueString(command.input);
        input = inputText;
    }
    CommandResult result;
    // Escaped as it is read, while the program is still writing: once the
    // command list has ended, the answer only has to be sent.
    const OutputSink keepOutput = [&result](const char* data, std::size_t size) {
        result.output.append(data, size);
        result.loggedOutput.append(data, size);
    };
    RunUsage usage;
    result.code =
        runProgram(program, command.args, input, keepOutput, result.error, command.env, limits, place, &usage);
    result.id = std::move(command.id);
    logOutcome(place.log, result);
    reportOutcome(place.log, program, result.code, result.error, usage);
    return result;
}

CommandResult dispatchCommand(const char* method, json_object* params, const RunLimits& limits,
                              const RunPlace& place) {
    checkCommandType(place.log, method);
    return execCommand(params, limits, place);
}

void writeResults(const std::vector<CommandResult>& results, const JsonSink& sink) {
    JsonWriter out(sink);
    out.raw("[");
    for (std::size_t i = 0; i < results.size(); ++i) {
        const CommandResult& result = results[i];
        out.raw(i == 0 ? " { \"output\": " : ", { \"output\": ");
        out.string(result.output);
        out.raw(", \"error\": ");
        out.string(result.error);
        out.raw(", \"code\": ");
        out.raw(std::to_string(result.code));
        out.raw(", \"id\": ");
        out.string(result.id);
        out.raw(" }");
    }
    out.raw(" ]");
    out.flush();
}

void execAction(Request& request, const Transaction& transaction, const RunLimits& limits) {
    const RunPlace place{transaction.directory(), transaction.log()};
    // The input is decoded where the body holds it: that memory is kept from
    // one large request to the next, where a string of its own would be fresh
    // pages every time.
    char* body = request.getContent();
    JsonPtr commands(parseExecBodyInPlace(body));
    if (!commands) refuseUnparsableBody(place.log, body, request.contentSize());
    if (!json_object_is_type(commands.get(), json_type_array)) {
        reportSystemError(place.log, "Invalid json format. The body must be an array of commands");
    }
    {
        const std::vector<CommandResult> results = runCommands(commands.get(), limits, place);
        sendResults(request, results);
        if (request.answerReached()) logResultsSent(place.log, results);
    }
    trimEscapedTextPool();
}
