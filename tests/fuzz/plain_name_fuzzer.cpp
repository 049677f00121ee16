// The plain-name check that guards transaction ids and uploaded file names,
// the join that follows it, the escaped form that messages show, and the
// escaping of every text the log writes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "protocol/printable.h"
#include "runtime/layout.h"
#include "runtime/log.h"
#include "runtime/plain_name.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The directories names are joined to: the transactions' directory, one
// transaction's directory, a relative one and the file system's root.
std::string directoryFor(std::uint8_t selector) {
    switch (selector % 4) {
        case 0:
            return tmpDir();
        case 1:
            return combinePaths(tmpDir(), "transaction");
        case 2:
            return "tmp";
        default:
            return "/";
    }
}

// An accepted name joined to a directory names an entry directly inside it,
// and the system sees the whole path.
void checkJoin(const std::string& directory, const std::string& name) {
    const std::string joined = combinePaths(directory, name);
    requireThat(std::strlen(joined.c_str()) == joined.size(), "the joined path has no NUL byte");
    requireThat(parentPath(joined) == directory, "the joined path's parent is the directory");
    requireThat(joined.size() > name.size() && joined.compare(joined.size() - name.size(), name.size(), name) == 0,
                "the joined path ends with the name");
    const std::string entry = joined.substr(joined.find_last_of('/') + 1);
    requireThat(entry == name && entry != "." && entry != "..", "the last element is the name itself");
}

int hexValue(char digit) { return digit <= '9' ? digit - '0' : digit - 'a' + 10; }

// printableName must leave nothing that ends or rewrites a log line, and must
// show the name exactly: undoing the escapes gives it back.
void checkPrintable(const std::string& name) {
    const std::string shown = printableName(name);
    std::string restored;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(shown[i]);
        requireThat(byte >= 0x20 && byte != 0x7f, "a shown name has no control byte");
        if (byte != '\\') {
            restored += shown[i];
            continue;
        }
        requireThat(i + 3 < shown.size() && shown[i + 1] == 'x', "a backslash starts an escape");
        restored += static_cast<char>(hexValue(shown[i + 2]) * 16 + hexValue(shown[i + 3]));
        i += 3;
    }
    requireThat(restored == name, "a shown name reads back as the name");
}

// The log's escaping keeps every byte but the control bytes, and writes each of
// those as its own \xNN: nothing can end a line, and nothing is lost.
void checkLogEscaping(const std::string& text) {
    static const char kDigits[] = "0123456789abcdef";
    const std::string escaped = escapeControlBytes(text);
    std::size_t at = 0;
    for (const unsigned char byte : text) {
        if (byte >= 0x20 && byte != 0x7f) {
            requireThat(at < escaped.size() && escaped[at] == static_cast<char>(byte), "a printable byte is kept");
            ++at;
            continue;
        }
        const char expected[] = {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0x0f]};
        requireThat(escaped.compare(at, 4, expected, 4) == 0, "a control byte becomes its escape");
        at += 4;
    }
    requireThat(at == escaped.size(), "the escaped text holds nothing else");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    useScratchAgentRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string name = inputText(data + 1, size - 1);
    if (isPlainName(name)) checkJoin(directoryFor(data[0]), name);
    checkPrintable(name);
    checkLogEscaping(name);
    return 0;
}
