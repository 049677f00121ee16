#include "encoding/base64.h"

#include <cstdio>

namespace {

constexpr int kAbsent = -1;

int alphabetValue(unsigned char symbol) {
    if (symbol >= 'A' && symbol <= 'Z') return symbol - 'A';
    if (symbol >= 'a' && symbol <= 'z') return symbol - 'a' + 26;
    if (symbol >= '0' && symbol <= '9') return symbol - '0' + 52;
    if (symbol == '+') return 62;
    if (symbol == '/') return 63;
    return kAbsent;
}

bool isBlank(char symbol) {
    return symbol == ' ' || symbol == '\t' || symbol == '\n' || symbol == '\r';
}

void reportBadSymbol(char symbol) {
    std::string message = "Bad base64 symbol: ";
    message += symbol;
    message += '\n';
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
}

// Reads one symbol from text at position: its value, or kAbsent at the end of
// the text and at "=". The "=" is never consumed, so the data ends there.
int readSymbol(const std::string& text, std::size_t& position) {
    while (position < text.size()) {
        char symbol = text[position];
        if (symbol == '=') return kAbsent;
        ++position;
        int value = alphabetValue(static_cast<unsigned char>(symbol));
        if (value != kAbsent) return value;
        if (!isBlank(symbol)) reportBadSymbol(symbol);
    }
    return kAbsent;
}

}  // namespace

std::string base64Decode(const std::string& text) {
    std::string decoded;
    std::size_t position = 0;
    for (;;) {
        int values[4];
        int count = 0;
        for (int& value : values) {
            value = readSymbol(text, position);
            if (value == kAbsent) {
                value = 0;
            } else {
                ++count;
            }
        }
        if (count == 0) break;
        const char bytes[3] = {
            static_cast<char>(values[0] * 4 + values[1] / 16),
            static_cast<char>((values[1] % 16) * 16 + values[2] / 4),
            static_cast<char>((values[2] % 4) * 64 + values[3]),
        };
        // A last group of one symbol still gives a byte, two symbols give one,
        // three give two.
        decoded.append(bytes, count == 4 ? 3 : count == 3 ? 2 : 1);
    }
    return decoded;
}
