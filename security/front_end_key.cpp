#include "security/front_end_key.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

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

std::string frontEndKeyPath() { return combinePaths(internalDir(), kFrontEndKeyFileName); }

[[noreturn]] void refuseFrontEnd(const std::string& reason) {
    throw RequestError("Untrusted front end", 403, "Untrusted front end: " + reason);
}

void logKeyFileError(const std::string& path, const std::string& reason) {
    logError("Unable to read the front-end key file " + path + ": " + reason);
}

// The file's bytes, or nothing (with an ERROR line) when it cannot be read
// whole. O_NONBLOCK: a FIFO put in its place must not hold the request.
std::optional<std::string> readKeyFile(const std::string& path) {
    const FileDescriptor file(
        retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
    if (!file.valid()) {
        logKeyFileError(path, std::strerror(errno));
        return std::nullopt;
    }
    struct stat status;
    if (::fstat(file.get(), &status) != 0) {
        logKeyFileError(path, std::strerror(errno));
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        logKeyFileError(path, "not a regular file");
        return std::nullopt;
    }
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
    const std::string path = frontEndKeyPath();
    if (!isSwitchedOnByFile(path)) return;
    const std::optional<std::string> key = readKeyFile(path);
    if (!key) refuseFrontEnd("the key file " + path + " cannot be read");
    if (key->empty()) refuseFrontEnd("the key file " + path + " is empty, which admits nobody");
    std::string sent;
    try {
        sent = request.getHeader(kFrontEndKeyParameter);
    } catch (const RequestError&) {
        refuseFrontEnd(std::string("the request carries no ") + kFrontEndKeyParameter);
    }
    if (!frontEndKeyMatches(sent, *key)) {
        refuseFrontEnd(std::string("the request's ") + kFrontEndKeyParameter + " does not match the key file");
    }
}
