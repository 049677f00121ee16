#include "protocol/json_writer.h"

#include <json-c/json.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;

// The escape of every byte json-c escapes; length 0 passes the byte on.
struct Escape {
    char text[7];
    std::size_t length;
};

std::array<Escape, 256> makeEscapes() {
    std::array<Escape, 256> escapes{};
    static const char hex[] = "0123456789abcdef";
    auto set = [&](unsigned char c, const std::string& text) {
        std::memcpy(escapes[c].text, text.data(), text.size());
        escapes[c].length = text.size();
    };
    for (int c = 0; c < 0x20; ++c) set(static_cast<unsigned char>(c), std::string("\\u00") + hex[c >> 4] + hex[c & 0xf]);
    set('\b', "\\b");
    set('\n', "\\n");
    set('\r', "\\r");
    set('\t', "\\t");
    set('\f', "\\f");
    set('"', "\\\"");
    set('\\', "\\\\");
    set('/', "\\/");
    return escapes;
}

const std::array<Escape, 256>& escapes() {
    static const std::array<Escape, 256> table = makeEscapes();
    return table;
}

class BlockWriter {
public:
    explicit BlockWriter(const JsonSink& sink) : sink_(sink), block_(std::make_unique<char[]>(kBlockSize)) {}
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    void append(const char* data, std::size_t size) {
        if (size > kBlockSize - used_) {
            flush();
            if (size >= kBlockSize) {
                sink_(data, size);
                return;
            }
        }
        std::memcpy(block_.get() + used_, data, size);
        used_ += size;
    }
    void append(const char* text) { append(text, std::strlen(text)); }

    void appendEscaped(const char* text, std::size_t size) {
        const auto& table = escapes();
        std::size_t start = 0;
        std::size_t i = 0;
        for (;;) {
            while (i < size && table[static_cast<unsigned char>(text[i])].length == 0) ++i;
            append(text + start, i - start);
            if (i == size) return;
            const Escape& escape = table[static_cast<unsigned char>(text[i])];
            append(escape.text, escape.length);
            start = ++i;
        }
    }

    void flush() {
        if (used_ == 0) return;
        sink_(block_.get(), used_);
        used_ = 0;
    }

private:
    const JsonSink& sink_;
    std::unique_ptr<char[]> block_;
    std::size_t used_ = 0;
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
