// The query string as the web server hands it over: the grammar, the URL
// decoding of the values, and Request::parse that combines both.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "request/query.h"
#include "runtime/errors.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/fake_request.h"

namespace {

bool isKeyStart(char symbol) {
    return (symbol >= 'a' && symbol <= 'z') || (symbol >= 'A' && symbol <= 'Z') || symbol == '_';
}

bool isNameSymbol(char symbol) {
    static const std::string kPunctuation = "-+.~/%";
    return isKeyStart(symbol) || (symbol >= '0' && symbol <= '9') || kPunctuation.find(symbol) != std::string::npos;
}

bool consistsOfNameSymbols(const std::string& text) {
    for (char symbol : text) {
        if (!isNameSymbol(symbol)) return false;
    }
    return true;
}

// Every byte as %XX, so decoding must give the bytes back exactly.
std::string percentEncoded(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char byte : bytes) {
        encoded += '%';
        encoded += kDigits[byte >> 4];
        encoded += kDigits[byte & 0x0f];
    }
    return encoded;
}

void checkDecoding(const std::string& text) {
    const std::string decoded = urlDecode(text);
    requireThat(decoded.size() <= text.size(), "decoding never makes a value longer");
    if (text.find_first_of("%+") == std::string::npos) {
        requireThat(decoded == text, "a value without % or + decodes to itself");
    }
    requireThat(urlDecode(percentEncoded(text)) == text, "percent-encoded bytes decode to themselves");
}

// Returns the pairs, or nothing when the grammar refuses the text; a refusal
// leaves the map as it was.
bool parsedPairs(const std::string& text, std::map<std::string, std::string>& pairs) {
    try {
        parseQueryString(pairs, text);
        return true;
    } catch (const RequestError&) {
        requireThat(pairs.empty(), "a refused query string adds no pair");
        return false;
    }
}

void checkPairs(const std::string& text, const std::map<std::string, std::string>& pairs) {
    requireThat(!pairs.empty(), "an accepted query string gives at least one pair");
    for (const auto& pair : pairs) {
        requireThat(!pair.first.empty() && isKeyStart(pair.first[0]), "a name starts with a letter or _");
        requireThat(consistsOfNameSymbols(pair.first), "a name holds only the grammar's symbols");
        requireThat(consistsOfNameSymbols(pair.second), "a raw value holds only the grammar's symbols");
        requireThat(text.find(pair.first) != std::string::npos, "a name comes from the text");
    }
}

// The same text through the request: refused exactly when the grammar
// refuses it, and every parameter decoded once.
void checkRequest(const std::string& text, bool accepted, const std::map<std::string, std::string>& pairs) {
    FakeRequest request("POST", text);
    try {
        request.parse();
    } catch (const RequestError&) {
        requireThat(!accepted, "the request refuses only what the grammar refuses");
        return;
    }
    requireThat(accepted, "the request accepts only what the grammar accepts");
    for (const auto& pair : pairs) {
        requireThat(request.getParam(pair.first.c_str(), "GET") == urlDecode(pair.second),
                    "a parameter is its decoded value");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = inputText(data, size);
    std::map<std::string, std::string> pairs;
    const bool accepted = parsedPairs(text, pairs);
    if (accepted) checkPairs(text, pairs);
    checkRequest(text, accepted, pairs);
    checkDecoding(text);
    for (const auto& pair : pairs) checkDecoding(pair.second);
    return 0;
}
