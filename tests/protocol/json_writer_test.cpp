#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "protocol/json_writer.h"

namespace {

struct JsonRelease {
    void operator()(json_object* value) const { json_object_put(value); }
};
using JsonPtr = std::unique_ptr<json_object, JsonRelease>;

JsonPtr text(const std::string& value) {
    return JsonPtr(json_object_new_string_len(value.data(), static_cast<int>(value.size())));
}

void expectSameAsJsonC(json_object* value) {
    std::size_t length = 0;
    const char* expected = json_object_to_json_string_length(value, JSON_C_TO_STRING_SPACED, &length);
    EXPECT_EQ(toJsonText(value), std::string(expected, length));
}

std::string everyByte() {
    std::string bytes;
    for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
    return bytes;
}

TEST(JsonWriter, StringsAreEscapedByteForByteAsJsonCEscapesThem) {
    const std::vector<std::string> corpus = {
        "",
        everyByte(),
        std::string("\0\0", 2),
        "plain text\n",
        "quotes \" and \\ backslashes / slashes",
        "\b\f\n\r\t\x01\x1f\x7f",
        "\xff\xfe invalid \xc3\x28 utf-8 \xe2\x82",
        "caf\xc3\xa9 \xe2\x82\xac",
        std::string(70000, '/'),  // escapes across block boundaries
    };
    for (const std::string& value : corpus) {
        SCOPED_TRACE(value.size());
        expectSameAsJsonC(text(value).get());
    }
}

TEST(JsonWriter, RandomBytesAreEscapedAsJsonCEscapesThem) {
    std::mt19937 random(20261212);
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t size : {1u, 17u, 4096u, 65535u, 65536u, 65537u, 300000u}) {
        std::string value(size, '\0');
        for (char& c : value) c = static_cast<char>(byte(random));
        SCOPED_TRACE(size);
        expectSameAsJsonC(text(value).get());
    }
}

TEST(JsonWriter, ContainersAndScalarsAreLaidOutAsJsonCLaysThemOut) {
    JsonPtr results(json_object_new_array());
    expectSameAsJsonC(results.get());

    JsonPtr result(json_object_new_object());
    expectSameAsJsonC(result.get());
    json_object_object_add(result.get(), "output", text(std::string("a\0b", 3)).release());
    json_object_object_add(result.get(), "error", text("").release());
    json_object_object_add(result.get(), "code", json_object_new_int(-1));
    json_object_object_add(result.get(), "id", text("7").release());
    json_object_object_add(result.get(), "key/\x01\"", json_object_new_int64(INT64_MIN));
    json_object_object_add(result.get(), "max", json_object_new_int64(INT64_MAX));
    json_object_object_add(result.get(), "none", nullptr);
    json_object_object_add(result.get(), "yes", json_object_new_boolean(1));
    json_object_object_add(result.get(), "no", json_object_new_boolean(0));
    json_object_object_add(result.get(), "ratio", json_object_new_double(0.1));
    json_object_object_add(result.get(), "empty", json_object_new_object());
    json_object_object_add(result.get(), "list", json_object_new_array());
    json_object_array_add(results.get(), json_object_get(result.get()));
    json_object_array_add(results.get(), nullptr);
    json_object_array_add(results.get(), json_object_new_int(0));
    json_object_array_add(results.get(), json_object_get(result.get()));
    expectSameAsJsonC(results.get());
}

TEST(JsonWriter, ParsedDocumentsComeOutAsJsonCWritesThem) {
    const char* documents[] = {
        "[{\"method\":\"exec\",\"params\":{\"cmd\":\"x\",\"args\":[1,2.5,true,null,\"s\"],\"env\":{}}}]",
        "{\"a\":{\"b\":{\"c\":[[],[{}]]}},\"d\":-0,\"e\":1e300,\"f\":\"\\u00e9\\ud83d\\ude00\"}",
    };
    for (const char* document : documents) {
        SCOPED_TRACE(document);
        JsonPtr parsed(json_tokener_parse(document));
        ASSERT_NE(parsed, nullptr);
        expectSameAsJsonC(parsed.get());
    }
}

}  // namespace
