#include "protocol/exec_body.h"

#include <json-c/json.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/errors.h"
#include "runtime/log.h"

namespace {

constexpr std::size_t kNotDecodable = static_cast<std::size_t>(-1);

struct JsonRelease {
    void operator()(json_object* value) const { json_object_put(value); }
};
using JsonPtr = std::unique_ptr<json_object, JsonRelease>;

// The raw bytes of one long string value, between its quotes.
struct LongString {
    std::size_t begin;
    std::size_t end;
    std::size_t decoded;  // the size of the decoded string
};

// What json-c skips between tokens.
bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code point of the four hex digits at text, -1 when they are not.
long hexCodePoint(const char* text) {
    long value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hexValue(text[i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

char simpleEscape(char c) {
    switch (c) {
    case '"':
    case '\\':
    case '/':
        return c;
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    default:
        return 0;
    }
}

// Walks the raw string as json-c decodes it, handing every decoded piece to
// emit. false at an escape that json-c rejects or pairs up on its own (a
// surrogate): such strings are left to json-c.
template <typename Emit>
bool decodeString(const char* raw, std::size_t size, Emit emit) {
    std::size_t i = 0;
    while (i < size) {
        const char* escape = static_cast<const char*>(std::memchr(raw + i, '\\', size - i));
        const std::size_t plain = (escape == nullptr ? size : static_cast<std::size_t>(escape - raw)) - i;
        if (plain > 0) emit(raw + i, plain);
        i += plain;
        if (i == size) return true;
        if (i + 1 >= size) return false;
        const char kind = raw[i + 1];
        if (kind != 'u') {
            const char decoded = simpleEscape(kind);
            if (decoded == 0) return false;
            emit(&decoded, 1);
            i += 2;
            continue;
        }
        const long code = i + 6 <= size ? hexCodePoint(raw + i + 2) : -1;
        if (code < 0 || (code >= 0xd800 && code <= 0xdfff)) return false;
        char utf8[3];
        std::size_t length = 0;
        if (code < 0x80) {
            utf8[length++] = static_cast<char>(code);
        } else if (code < 0x800) {
            utf8[length++] = static_cast<char>(0xc0 | (code >> 6));
            utf8[length++] = static_cast<char>(0x80 | (code & 0x3f));
        } else {
            utf8[length++] = static_cast<char>(0xe0 | (code >> 12));
            utf8[length++] = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            utf8[length++] = static_cast<char>(0x80 | (code & 0x3f));
        }
        emit(utf8, length);
        i += 6;
    }
    return true;
}

std::size_t decodedSize(const char* raw, std::size_t size) {
    std::size_t total = 0;
    return decodeString(raw, size, [&](const char*, std::size_t n) { total += n; }) ? total : kNotDecodable;
}

// The quote that ends the string whose raw text starts at begin (one not
// escaped by an odd run of backslashes before it); size when there is none.
std::size_t closingQuote(const char* body, std::size_t begin, std::size_t size) {
    std::size_t at = begin;
    while (at < size) {
        const char* found = static_cast<const char*>(std::memchr(body + at, '"', size - at));
        if (found == nullptr) return size;
        const std::size_t quote = static_cast<std::size_t>(found - body);
        std::size_t backslashes = 0;
        while (quote - backslashes > begin && body[quote - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return quote;
        at = quote + 1;
    }
    return size;
}

// The long string values of the body. false
// when the body leaves standard JSON outside its strings, where a quote might
// not start a string for json-c.
bool findLongStrings(const char* body, std::size_t size, std::size_t longString, std::vector<LongString>& found) {
    std::size_t i = 0;
    while (i < size) {
        const char c = body[i];
        if (c == '\'' || c == '/') return false;
        if (c != '"') {
            ++i;
            continue;
        }
        const std::size_t begin = i + 1;
        const std::size_t end = closingQuote(body, begin, size);
        // Unterminated: json-c reports it, whatever came before.
        if (end == size) return true;
        // Only a string that something ending a value follows is taken: a key
        // (or anything json-c might read otherwise) stays where it is.
        std::size_t next = end + 1;
        while (next < size && isJsonSpace(body[next])) ++next;
        const bool isValue = next == size || body[next] == ',' || body[next] == ']' || body[next] == '}';
        const std::size_t raw = end - begin;
        if (isValue && raw >= longString && raw <= INT_MAX) {
            const std::size_t decoded = decodedSize(body + begin, raw);
            if (decoded != kNotDecodable) found.push_back({begin, end, decoded});
        }
        i = end + 1;
    }
    return true;
}

// A prefix no client can guess, so that no string of the body passes for a
// stand-in.
bool randomPrefix(std::string& prefix) {
    unsigned char bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t count = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<std::size_t>(count);
    }
    static const char kDigits[] = "0123456789abcdef";
    prefix = "kva-long-";
    for (const unsigned char byte : bytes) {
        prefix += kDigits[byte >> 4];
        prefix += kDigits[byte & 0x0f];
    }
    prefix += '-';
    return true;
}

// Where a string decoded over its raw text in the body is: the string object
// itself holds nothing.
struct DecodedInBody {
    const char* data;
    std::size_t size;
};

// The string object owns its DecodedInBody: json-c calls this when it goes.
void releaseDecodedInBody(json_object*, void* where) {
    const std::unique_ptr<DecodedInBody> owned(static_cast<DecodedInBody*>(where));
}

// Where a value sits in the body, as far as it tells whether a long string
// there is a command's input.
enum class Level { Body, Command, Params, Other };

Level memberLevel(Level object, const char* name) {
    return object == Level::Command && std::strcmp(name, "params") == 0 ? Level::Params : Level::Other;
}

Level elementLevel(Level array) { return array == Level::Body ? Level::Command : Level::Other; }

class LongStrings {
public:
    // inPlace is body when inputs are to be decoded over their raw text, else
    // null.
    LongStrings(const char* body, std::vector<LongString> found, std::string prefix, JsonStringBuffer buffer,
                char* inPlace)
        : body_(body), found_(std::move(found)), prefix_(std::move(prefix)), buffer_(buffer), inPlace_(inPlace) {}

    // The body with every long string as its stand-in.
    std::string compactBody(std::size_t size) const {
        std::string compact;
        std::size_t at = 0;
        for (std::size_t i = 0; i < found_.size(); ++i) {
            compact.append(body_ + at, found_[i].begin - at);
            compact += prefix_ + std::to_string(i);
            at = found_[i].end;
        }
        compact.append(body_ + at, size - at);
        return compact;
    }

    // The value with the decoded strings where their stand-ins are.
    JsonPtr restored(JsonPtr value) const {
        std::size_t index = 0;
        if (standIn(value.get(), index)) return decodedString(index);
        restore(value.get(), Level::Body);
        return value;
    }

private:
    void restore(json_object* value, Level level) const {
        if (json_object_is_type(value, json_type_object)) {
            std::vector<std::pair<std::string, std::size_t>> members;
            json_object_object_foreach(value, name, member) {
                std::size_t index = 0;
                if (standIn(member, index)) {
                    members.emplace_back(name, index);
                } else {
                    restore(member, memberLevel(level, name));
                }
            }
            for (const auto& [name, index] : members) {
                const bool input = level == Level::Params && name == "input";
                JsonPtr decoded = input && inPlace_ != nullptr ? decodedInBody(index) : decodedString(index);
                if (json_object_object_add(value, name.c_str(), decoded.get()) != 0) {
                    reportSystemError("Unable to allocate memory");
                }
                decoded.release();
            }
        } else if (json_object_is_type(value, json_type_array)) {
            const std::size_t count = json_object_array_length(value);
            for (std::size_t i = 0; i < count; ++i) {
                json_object* element = json_object_array_get_idx(value, i);
                std::size_t index = 0;
                if (!standIn(element, index)) {
                    restore(element, elementLevel(level));
                    continue;
                }
                JsonPtr decoded = decodedString(index);
                if (json_object_array_put_idx(value, i, decoded.get()) != 0) {
                    reportSystemError("Unable to allocate memory");
                }
                decoded.release();
            }
        }
    }

    bool standIn(json_object* value, std::size_t& index) const {
        if (!json_object_is_type(value, json_type_string)) return false;
        const char* text = json_object_get_string(value);
        if (std::strncmp(text, prefix_.c_str(), prefix_.size()) != 0) return false;
        const std::string number(text + prefix_.size());
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 9) {
            return false;
        }
        index = std::stoul(number);
        return index < found_.size();
    }

    // The string object is made with the decoded size and filled in place:
    // json-c has no way to take a buffer, and a decoded copy beside it would
    // be the very copy this saves.
    JsonPtr decodedString(std::size_t index) const {
        const char* raw = body_ + found_[index].begin;
        const std::size_t size = found_[index].end - found_[index].begin;
        const std::size_t decoded = found_[index].decoded;
        JsonPtr value(json_object_new_string_len(raw, static_cast<int>(decoded)));
        if (!value) reportSystemError("Unable to allocate memory");
        char* out = buffer_(value.get());
        decodeString(raw, size, [&](const char* piece, std::size_t n) {
            std::memcpy(out, piece, n);
            out += n;
        });
        return value;
    }

    // Decoding never writes past what it has read (no escape is shorter than
    // what it stands for), so the decoded bytes can take the place of the raw
    // ones; a string without escapes is not even moved.
    JsonPtr decodedInBody(std::size_t index) const {
        char* const start = inPlace_ + found_[index].begin;
        char* out = start;
        decodeString(start, found_[index].end - found_[index].begin, [&](const char* piece, std::size_t n) {
            if (piece != out) std::memmove(out, piece, n);
            out += n;
        });
        JsonPtr value(json_object_new_string_len("", 0));
        std::unique_ptr<DecodedInBody> where(new (std::nothrow) DecodedInBody{start, found_[index].decoded});
        if (!value || !where) reportSystemError("Unable to allocate memory");
        json_object_set_userdata(value.get(), where.release(), releaseDecodedInBody);
        return value;
    }

    const char* body_;
    std::vector<LongString> found_;
    std::string prefix_;
    JsonStringBuffer buffer_;
    char* inPlace_;
};

json_object* parseWithLongStrings(const char* body, std::size_t longString, JsonStringBuffer buffer,
                                  char* inPlace) {
    const std::size_t size = std::strlen(body);
    std::vector<LongString> found;
    std::string prefix;
    if (!findLongStrings(body, size, longString, found) || found.empty() || !randomPrefix(prefix)) {
        return json_tokener_parse(body);
    }
    const LongStrings strings(body, std::move(found), std::move(prefix), buffer, inPlace);
    JsonPtr value;
    {
        const std::string compact = strings.compactBody(size);
        value.reset(json_tokener_parse(compact.c_str()));
    }
    if (!value) return nullptr;
    return strings.restored(std::move(value)).release();
}

// Every escape the decoder handles, a NUL among them, in values of arrays
// and objects and at several lengths, so that a lost write, a wrong length or
// a stale copy shows as a difference.
const char kProofBody[] =
    R"(["plain", "\" \\ \/ \b \f \n \r \t", "\u0041\u00e9\u20ac\u0000\u007f\u0080\u07ff\u0800\uffff end",)"
    R"( {"input": "line\nline\n", "args": ["a\tb", ""]}, "0123456789abcdef0123456789abcdef0123456789",)"
    R"( {"params": {"input": "\" \\ \/ \b \f \n \r \t \u00e9\u20ac\u0000\uffff end", "env": {"input": "x\ty"}}},)"
    R"( {"params": {"input": "plain, not moved"}}])";

