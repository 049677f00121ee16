#include "security/client_cert.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "request/request.h"
#include "runtime/errors.h"
#include "runtime/fd.h"
#include "runtime/layout.h"
#include "runtime/log.h"
#include "security/switch_file.h"

namespace {

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct X509StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct X509StoreCtxDeleter {
    void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};

using UniqueBio = std::unique_ptr<BIO, BioDeleter>;
using UniqueX509 = std::unique_ptr<X509, X509Deleter>;
using UniqueX509Store = std::unique_ptr<X509_STORE, X509StoreDeleter>;
using UniqueX509StoreCtx = std::unique_ptr<X509_STORE_CTX, X509StoreCtxDeleter>;

const char* const kClientCertHeader = "SSL_CLIENT_CERT";
const char* const kRootChainFileName = "rootchain.pem";
// Every refusal of the certificate step is the client's lack of credentials,
// never a fault of the agent.
const int kForbidden = 403;

std::string rootChainPath() { return internalFile(kRootChainFileName); }

// The library's text for the oldest error in its queue; the queue is emptied
// so that nothing of this request is reported by a later one.
std::string takeSslErrorText() {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return text;
}

[[noreturn]] void reportSslError() {
    reportSystemError(formatString("SSL error: %s", takeSslErrorText().c_str()), kForbidden);
}

std::string clientCertificatePem(Request& request) {
    try {
        return request.getHeader(kClientCertHeader);
    } catch (const RequestError& missing) {
        // Same text, without the prefix the constructor adds again.
        const std::string text = missing.what();
        const std::size_t prefixSize = std::char_traits<char>::length(RequestError::kPrefix);
        throw RequestError(text.compare(0, prefixSize, RequestError::kPrefix) == 0 ? text.substr(prefixSize) : text,
                           kForbidden);
    }
}

// The first PEM certificate of SSL_CLIENT_CERT; anything after it is ignored.
UniqueX509 readClientCertificate(Request& request) {
    const std::string pem = clientCertificatePem(request);
    ERR_clear_error();
    // Length -1: the text ends at its first NUL, as the web server's variable does.
    UniqueBio bio(BIO_new_mem_buf(pem.c_str(), -1));
    if (!bio) reportSslError();
    char emptyPassPhrase[] = "";
    UniqueX509 certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, emptyPassPhrase));
    if (!certificate) reportSslError();
    return certificate;
}

std::string entryText(const X509_NAME_ENTRY* entry) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<std::size_t>(ASN1_STRING_length(data)));
    return text.substr(0, text.find('\0'));
}

IssuerFields issuerFieldsOf(const X509* certificate) {
    IssuerFields fields;
    const X509_NAME* issuer = X509_get_issuer_name(certificate);
    const int count = X509_NAME_entry_count(issuer);
    for (int index = 0; index < count; ++index) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(issuer, index);
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
        const char* shortName = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
        if (shortName == nullptr) continue;
        fields[shortName] = entryText(entry);
    }
    return fields;
}

std::string fieldOrEmpty(const IssuerFields& fields, const char* name) {
    const auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
}

bool hasExpectedIssuer(const IssuerFields& fields) {
    if (fieldOrEmpty(fields, "CN") != kExpectedIssuerCommonName) return false;
    return fieldOrEmpty(fields, "emailAddress") == kExpectedIssuerEmail ||
           fieldOrEmpty(fields, "E") == kExpectedIssuerEmail;
}

void logVerificationFailure(const std::string& reason) {
    logInfo(formatString("Client certificate verification failed: %s", reason.c_str()));
}

struct X509InfoStackDeleter {
    void operator()(STACK_OF(X509_INFO) * infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};
using UniqueX509Infos = std::unique_ptr<STACK_OF(X509_INFO), X509InfoStackDeleter>;

// Adds the certificates and revocation lists of a PEM stream to the store;
// how many it added.
int addPemObjects(X509_STORE* store, BIO* pem) {
    const UniqueX509Infos infos(PEM_X509_INFO_read_bio(pem, nullptr, nullptr, const_cast<char*>("")));
    if (!infos) return 0;
    int added = 0;
    for (int index = 0; index < sk_X509_INFO_num(infos.get()); ++index) {
        const X509_INFO* info = sk_X509_INFO_value(infos.get(), index);
        if (info->x509 != nullptr) {
            if (X509_STORE_add_cert(store, info->x509) != 1) return 0;
            ++added;
        }
        if (info->crl != nullptr) {
            if (X509_STORE_add_crl(store, info->crl) != 1) return 0;
            ++added;
        }
    }
    return added;
}

// Every certificate of rootchain.pem becomes a trust anchor; a file without a
// usable certificate trusts nobody. Read through the descriptor that was
// checked to be a regular file: a FIFO put in its place must not hold the
// request.
UniqueX509Store loadRootChain() {
    const std::string path = rootChainPath();
    const FileDescriptor file = openSwitchFile(path, "the root chain", SwitchFileLinks::Follow);
    if (!file.valid()) return nullptr;
    UniqueX509Store store(X509_STORE_new());
    UniqueBio pem(BIO_new_fd(file.get(), BIO_NOCLOSE));
    if (!store || !pem) {
        logVerificationFailure("cannot create a certificate store: " + takeSslErrorText());
        return nullptr;
    }
    if (addPemObjects(store.get(), pem.get()) == 0) {
        const std::string reason = ERR_peek_error() == 0 ? "no certificate found" : takeSslErrorText();
        logVerificationFailure("no usable certificate in " + path + ": " + reason);
        return nullptr;
    }
    ERR_clear_error();
    return store;
}

bool verifiesAgainstRootChain(X509* certificate) {
    UniqueX509Store store = loadRootChain();
    if (!store) return false;
    UniqueX509StoreCtx context(X509_STORE_CTX_new());
    // The SSL-client purpose refuses a certificate (or a CA above it) whose
    // extended key usage leaves out clientAuth, such as a server certificate
    // of the same CA; one without that extension is not restricted.
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), certificate, nullptr) != 1 ||
        X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_CLIENT) != 1) {
        logVerificationFailure("cannot prepare the verification: " + takeSslErrorText());
        return false;
    }
    const bool verified = X509_verify_cert(context.get()) == 1;
    if (!verified) {
        logVerificationFailure(X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())));
    }
    ERR_clear_error();
    return verified;
}

}  // namespace

bool isClientCheckEnabled() { return isSwitchedOnByFile(rootChainPath()); }

IssuerFields readIssuerFields(Request& request) { return issuerFieldsOf(readClientCertificate(request).get()); }

bool isTrustedClient(Request& request) {
    const UniqueX509 certificate = readClientCertificate(request);
    if (!hasExpectedIssuer(issuerFieldsOf(certificate.get()))) return false;
    return verifiesAgainstRootChain(certificate.get());
}
