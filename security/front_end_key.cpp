#include "security/front_end_key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "request/request.h"
#include "runtime/errors.h"
#include "runtime/fd.h"
#include "runtime/file_watch.h"
#include "runtime/layout.h"
#include "runtime/log.h"
#include "security/switch_file.h"

namespace {

// Far above any key worth making (the package's is 64 hexadecimal digits); a
// larger file is a mistake that should not be read whole for every request.
const std::size_t kMaxKeySize = 4096;
// File times are kept at the clock's tick, not to the nanosecond: a file
// changed within this much of being read may change again, its size kept,
// without its times showing it, so its digest is not kept.
const long long kSettledNs = 1000000000LL;

using Sha256 = std::array<unsigned char, 32>;

std::string keyFilePath(const char* name) { return internalFile(name); }

[[noreturn]] void refuseFrontEnd(const std::string& reason) {
    throw RequestError("Untrusted front end", 403, "Untrusted front end: " + reason);
}

void reportKeyFileError(ErrorLines errors, const std::string& path, const std::string& reason) {
    const std::string message = "Unable to read the front-end key file " + path + ": " + reason;
    if (errors == nullptr) {
        logError(message);
    } else {
        errors->push_back(message);
    }
}

struct EvpMdDeleter {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct EvpMdCtxDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Every request digests its key: the algorithm is fetched from the provider
// once and one context is reused, where EVP_Digest would fetch and allocate
// both each time (most of the check's own cost).
class Sha256Digester {
public:
    Sha256Digester() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), context_(EVP_MD_CTX_new()) {}

    bool digest(const std::string& text, Sha256& digest) {
        unsigned int size = 0;
        return md_ && context_ && EVP_DigestInit_ex2(context_.get(), md_.get(), nullptr) == 1 &&
               EVP_DigestUpdate(context_.get(), text.data(), text.size()) == 1 &&
               EVP_DigestFinal_ex(context_.get(), digest.data(), &size) == 1 && size == digest.size();
    }

private:
    std::unique_ptr<EVP_MD, EvpMdDeleter> md_;
    std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter> context_;
};

bool sha256(const std::string& text, Sha256& digest) {
    static Sha256Digester digester;
    if (digester.digest(text, digest)) return true;
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    ERR_clear_error();
    logError(std::string("Unable to compute SHA-256 digest: ") + reason);
    return false;
}

long long nanoseconds(const timespec& time) { return time.tv_sec * 1000000000LL + time.tv_nsec; }

// What tells one key file from another at the same path: a rename over it
// brings another inode, a write changes its times, a chmod or chown its
// ctime and owner or mode, and the reader matters for what can be read.
struct KeyFileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedNs = 0;
    long long changedNs = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    uid_t reader = 0;

    static KeyFileIdentity of(const struct stat& status) {
        return {status.st_dev,
                status.st_ino,
                status.st_size,
                nanoseconds(status.st_mtim),
                nanoseconds(status.st_ctim),
                status.st_mode,
                status.st_uid,
                status.st_gid,
                ::geteuid()};
    }
    bool operator==(const KeyFileIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modifiedNs == other.modifiedNs && changedNs == other.changedNs && mode == other.mode &&
               owner == other.owner && group == other.group && reader == other.reader;
    }
};

// A key file that admits someone as last read, or the absence of one.
struct KeyFile {
    bool absent = false;
    KeyFileIdentity identity;
    Sha256 digest{};
    // Read at least a second after its last change: its identity alone then
    // tells whether it is still the same.
    bool settled = false;
    // The file watch's stamp of the path when it was last looked up.
    WatchStamp stamp = kUnknownStamp;
};

// What was read at each path, kept only while the file is the same one: with
// the file watch's word a request costs no lookup at all; without it, an
// lstat per key file instead of an open, a read and a digest. A key file
// that cannot be read or is empty is never kept, so its ERROR lines come with
// every request as before.
std::map<std::string, KeyFile>& keptKeyFiles() {
    static std::map<std::string, KeyFile> kept;
    return kept;
}

bool settledWhenRead(const struct stat& status) {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    const long long nowNs = nanoseconds(now);
    return nanoseconds(status.st_mtim) + kSettledNs < nowNs && nanoseconds(status.st_ctim) + kSettledNs < nowNs;
}

enum class Lookup { Absent, Kept, ReadAgain };

// Absent only when lstat confirms nothing stands at the path (or the watch
// says nothing changed since it did); Kept when the regular file there is the
// one whose digest is kept.
Lookup lookUpKeyFile(const std::string& path, WatchStamp stamp, const KeyFile*& kept) {
    const auto found = keptKeyFiles().find(path);
    if (stamp != kUnknownStamp && found != keptKeyFiles().end() && found->second.stamp == stamp) {
        kept = &found->second;
        return found->second.absent ? Lookup::Absent : Lookup::Kept;
    }
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            if (stamp == kUnknownStamp) {
                keptKeyFiles().erase(path);
            } else {
                keptKeyFiles()[path] = KeyFile{true, {}, {}, false, stamp};
            }
            return Lookup::Absent;
        }
        return Lookup::ReadAgain;
    }
    if (!S_ISREG(status.st_mode) || found == keptKeyFiles().end() || found->second.absent ||
        !found->second.settled || !(found->second.identity == KeyFileIdentity::of(status))) {
        return Lookup::ReadAgain;
    }
    found->second.stamp = stamp;
    kept = &found->second;
    return Lookup::Kept;
}