// Gives every string decoded in the body its bytes in json-c too, so that
// json-c can compare the value.
void copyIntoJsonC(json_object* value) {
    if (json_object_is_type(value, json_type_string)) {
        // Only those have userdata: setting any other string to its own bytes
        // would hand json-c the buffer it frees.
        if (json_object_get_userdata(value) == nullptr) return;
        const std::string_view text = jsonStringText(value);
        if (json_object_set_string_len(value, text.data(), static_cast<int>(text.size())) != 1) {
            reportSystemError("Unable to allocate memory");
        }
    } else if (json_object_is_type(value, json_type_object)) {
        json_object_object_foreach(value, name, member) {
            static_cast<void>(name);
            copyIntoJsonC(member);
        }
    } else if (json_object_is_type(value, json_type_array)) {
        const std::size_t count = json_object_array_length(value);
        for (std::size_t i = 0; i < count; ++i) copyIntoJsonC(json_object_array_get_idx(value, i));
    }
}

bool sameValue(json_object* left, json_object* right) {
    if (left == nullptr || right == nullptr || json_object_equal(left, right) != 1) return false;
    const std::string leftText = json_object_to_json_string_ext(left, JSON_C_TO_STRING_PLAIN);
    return leftText == json_object_to_json_string_ext(right, JSON_C_TO_STRING_PLAIN);
}

