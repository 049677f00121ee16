// Streams a json-c value as the very bytes json-c's default serialisation
// (json_object_to_json_string) gives, without building the whole text: a
// command's output of hundreds of megabytes is escaped straight into the
// answer, block by block.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

struct json_object;

using JsonSink = std::function<void(const char* data, std::size_t size)>;

// Hands the text to sink piece by piece: escapes and short runs gathered in
// 64 KiB blocks, long runs of plain bytes straight from the value.
void writeJson(json_object* value, const JsonSink& sink);

// The same text as one string, for tests and small values.
std::string toJsonText(json_object* value);
