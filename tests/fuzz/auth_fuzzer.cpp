// The access-key check: an Authorization header value against a key file.
// The input's first line is the header value, the rest is the key file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "encoding/base64.h"
#include "runtime/errors.h"
#include "runtime/layout.h"
#include "security/access_key.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct Case {
    std::string header;
    std::string keyFile;
};

Case splitInput(const std::string& text) {
    const std::size_t newline = text.find('\n');
    if (newline == std::string::npos) return {text, std::string()};
    return {text.substr(0, newline), text.substr(newline + 1)};
}

// The user the header names, read independently of the code under test.
std::string headerUser(const std::string& header) {
    const std::string decoded = base64Decode(header.substr(header.find(' ') + 1));
    return decoded.substr(0, decoded.find(':'));
}

bool isDigest(const std::string& text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// "user:realm:digest" with exactly two colons and a well-formed digest.
bool isKeyLineOf(const std::string& line, const std::string& user) {
    const std::size_t first = line.find(':');
    if (first == std::string::npos || line.compare(0, first, user) != 0) return false;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string::npos || line.find(':', second + 1) != std::string::npos) return false;
    return isDigest(line.substr(second + 1));
}

bool hasKeyLineOf(const std::string& keyFile, const std::string& user) {
    std::size_t start = 0;
    while (start < keyFile.size()) {
        const std::size_t end = keyFile.find('\n', start);
        const std::size_t length = end == std::string::npos ? std::string::npos : end - start;
        if (isKeyLineOf(keyFile.substr(start, length), user)) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// Many inputs differ only in their header: the key file is written again only
// when its content changes.
void provideKeyFile(const std::string& content) {
    static std::string written;
    static bool exists = false;
    if (exists && content == written) return;
    replaceFile(combinePaths(internalDir(), "auth"), content);
    written = content;
    exists = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    discardStandardErrorStream();
    useScratchAgentRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Case input = splitInput(inputText(data, size));
    provideKeyFile(input.keyFile);
    try {
        checkAccessKey(input.header);
        requireThat(hasKeyLineOf(input.keyFile, headerUser(input.header)),
                    "an admitted user has a well-formed line of their own");
    } catch (const RequestError&) {
    }
    keepAgentLogShort();
    return 0;
}