// The file's bytes, or nothing (with an ERROR line) when it cannot be read
// whole; status gets what fstat said of the file that was read.
std::optional<std::string> readKeyFile(const std::string& path, struct stat& status, ErrorLines errors) {
    const FileDescriptor file = openSwitchFile(path, "the front-end key file", SwitchFileLinks::Refuse, errors);
    if (!file.valid()) return std::nullopt;
    if (::fstat(file.get(), &status) != 0) {
        reportKeyFileError(errors, path, std::strerror(errno));
        return std::nullopt;
    }
    std::string key;
    char buffer[kMaxKeySize + 1];
    for (;;) {
        const ssize_t count = retryOnEintr([&] { return ::read(file.get(), buffer, sizeof buffer); });
        if (count < 0) {
            reportKeyFileError(errors, path, std::strerror(errno));
            return std::nullopt;
        }
        if (count == 0) return key;
        key.append(buffer, static_cast<std::size_t>(count));
        if (key.size() > kMaxKeySize) {
            reportKeyFileError(errors, path, "longer than " + std::to_string(kMaxKeySize) + " bytes");
            return std::nullopt;
        }
    }
}

// The digest of the key file at path, read afresh; nothing when it admits
// nobody, with the reason in failures.
std::optional<Sha256> readKeyDigest(const std::string& path, WatchStamp stamp, std::vector<std::string>& failures,
                                    ErrorLines errors) {
    keptKeyFiles().erase(path);
    struct stat status;
    const std::optional<std::string> key = readKeyFile(path, status, errors);
    if (!key) {
        failures.push_back("the key file " + path + " cannot be read");
        return std::nullopt;
    }
    if (key->empty()) {
        failures.push_back("the key file " + path + " is empty, which admits nobody");
        return std::nullopt;
    }
    KeyFile read{false, KeyFileIdentity::of(status), {}, settledWhenRead(status), stamp};
    if (!sha256(*key, read.digest)) {
        failures.push_back("the key file " + path + " cannot be read");
        return std::nullopt;
    }
    // The watch reports a write of the same size within the same second,
    // which the file's times may not show.
    if (read.settled || stamp != kUnknownStamp) keptKeyFiles()[path] = read;
    return read.digest;
}

// The digests of the keys that admit someone, from the key files that stand
// at their paths; why each other one admits nobody goes into failures.
// switchedOn: whether any key file stands at its path.
std::vector<Sha256> keyDigests(std::vector<std::string>& failures, bool& switchedOn, ErrorLines errors) {
    std::vector<Sha256> digests;
    switchedOn = false;
    // Both key files from one look at the watch's queue.
    const NoticedFileChanges noticed;
    for (const char* name : {kFrontEndKeyFileName, kNextFrontEndKeyFileName}) {
        const std::string path = keyFilePath(name);
        const WatchStamp stamp = watchStamp(path, WatchFor::Contents);
        const KeyFile* kept = nullptr;
        const Lookup lookup = lookUpKeyFile(path, stamp, kept);
        if (lookup == Lookup::Absent) continue;
        if (lookup == Lookup::Kept) {
            switchedOn = true;
            digests.push_back(kept->digest);
            continue;
        }
        // Looked up again for its verdict and ERROR line: the file may be
        // gone since, or the lookup may fail for a reason worth logging.
        if (!lookUpSwitchFile(path, errors)) continue;
        switchedOn = true;
        if (std::optional<Sha256> digest = readKeyDigest(path, stamp, failures, errors)) digests.push_back(*digest);
    }
    return digests;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string text;
    for (const std::string& part : texts) text += (text.empty() ? "" : "; ") + part;
    return text;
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

void verifyFrontEndKey(const std::optional<std::string>& sent, ErrorLines errors) {
    std::vector<std::string> failures;
    bool switchedOn = false;
    const std::vector<Sha256> keys = keyDigests(failures, switchedOn, errors);
    if (!switchedOn) return;
    if (keys.empty()) refuseFrontEnd(joined(failures));
    if (!sent) refuseFrontEnd(std::string("the request carries no ") + kFrontEndKeyParameter);
    // Digests of equal size: CRYPTO_memcmp then takes the same time for every
    // key, whatever the lengths and wherever they first differ; every key is
    // compared, so the time taken does not tell which one matched either.
    Sha256 sentDigest;
    const bool digested = sha256(*sent, sentDigest);
    bool admitted = false;
    for (const Sha256& key : keys) {
        admitted = (CRYPTO_memcmp(sentDigest.data(), key.data(), key.size()) == 0 && digested) || admitted;
    }
    if (!admitted) {
        refuseFrontEnd(std::string("the request's ") + kFrontEndKeyParameter +
                       (keys.size() == 1 ? " does not match the key file" : " matches neither key file"));
    }
}

void verifyFrontEnd(Request& request, ErrorLines errors) {
    std::optional<std::string> sent;
    try {
        sent = request.getHeader(kFrontEndKeyParameter);
    } catch (const RequestError&) {
    }
    verifyFrontEndKey(sent, errors);
}
