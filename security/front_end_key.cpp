#include "security/front_end_key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "request/request.h"
#include "runtime/errors.h"
#include "runtime/fd.h"
#include "runtime/layout.h"
#include "runtime/log.h"
#include "security/switch_file.h"

namespace {

// Far above any key worth making (the package's is 64 hexadecimal digits); a
// larger file is a mistake that should not be read whole for every request.
const std::size_t kMaxKeySize = 4096;

using Sha256 = std::array<unsigned char, 32>;

std::string keyFilePath(const char* name) { return combinePaths(internalDir(), name); }

[[noreturn]] void refuseFrontEnd(const std::string& reason) {
    throw RequestError("Untrusted front end", 403, "Untrusted front end: " + reason);
}

void logKeyFileError(const std::string& path, const std::string& reason) {
    logError("Unable to read the front-end key file " + path + ": " + reason);
}

// The file's bytes, or nothing (with an ERROR line) when it cannot be read
// whole.
std::optional<std::string> readKeyFile(const std::string& path) {
    const FileDescriptor file = openSwitchFile(path, "the front-end key file", SwitchFileLinks::Refuse);
    if (!file.valid()) return std::nullopt;
    std::string key;
    char buffer[kMaxKeySize + 1];
    for (;;) {
        const ssize_t count = retryOnEintr([&] { return ::read(file.get(), buffer, sizeof buffer); });
        if (count < 0) {
            logKeyFileError(path, std::strerror(errno));
            return std::nullopt;
        }
        if (count == 0) return key;
        key.append(buffer, static_cast<std::size_t>(count));
        if (key.size() > kMaxKeySize) {
            logKeyFileError(path, "longer than " + std::to_string(kMaxKeySize) + " bytes");
            return std::nullopt;
        }
    }
}

// The keys that admit someone, from the key files that stand at their paths;
// why each other one admits nobody goes into failures.
std::vector<std::string> readKeys(const std::vector<std::string>& paths, std::vector<std::string>& failures) {
    std::vector<std::string> keys;
    for (const std::string& path : paths) {
        const std::optional<std::string> key = readKeyFile(path);
        if (!key) {
            failures.push_back("the key file " + path + " cannot be read");
        } else if (key->empty()) {
            failures.push_back("the key file " + path + " is empty, which admits nobody");
        } else {
            keys.push_back(*key);
        }
    }
    return keys;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string text;
    for (const std::string& part : texts) text += (text.empty() ? "" : "; ") + part;
    return text;
}

bool sha256(const std::string& text, Sha256& digest) {
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) == 1 &&
        size == digest.size()) {
        return true;
    }
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    ERR_clear_error();
    logError(std::string("Unable to compute SHA-256 digest: ") + reason);
    return false;
}

}  // namespace

bool frontEndKeyMatches(const std::string& sent, const std::string& key) {
    // Digests of equal size: CRYPTO_memcmp then takes the same time for every
    // pair, whatever their lengths and wherever they first differ.
    Sha256 sentDigest;
    Sha256 keyDigest;
    if (!sha256(sent, sentDigest) || !sha256(key, keyDigest)) return false;
    const bool equal = CRYPTO_memcmp(sentDigest.data(), keyDigest.data(), keyDigest.size()) == 0;
    return equal && !key.empty();
}

void verifyFrontEnd(Request& request) {
    std::vector<std::string> paths;
    for (const char* name : {kFrontEndKeyFileName, kNextFrontEndKeyFileName}) {
        const std::string path = keyFilePath(name);
        if (isSwitchedOnByFile(path)) paths.push_back(path);
    }
    if (paths.empty()) return;
    std::vector<std::string> failures;
    const std::vector<std::string> keys = readKeys(paths, failures);
    if (keys.empty()) refuseFrontEnd(joined(failures));
    std::string sent;
    try {
        sent = request.getHeader(kFrontEndKeyParameter);
    } catch (const RequestError&) {
        refuseFrontEnd(std::string("the request carries no ") + kFrontEndKeyParameter);
    }
    // Every key is compared, so the time taken does not tell which one matched.
    bool admitted = false;
    for (const std::string& key : keys) admitted = frontEndKeyMatches(sent, key) || admitted;
    if (!admitted) {
        refuseFrontEnd(std::string("the request's ") + kFrontEndKeyParameter +
                       (keys.size() == 1 ? " does not match the key file" : " matches neither key file"));
    }
}
