// The lenient Base64 decoder of the access-key check: any text decodes
// without harm, and the canonical encoding of any bytes decodes back to them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "encoding/base64.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string canonicalBase64(const std::string& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned group = static_cast<unsigned char>(bytes[i]) << 16 |
                               static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) encoded += kAlphabet[(group >> shift) & 0x3f];
    }
    const std::size_t left = bytes.size() - i;
    if (left == 0) return encoded;
    unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    encoded += kAlphabet[(group >> 18) & 0x3f];
    encoded += kAlphabet[(group >> 12) & 0x3f];
    encoded += left == 2 ? kAlphabet[(group >> 6) & 0x3f] : '=';
    encoded += '=';
    return encoded;
}

// As mail and PEM files carry it: lines of 76 symbols, CRLF, a leading blank.
std::string wrappedLines(const std::string& encoded) {
    std::string wrapped = " \t";
    for (std::size_t start = 0; start < encoded.size(); start += 76) wrapped += encoded.substr(start, 76) + "\r\n";
    return wrapped;
}

// Every four symbols give at most three bytes; a last group of one symbol
// still gives one.
std::size_t largestDecodedSize(std::size_t textSize) { return (textSize + 3) / 4 * 3; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    discardStandardErrorStream();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = inputText(data, size);
    requireThat(base64Decode(text).size() <= largestDecodedSize(text.size()), "decoding never grows past 3/4");
    const std::string encoded = canonicalBase64(text);
    requireThat(base64Decode(encoded) == text, "the canonical encoding of any bytes decodes to them");
    requireThat(base64Decode(wrappedLines(encoded)) == text, "line breaks and blanks are skipped");
    requireThat(base64Decode(encoded + "=" + text) == text, "nothing after \"=\" is read");
    return 0;
}
