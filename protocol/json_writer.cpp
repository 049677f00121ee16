#include "protocol/json_writer.h"

#include <json-c/json.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;

// The escape of every byte json-c escapes; an empty entry passes the byte on.
std::array<std::string, 256> makeEscapes() {
    std::array<std::string, 256> escapes;
    static const char hex[] = "0123456789abcdef";
    for (int c = 0; c < 0x20; ++c) escapes[c] = std::string("\\u00") + hex[c >> 4] + hex[c & 0xf];
    escapes['\b'] = "\\b";
    escapes['\n'] = "\\n";
    escapes['\r'] = "\\r";
    escapes['\t'] = "\\t";
    escapes['\f'] = "\\f";
    escapes['"'] = "\\\"";
    escapes['\\'] = "\\\\";
    escapes['/'] = "\\/";
    return escapes;
}

const std::array<std::string, 256>& escapes() {
    static const std::array<std::string, 256> table = makeEscapes();
    return table;
}

class BlockWriter {
public:
    explicit BlockWriter(const JsonSink& sink) : sink_(sink) { block_.reserve(kBlockSize); }
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    void append(const char* data, std::size_t size) {
        if (block_.size() + size > kBlockSize) flush();
        if (size >= kBlockSize) {
            sink_(data, size);
            return;
        }
        block_.append(data, size);
    }
    void append(const std::string& text) { append(text.data(), text.size()); }
    void append(const char* text) { append(text, std::strlen(text)); }

    void appendEscaped(const char* text, std::size_t size) {
        const auto& table = escapes();
        std::size_t start = 0;
        for (std::size_t i = 0; i < size; ++i) {
            const std::string& escape = table[static_cast<unsigned char>(text[i])];
            if (escape.empty()) continue;
            append(text + start, i - start);
            append(escape);
            start = i + 1;
        }
        append(text + start, size - start);
    }

    void flush() {
        if (block_.empty()) return;
        sink_(block_.data(), block_.size());
        block_.clear();
    }

private:
    const JsonSink& sink_;
    std::string block_;
};

void writeValue(json_object* value, BlockWriter& out);

void writeString(const char* text, std::size_t size, BlockWriter& out) {
    out.append("\"", 1);
    out.appendEscaped(text, size);
    out.append("\"", 1);
}

void writeObject(json_object* object, BlockWriter& out) {
    out.append("{");
    bool first = true;
    json_object_object_foreach(object, name, member) {
        out.append(first ? " " : ", ");
        first = false;
        writeString(name, std::strlen(name), out);
        out.append(": ");
        writeValue(member, out);
    }
    out.append(" }");
}

void writeArray(json_object* array, BlockWriter& out) {
    out.append("[");
    const std::size_t length = json_object_array_length(array);
    for (std::size_t i = 0; i < length; ++i) {
        out.append(i == 0 ? " " : ", ");
        writeValue(json_object_array_get_idx(array, i), out);
    }
    out.append(" ]");
}

void writeValue(json_object* value, BlockWriter& out) {
    switch (json_object_get_type(value)) {
    case json_type_null:
        out.append("null");
        return;
    case json_type_boolean:
        out.append(json_object_get_boolean(value) ? "true" : "false");
        return;
    case json_type_int: {
        char number[32];
        const int length = std::snprintf(number, sizeof number, "%" PRId64, json_object_get_int64(value));
        out.append(number, static_cast<std::size_t>(length));
        return;
    }
    case json_type_string:
        writeString(json_object_get_string(value), static_cast<std::size_t>(json_object_get_string_len(value)), out);
        return;
    case json_type_object:
        writeObject(value, out);
        return;
    case json_type_array:
        writeArray(value, out);
        return;
    default:
        // Doubles keep json-c's own formatting.
        out.append(json_object_to_json_string_ext(value, JSON_C_TO_STRING_SPACED));
        return;
    }
}

}  // namespace

void writeJson(json_object* value, const JsonSink& sink) {
    BlockWriter out(sink);
    writeValue(value, out);
    out.flush();
}

std::string toJsonText(json_object* value) {
    std::string text;
    writeJson(value, [&](const char* data, std::size_t size) { text.append(data, size); });
    return text;
}
