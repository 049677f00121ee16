// Parsing the exec body without holding its long strings three times.
//
// json-c gathers every string in its tokener's buffer and then copies it into
// the string object, so a body whose "input" is hundreds of MiB would be held
// as the raw body, the tokener's buffer and the string at once. Here json-c
// parses a copy of the body in which every long string value stands as a
// short stand-in, and each long value is then decoded straight from the body
// into its string object: the body and the strings, nothing more. The input
// of a command, by far the largest string, can even be decoded over its own
// raw text, so that it is held once: as the body.
#pragma once

#include <cstddef>
#include <string_view>

struct json_object;

// Strings of at least this many raw bytes are decoded outside json-c.
constexpr std::size_t kLongJsonString = 64 * 1024;

// Exactly what json_tokener_parse(body) gives: a new value owned by the
// caller, or null when the body does not parse. longString is the size from
// which a string is decoded outside json-c (tests lower it to reach every
// string). Bodies that use anything but
// standard JSON around their strings (single quotes, comments) and strings
// with escapes that json-c treats specially (surrogates) are parsed by json-c
// alone, and so is every body while the decoding outside json-c is not proven
// (proveLongStringDecoding, run on first use when start-up has not).
// Throws RequestError ("Unable to allocate memory") when memory runs out.
json_object* parseExecBody(const char* body, std::size_t longString = kLongJsonString);

// parseExecBody, except that the long "input" string of each command's params
// (body[i].params.input) is decoded over its own raw text in body, and its
// string object only refers to those bytes: read every string of the value
// with jsonStringText. The value must not outlive body. An unparsable body is
// left as it came (its refusal quotes it); once a value is returned, body no
// longer holds what the client sent.
json_object* parseExecBodyInPlace(char* body, std::size_t longString = kLongJsonString);

// The bytes of a string value that parseExecBody or parseExecBodyInPlace
// gave, wherever they are kept.
std::string_view jsonStringText(json_object* string);

// Where a long string's decoded bytes are written: the buffer of a json-c
// string object made with their size. json-c's documentation calls the text
// of json_object_get_string read-only; that writing into it changes the
// object is only what today's json-c does.
using JsonStringBuffer = char* (*)(json_object* string);
char* jsonStringBuffer(json_object* string);

// Decodes a fixed body full of escapes both ways, with every string decoded
// outside json-c into buffer (and an input decoded in place), and with json-c
// alone. parseExecBody and parseExecBodyInPlace decode long strings outside
// json-c only while they gave equal values; when they differ, one INFO line
// says so and every body is left to json-c, which costs memory and never
// correctness. Returns whether they were equal. Start-up calls it once,
// before serving; tests pass a buffer that stands for a json-c whose strings
// do not take writes.
bool proveLongStringDecoding(JsonStringBuffer buffer = jsonStringBuffer);
