// The exec body up to the point where a program would be looked up: the JSON
// text, the walk over the command list and each command's description. Nothing
// is looked up and nothing runs.
#include <json-c/json.h>

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/exec.h"
#include "protocol/exec_body.h"
#include "protocol/json_writer.h"
#include "runtime/errors.h"
#include "runtime/layout.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct JsonRelease {
    void operator()(json_object* value) const { json_object_put(value); }
};
using JsonPtr = std::unique_ptr<json_object, JsonRelease>;

// A name the lookup would accept must not lead out of the utility directory,
// whatever ".", "//" or absolute path it holds.
void checkUtilityPath(const std::string& cmd) {
    if (!staysInUtilityDir(cmd)) return;
    const boost::filesystem::path directory(utilityDir());
    const boost::filesystem::path joined = boost::filesystem::path(combinePaths(utilityDir(), cmd)).lexically_normal();
    auto element = joined.begin();
    for (const auto& part : directory) {
        requireThat(element != joined.end() && *element == part, "an accepted cmd starts with the utility directory");
        ++element;
    }
    for (; element != joined.end(); ++element) requireThat(*element != "..", "an accepted cmd never climbs");
}

void checkDescription(const CommandDescription& command, json_object* params) {
    json_object* cmd = nullptr;
    if (!json_object_object_get_ex(params, "cmd", &cmd)) {
        requireThat(command.cmd.empty(), "without a cmd member nothing is named");
        return;
    }
    requireThat(command.cmd == jsonValueString(cmd), "cmd is the member's text");
    checkUtilityPath(command.cmd);
}

// The walk of the exec action; the first refusal ends the body, as it ends
// the request.
void walkCommands(json_object* commands) {
    const LogContext log{"fuzz", "exec"};
    CommandElement element;
    for (std::size_t i = 0; i < json_object_array_length(commands); ++i) {
        readCommandElement(log, commands, i, element);
        checkCommandType(log, element.method ? element.method->c_str() : nullptr);
        checkDescription(readCommandDescription(log, element.params), element.params);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    discardStandardErrorStream();
    useScratchAgentRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The body reaches the parser as NUL-terminated text.
    const std::string body = inputText(data, size);
    const JsonPtr commands(json_tokener_parse(body.c_str()));
    // Every string decoded outside json-c, as long ones are: the same value.
    const JsonPtr parsed(parseExecBody(body.c_str(), 0));
    requireThat(!commands == !parsed, "the exec body parser accepts what json-c accepts");
    if (commands) requireThat(toJsonText(parsed.get()) == toJsonText(commands.get()), "the exec body parser gives json-c's value");
    // The same with the inputs decoded over the body's own bytes.
    std::string inPlaceBody = body;
    const JsonPtr inPlace(parseExecBodyInPlace(inPlaceBody.data(), 0));
    requireThat(!commands == !inPlace, "the in-place parser accepts what json-c accepts");
    if (commands) requireThat(toJsonText(inPlace.get()) == toJsonText(commands.get()), "the in-place parser gives json-c's value");
    if (!commands) requireThat(inPlaceBody == body, "the in-place parser leaves a refused body as it came");
    if (commands && json_object_is_type(commands.get(), json_type_array)) {
        try {
            walkCommands(commands.get());
        } catch (const RequestError&) {
        }
    }
    keepAgentLogShort();
    return 0;
}