enum class Decoding { Unproven, OutsideJsonC, JsonCAlone };

Decoding longStringDecoding = Decoding::Unproven;
JsonStringBuffer provenBuffer = jsonStringBuffer;

}  // namespace

char* jsonStringBuffer(json_object* string) { return const_cast<char*>(json_object_get_string(string)); }

// json-c gives a string object no userdata of its own: only a string decoded
// in the body has some.
std::string_view jsonStringText(json_object* string) {
    if (const auto* where = static_cast<const DecodedInBody*>(json_object_get_userdata(string))) {
        return std::string_view(where->data, where->size);
    }
    return std::string_view(json_object_get_string(string), static_cast<std::size_t>(json_object_get_string_len(string)));
}

bool proveLongStringDecoding(JsonStringBuffer buffer) {
    const JsonPtr outside(parseWithLongStrings(kProofBody, 0, buffer, nullptr));
    std::string inPlaceBody(kProofBody);
    const JsonPtr inPlace(parseWithLongStrings(inPlaceBody.c_str(), 0, buffer, inPlaceBody.data()));
    if (inPlace) copyIntoJsonC(inPlace.get());
    const JsonPtr jsonC(json_tokener_parse(kProofBody));
    const bool equal = sameValue(outside.get(), jsonC.get()) && sameValue(inPlace.get(), jsonC.get());
    provenBuffer = buffer;
    longStringDecoding = equal ? Decoding::OutsideJsonC : Decoding::JsonCAlone;
    if (!equal) {
        logInfo("Long strings of exec bodies are left to json-c: decoded into its string objects they did not "
                "give what json-c gives, so every exec body is parsed by json-c alone");
    }
    return equal;
}

json_object* parseExecBody(const char* body, std::size_t longString) {
    if (longStringDecoding == Decoding::Unproven) proveLongStringDecoding();
    if (longStringDecoding == Decoding::JsonCAlone) return json_tokener_parse(body);
    return parseWithLongStrings(body, longString, provenBuffer, nullptr);
}

json_object* parseExecBodyInPlace(char* body, std::size_t longString) {
    if (longStringDecoding == Decoding::Unproven) proveLongStringDecoding();
    if (longStringDecoding == Decoding::JsonCAlone) return json_tokener_parse(body);
    return parseWithLongStrings(body, longString, provenBuffer, body);
}
