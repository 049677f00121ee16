#include "security/access_key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/types.h>
#include <vector>

#include "encoding/base64.h"
#include "runtime/errors.h"
#include "runtime/fd.h"
#include "runtime/layout.h"
#include "runtime/log.h"
#include "security/switch_file.h"

namespace {

struct EvpMdCtxDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using UniqueEvpMdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter>;

struct Credentials {
    std::string user;
    std::string password;
};

const std::size_t kFieldsPerLine = 3;

std::string accessKeyPath() { return internalFile("auth"); }

[[noreturn]] void reportDigestError() {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    reportSystemError(formatString("Unable to compute MD5 digest: %s", text));
}

std::string toLowerHex(const unsigned char* bytes, unsigned int size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (unsigned int index = 0; index < size; ++index) {
        hex += kDigits[bytes[index] >> 4];
        hex += kDigits[bytes[index] & 0x0f];
    }
    return hex;
}

// "<scheme> <base64 of user:password>"; the scheme word is not examined.
Credentials parseCredentials(const std::string& headerValue) {
    const std::size_t blank = headerValue.find(' ');
    if (blank == std::string::npos) {
        throw RequestError("Invalid basic authentication header format: no delimiter between scheme and auth info" +
                           headerValue);
    }
    const std::string decoded = base64Decode(headerValue.substr(blank + 1));
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) {
        // Without a colon the text may well be a bare password: only its size
        // goes into the message, which the handler logs.
        throw RequestError(
            "Invalid basic authentication header format: no delimeter found between user and password in "
            "credentials of " +
            std::to_string(decoded.size()) + " bytes");
    }
    return {decoded.substr(0, colon), decoded.substr(colon + 1)};
}

bool isLineOfUser(const std::string& line, const std::string& user) {
    return line.size() > user.size() && line.compare(0, user.size(), user) == 0 && line[user.size()] == ':';
}

// True when this line lets the user in; logs why a line of the user did not.
bool lineAdmits(const std::string& line, const Credentials& credentials) {
    std::vector<std::string> fields;
    boost::split(fields, line, boost::is_any_of(":"));
    if (fields.size() != kFieldsPerLine) {
        logInfo("Malformed authentication line, invalid count of fields: " + std::to_string(fields.size()));
        return false;
    }
    if (matchesAccessKey(fields[0], fields[1], fields[2], credentials.password)) {
        logInfo("Authentication successs for user " + credentials.user);
        return true;
    }
    logInfo("Auth failed for user" + credentials.user);
    return false;
}

// Lines of a stream split at line feeds only: a carriage return stays part of
// its line. Owns the buffer that getline grows.
class LineReader {
public:
    explicit LineReader(FILE* file) : file_(file) {}
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    ~LineReader() { std::free(buffer_); }

    // False at the end of the stream, or when it cannot be read any further.
    bool next(std::string& line) {
        const ssize_t length = getline(&buffer_, &capacity_, file_);
        if (length == -1) return false;
        line.assign(buffer_, static_cast<std::size_t>(length));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return true;
    }

private:
    FILE* file_;
    char* buffer_ = nullptr;
    std::size_t capacity_ = 0;
};

UniqueFile openAccessKeyFile() {
    FileDescriptor file = openSwitchFile(accessKeyPath(), "the access key file", SwitchFileLinks::Follow);
    if (!file.valid()) return UniqueFile();
    FILE* stream = ::fdopen(file.get(), "r");
    if (stream == nullptr) {
        logError("Unable to open the access key file " + accessKeyPath() + ": " + std::strerror(errno));
        return UniqueFile();
    }
    file.release();
    return UniqueFile(stream);
}

// Reads the key file line by line and stops at the first line that admits the
// user. An unreadable file has no lines.
bool accessKeyFileAdmits(const Credentials& credentials) {
    const UniqueFile file = openAccessKeyFile();
    if (!file) return false;
    LineReader reader(file.get());
    std::string line;
    while (reader.next(line)) {
        if (isLineOfUser(line, credentials.user) && lineAdmits(line, credentials)) return true;
    }
    return false;
}

}  // namespace

bool isAccessKeyRequired() { return isSwitchedOnByFile(accessKeyPath()); }

void checkAccessKey(const std::string& authorizationHeader) {
    const Credentials credentials = parseCredentials(authorizationHeader);
    if (!accessKeyFileAdmits(credentials)) {
        throw RequestError("No valid authorization info found for supplied user " + credentials.user);
    }
}

bool matchesAccessKey(const std::string& user, const std::string& realm, const std::string& digest,
                      const std::string& password) {
    const std::string expected = md5Hex(user + ":" + realm + ":" + password);
    return digest.size() == expected.size() && CRYPTO_memcmp(digest.data(), expected.data(), expected.size()) == 0;
}

std::string md5Hex(const std::string& text) {
    UniqueEvpMdCtx context(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), text.c_str(), std::strlen(text.c_str())) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &digestSize) != 1) {
        reportDigestError();
    }
    return toLowerHex(digest, digestSize);
}
