/*
 * Tests the client-certificate check. A root-chain file in the internal directory switches it on,
 * and the PEM in the request's SSL_CLIENT_CERT header is parsed for its issuer attributes. A
 * certificate is trusted only when the issuer's last common name and e-mail address equal the
 * expected ones exactly and it verifies for client use against that file. TestPki builds every
 * certificate once per process with the openssl tool, and tests pick them by file name. Each test
 * starts with the root chain removed and the log cleared, and table tests compare the verdict and
 * the verification failures logged.
 */
#include "security/client_cert.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/errors.h"
#include "tests/security/sandbox.h"
#include "tests/support/fake_request.h"

namespace {

// The impostor CA reuses this name with another key, so only signature verification can tell it
// from the real CA.
const char* const kIssuerSubject = "/O=ZRB/CN=ZRB CA/emailAddress=support@zrb.example";

// Certificates made with the openssl tool once per test process, each known by
// the name of its file; a CA's client certificate is "<ca>-client".
class TestPki {
public:
    // Function-local static: the certificates are made on first use and shared by every later
    // test; an openssl failure throws from here into the test that first asked.
    static const TestPki& instance() {
        static const TestPki pki;
        return pki;
    }

    std::string pem(const std::string& name) const { return readWholeFile(dir_ / (name + ".pem")); }
    std::string privateKey(const std::string& name) const { return readWholeFile(dir_ / (name + ".key")); }
    // Converts on every call and overwrites the .der file, since only PEM files are made up front.
    std::string der(const std::string& name) const {
        run({"openssl", "x509", "-in", dir_ / (name + ".pem"), "-outform", "DER", "-out", dir_ / (name + ".der")});
        return readWholeFile(dir_ / (name + ".der"));
    }

private:
    TestPki() {
        // req needs a distinguished_name section even when -subj gives the whole subject, hence
        // the empty one; the v3_* sections mark CAs, and the eku_* sections give a leaf its
        // extended key usage.
        writeWholeFile(dir_ / "openssl.cnf",
                       "[ req ]\n"
                       "distinguished_name = empty\n"
                       "[ empty ]\n"
                       "[ v3_ca ]\n"
                       "basicConstraints = critical, CA:TRUE\n"
                       "keyUsage = critical, keyCertSign, cRLSign\n"
                       "subjectKeyIdentifier = hash\n"
                       "authorityKeyIdentifier = keyid\n"
                       "[ v3_server_ca ]\n"
                       "basicConstraints = critical, CA:TRUE\n"
                       "keyUsage = critical, keyCertSign, cRLSign\n"
                       "extendedKeyUsage = serverAuth\n"
                       "subjectKeyIdentifier = hash\n"
                       "authorityKeyIdentifier = keyid\n"
                       "[ eku_client ]\nextendedKeyUsage = clientAuth\n"
                       "[ eku_server ]\nextendedKeyUsage = serverAuth\n"
                       "[ eku_both ]\nextendedKeyUsage = serverAuth, clientAuth\n"
                       "[ eku_mail ]\nextendedKeyUsage = emailProtection\n");
        // Later certificates are signed with keys of earlier ones, so each CA is made before
        // anything it signs.
        makeSelfSigned("ca", kIssuerSubject);
        signRequest("ca-client", "/O=Customer/CN=client.example", "ca");
        // Both periods lie wholly outside the present, so verification reports the certificate as
        // expired or as not yet valid.
        signRequestForPeriod("expired", "/CN=expired.example", "ca", "20200101000000Z", "20210101000000Z");
        signRequestForPeriod("future", "/CN=future.example", "ca", "20900101000000Z", "20910101000000Z");

        // Same issuer name as the real CA, other key.
        makeSelfSigned("impostor", kIssuerSubject);
        signRequest("impostor-client", "/CN=client.example", "impostor");

        // Each of these CAs differs from the expected issuer name in one detail, so its client can
        // fail on the issuer name alone.
        makeCaWithClient("lowercase", "/CN=zrb ca/emailAddress=support@zrb.example");
        makeCaWithClient("blank", "/CN=ZRB CA /emailAddress=support@zrb.example");
        makeCaWithClient("mailcase", "/CN=ZRB CA/emailAddress=Support@zrb.example");
        makeCaWithClient("nomail", "/O=ZRB/CN=ZRB CA");
        // Carries the expected e-mail address in its own subject, so a check that read the subject
        // instead of the issuer would pass it.
        signRequest("nomail-mailsubject", "/CN=client.example/emailAddress=support@zrb.example", "nomail");
        // Two common names in opposite order, to show which one the issuer check and
        // readIssuerFields keep.
        makeCaWithClient("cnlast", "/CN=Other CA/CN=ZRB CA/emailAddress=support@zrb.example");
        makeCaWithClient("cnfirst", "/CN=ZRB CA/CN=Other CA/emailAddress=support@zrb.example");

        makeSelfSigned("root", "/O=ZRB/CN=ZRB Root");
        // The intermediate has the expected name without an organization and is a CA through
        // v3_ca, so its clients verify only while it is in the chain.
        signRequest("intermediate", "/CN=ZRB CA/emailAddress=support@zrb.example", "root", "v3_ca");
        signRequest("intermediate-client", "/CN=client.example", "intermediate");

        // Extended key usage of the leaf ("eku-*", issued by the CA), and a CA
        // between root and leaf that is itself restricted to servers.
        for (const char* usage : {"client", "server", "both", "mail"}) {
            signRequest(std::string("eku-") + usage, "/CN=client.example", "ca", std::string("eku_") + usage);
        }
        // Same name as the intermediate, but its serverAuth usage restricts every certificate
        // below it.
        signRequest("server-intermediate", "/CN=ZRB CA/emailAddress=support@zrb.example", "root", "v3_server_ca");
        signRequest("server-intermediate-client", "/CN=client.example", "server-intermediate");

        // The certificates that must fail on their issuer name alone.
        const std::pair<std::string, std::string> refusedForTheirNames[] = {
            {"lowercase", "lowercase-client"}, {"blank", "blank-client"},   {"mailcase", "mailcase-client"},
            {"nomail", "nomail-client"},       {"nomail", "nomail-mailsubject"}, {"cnfirst", "cnfirst-client"}};
        // run throws unless openssl verify succeeds, so each of these certificates is proven valid
        // under its own CA before any test uses it.
        for (const auto& [ca, client] : refusedForTheirNames) {
            run({"openssl", "verify", "-CAfile", dir_ / (ca + ".pem"), dir_ / (client + ".pem")});
        }
    }

    // Input comes from /dev/null so no tool waits for typing; the output file is overwritten on
    // each call and read back only for the error message.
    void run(const std::vector<std::string>& arguments) const {
        const std::string output = dir_ / "openssl.out";
        if (runTool(arguments, "/dev/null", output) != 0) {
            throw std::runtime_error("openssl failed: " + readWholeFile(output));
        }
    }

    // Self-signed with v3_ca and an unencrypted P-256 key (-nodes), so later signing needs no
    // passphrase.
    void makeSelfSigned(const std::string& name, const std::string& subject) const {
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir_ / (name + ".key"), "-out", dir_ / (name + ".pem"), "-subj", subject, "-days", "30",
             "-config", dir_ / "openssl.cnf", "-extensions", "v3_ca"});
    }

    // Writes the key and the signing request, both named after the certificate they are for.
    void makeRequest(const std::string& name, const std::string& subject) const {
        run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", dir_ / (name + ".key"), "-out", dir_ / (name + ".csr"), "-subj", subject, "-config",
             dir_ / "openssl.cnf"});
    }

    // extensions: a section of openssl.cnf, "" for a certificate without extensions.
    void signRequest(const std::string& name, const std::string& subject, const std::string& ca,
                     const std::string& extensions = "") const {
        // Serial numbers come from the shared counter, so each certificate signed here gets its
        // own; the pre-increment makes the first one 2.
        makeRequest(name, subject);
        std::vector<std::string> arguments = {
            "openssl", "x509", "-req", "-in", dir_ / (name + ".csr"), "-CA", dir_ / (ca + ".pem"), "-CAkey",
            dir_ / (ca + ".key"), "-set_serial", std::to_string(++serial_), "-days", "30", "-out",
            dir_ / (name + ".pem")};
        // With no section given, no extension file is passed to openssl x509.
        if (!extensions.empty()) {
            arguments.insert(arguments.end(), {"-extfile", dir_ / "openssl.cnf", "-extensions", extensions});
        }
        run(arguments);
    }

    void makeCaWithClient(const std::string& name, const std::string& subject) const {
        makeSelfSigned(name, subject);
        signRequest(name + "-client", "/CN=client.example", name);
    }

    // "openssl x509 -req" of this version only counts days from now; "openssl
    // ca" takes explicit dates.
    void signRequestForPeriod(const std::string& name, const std::string& subject, const std::string& ca,
                              const std::string& start, const std::string& end) const {
        makeRequest(name, subject);
        // The config, index and serial files are rewritten on every call, so each signing starts
        // from an empty database; the policy demands only a commonName, which every subject passed
        // here has.
        writeWholeFile(dir_ / "ca.cnf",
                       "[ ca ]\ndefault_ca = signer\n"
                       "[ signer ]\ndatabase = " + dir_ / "index.txt" + "\nnew_certs_dir = " + dir_.path() +
                           "\nserial = " + dir_ / "serial" +
                           "\ndefault_md = sha256\npolicy = anything\nunique_subject = no\n"
                           "[ anything ]\ncommonName = supplied\n");
        writeWholeFile(dir_ / "index.txt", "");
        writeWholeFile(dir_ / "serial", std::to_string(1000 + ++serial_) + "\n");
        // -batch answers the signing prompts, and -notext keeps the readable dump out of the PEM
        // file.
        run({"openssl", "ca", "-batch", "-notext", "-config", dir_ / "ca.cnf", "-cert", dir_ / (ca + ".pem"),
             "-keyfile", dir_ / (ca + ".key"), "-in", dir_ / (name + ".csr"), "-out", dir_ / (name + ".pem"),
             "-startdate", start, "-enddate", end});
    }

    // Holds every file made here for the life of the process.
    TempDir dir_;
    // mutable because the const helpers advance it.
    mutable int serial_ = 1;
};

// A fake POST request whose only certificate data is the SSL_CLIENT_CERT header, holding the given
// text unchanged.
struct CertificateRequest : FakeRequest {
    explicit CertificateRequest(const std::string& pem) : FakeRequest("POST", "transactionId=t1&action=test") {
        headers["SSL_CLIENT_CERT"] = pem;
    }
};

// Start of the log line written when verification fails; the rest is the reason.
const std::string kVerificationFailed = "INFO: Client certificate verification failed: ";

class ClientCertTest : public ::testing::Test {
protected:
    // Without rootchain.pem the check is off, so every test starts with it off and an empty log.
    void SetUp() override {
        sandbox().restoreInternalDir();
        sandbox().removeInternalEntry("rootchain.pem");
        sandbox().clearLog();
    }

    static AgentSandbox& sandbox() { return AgentSandbox::instance(); }
    static const TestPki& pki() { return TestPki::instance(); }

    // The PEMs are concatenated in the given order; an empty list writes an empty file, which
    // still switches the check on.
    static void trustOnly(const std::vector<std::string>& names) {
        std::string chain;
        for (const std::string& name : names) chain += pki().pem(name);
        sandbox().writeInternalFile("rootchain.pem", chain);
    }

    // Keeps the reasons in the order they were logged and ignores every other message.
    static std::vector<std::string> verificationFailures() {
        std::vector<std::string> failures;
        for (const std::string& message : sandbox().logMessages()) {
            if (message.compare(0, kVerificationFailed.size(), kVerificationFailed) == 0) {
                failures.push_back(message.substr(kVerificationFailed.size()));
            }
        }
        return failures;
    }
};

TEST_F(ClientCertTest, IsSwitchedOnByTheMerePresenceOfRootChainFile) {
    EXPECT_FALSE(isClientCheckEnabled());
    // An empty file suffices: presence alone decides.
    sandbox().writeInternalFile("rootchain.pem", "");
    EXPECT_TRUE(isClientCheckEnabled());
    sandbox().removeInternalEntry("rootchain.pem");
    EXPECT_FALSE(isClientCheckEnabled());
    EXPECT_TRUE(sandbox().logMessages().empty());
}

TEST_F(ClientCertTest, ReadsEveryIssuerAttributeByShortName) {
    CertificateRequest request(pki().pem("ca-client"));
    // Keys are the attributes' short names, and every attribute of the issuer is returned, the
    // organization included.
    const IssuerFields expected = {{"O", "ZRB"}, {"CN", "ZRB CA"}, {"emailAddress", "support@zrb.example"}};
    EXPECT_EQ(readIssuerFields(request), expected);
}

TEST_F(ClientCertTest, KeepsTheLastOfRepeatedIssuerAttributes) {
    CertificateRequest first(pki().pem("cnlast-client"));
    // cnlast's issuer lists Other CA before the expected name and cnfirst the reverse; in both
    // cases the later one is kept.
    EXPECT_EQ(readIssuerFields(first).at("CN"), "ZRB CA");
    CertificateRequest second(pki().pem("cnfirst-client"));
    EXPECT_EQ(readIssuerFields(second).at("CN"), "Other CA");
}

TEST_F(ClientCertTest, UsesOnlyTheFirstCertificateOfTheVariable) {
    // Text before the first PEM block is skipped. The second certificate is ignored: nomail's
    // issuer has no e-mail address, so one would appear only if ca-client were read.
    CertificateRequest request("leading words\n" + pki().pem("nomail-client") + pki().pem("ca-client"));
    const IssuerFields expected = {{"O", "ZRB"}, {"CN", "ZRB CA"}};
    EXPECT_EQ(readIssuerFields(request), expected);
}

TEST_F(ClientCertTest, RefusesRequestWithoutCertificateVariableAsForbidden) {
    sandbox().writeInternalFile("rootchain.pem", pki().pem("ca"));
    FakeRequest request("POST", "transactionId=t1&action=test");
    // Both entry points throw the same 403 error when the header is missing, even with a root
    // chain in place.
    const std::pair<const char*, std::function<void()>> steps[] = {
        {"trust check", [&] { isTrustedClient(request); }},
        {"issuer fields", [&] { readIssuerFields(request); }},
    };
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        try {
            step();
            // ADD_FAILURE rather than FAIL, so the second step still runs.
            ADD_FAILURE() << "a request without SSL_CLIENT_CERT was judged";
        } catch (const RequestError& error) {
            EXPECT_STREQ(error.what(), "[AGENT][SYSTEM ERROR]: Cannot get header: SSL_CLIENT_CERT");
            EXPECT_EQ(error.httpStatus(), 403);
        }
    }
}

TEST_F(ClientCertTest, RefusesVariablesWithoutPemCertificateAsSslError) {
    const std::string certificate = pki().pem("ca-client");
    // The certificate minus its BEGIN line, used to build a block with a damaged start.
    const std::string body = certificate.substr(certificate.find('\n') + 1);
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"plain words", "hello world"},
        {"DER bytes", pki().der("ca-client")},
        {"private key only", pki().privateKey("ca")},
        {"no end line", certificate.substr(0, certificate.find("-----END"))},
        {"corrupted body", "-----BEGIN CERTIFICATE-----\n!!!!" + body},
        {"NUL before the certificate", std::string(1, '\0') + certificate},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        sandbox().clearLog();
        CertificateRequest request(row.text);
        try {
            readIssuerFields(request);
            ADD_FAILURE() << "no error";
        } catch (const RequestError& error) {
            const std::string prefix = "[AGENT][SYSTEM ERROR]: SSL error: ";
            const std::string text = error.what();
            // ASSERT so the later checks, which cut the prefix off, run only on text that carries
            // it.
            ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
            EXPECT_GT(text.size(), prefix.size()) << "no library text";
            EXPECT_EQ(error.httpStatus(), 403);
            // Exactly one ERROR line is logged, holding the error text after
            // RequestError::kPrefix.
            EXPECT_EQ(sandbox().logMessages(), std::vector<std::string>{"ERROR: " + text.substr(std::strlen(RequestError::kPrefix))});
        }
    }
}

TEST_F(ClientCertTest, UnreadableCertificateFailsTheTrustCheckAsForbidden) {
    sandbox().writeInternalFile("rootchain.pem", pki().pem("ca"));
    CertificateRequest request("not a certificate");
    try {
        // With a root chain present, an unreadable certificate is an error with status 403, not a
        // false verdict.
        isTrustedClient(request);
        FAIL() << "a request without a certificate was judged";
    } catch (const RequestError& error) {
        EXPECT_EQ(error.httpStatus(), 403) << error.what();
    }
}

struct TrustCase {
    const char* name;
    const char* certificate;
    std::vector<std::string> rootChain;
    bool trusted;
    // What the verification logged; empty when it passed or never ran.
    std::vector<std::string> failures;
};

class ClientCertTrust : public ClientCertTest {
protected:
    // The log is cleared after the root chain is written, so only what the check logs is compared.
    void expectVerdict(const TrustCase& row) {
        SCOPED_TRACE(row.name);
        trustOnly(row.rootChain);
        sandbox().clearLog();
        CertificateRequest request(pki().pem(row.certificate));
        EXPECT_EQ(isTrustedClient(request), row.trusted);
        EXPECT_EQ(verificationFailures(), row.failures);
    }
};

TEST_F(ClientCertTrust, JudgesIssuerNameAndVerificationAgainstRootChain) {
    // Name rows show exact matching: letter case, a trailing blank, the e-mail's case and its
    // absence all refuse. A name in the certificate's own subject does not count, and with two
    // common names only the last decides. The other rows show the name is not enough: the
    // certificate must also verify against the root chain, and OpenSSL's reason is logged.
    const TrustCase cases[] = {
        {"certificate of the CA", "ca-client", {"ca"}, true, {}},
        {"CA found among other anchors", "ca-client", {"root", "nomail", "ca"}, true, {}},
        {"through an intermediate CA", "intermediate-client", {"root", "intermediate"}, true, {}},
        {"intermediate missing from the chain", "intermediate-client", {"root"}, false,
         {"unable to get local issuer certificate"}},
        {"last common name matches", "cnlast-client", {"cnlast"}, true, {}},
        {"expired", "expired", {"ca"}, false, {"certificate has expired"}},
        {"not yet valid", "future", {"ca"}, false, {"certificate is not yet valid"}},
        {"self-signed copy of the issuer name", "impostor", {"ca"}, false, {"self-signed certificate"}},
        {"issued by a look-alike CA", "impostor-client", {"ca"}, false, {"certificate signature failure"}},
        {"issued by a CA outside the chain", "ca-client", {"nomail"}, false,
         {"unable to get local issuer certificate"}},
        // Each of these verifies against its own CA (checked when the
        // certificates are made): only the issuer name refuses it.
        {"common name in lower case", "lowercase-client", {"lowercase"}, false, {}},
        {"common name with trailing blank", "blank-client", {"blank"}, false, {}},
        {"e-mail address in another case", "mailcase-client", {"mailcase"}, false, {}},
        {"issuer without e-mail", "nomail-client", {"nomail"}, false, {}},
        {"e-mail address only in the subject", "nomail-mailsubject", {"nomail"}, false, {}},
        {"first common name matches, last does not", "cnfirst-client", {"cnfirst"}, false, {}},
    };
    for (const TrustCase& row : cases) expectVerdict(row);
}

TEST_F(ClientCertTrust, TrustsOnlyCertificatesMeantForClients) {
    // Verification checks the client purpose: a leaf without extended key usage passes, while a
    // leaf or an intermediate limited to other usages fails with the purpose error.
    const TrustCase cases[] = {
        {"no extended key usage", "ca-client", {"ca"}, true, {}},
        {"client authentication", "eku-client", {"ca"}, true, {}},
        {"server and client authentication", "eku-both", {"ca"}, true, {}},
        {"server authentication only", "eku-server", {"ca"}, false, {"unsuitable certificate purpose"}},
        {"e-mail protection only", "eku-mail", {"ca"}, false, {"unsuitable certificate purpose"}},
        {"issued by a CA restricted to servers", "server-intermediate-client", {"root", "server-intermediate"},
         false, {"unsuitable certificate purpose"}},
    };
    for (const TrustCase& row : cases) expectVerdict(row);
}

// Same shape as in the access-key tests, except that an unusable root chain gives an untrusted
// verdict rather than a refusal text.
struct LookupCase {
    const char* name;
    std::function<void()> prepare;
    // "off", or "on" and what the check made of the CA's own client.
    const char* verdict;
    // The system's reason in the ERROR line that names the file; nullptr
    // when nothing may be logged at ERROR.
    const char* reason;
};

TEST_F(ClientCertTest, SwitchesOffOnlyWhenTheRootChainIsConfirmedAbsent) {
    const std::string path = sandbox().internalFile("rootchain.pem");
    const std::string chain = pki().pem("ca");
    const std::string client = pki().pem("ca-client");
    // Only an absent file or internal directory turns the check off; any other entry in the way
    // keeps it on, leaves the CA's own client untrusted, and logs the reason at ERROR.
    const LookupCase cases[] = {
        {"readable", [&] { sandbox().writeInternalFile("rootchain.pem", chain); }, "on, trusted", nullptr},
        {"absent", [] {}, "off", nullptr},
        {"internal directory is a file", [] { sandbox().replaceInternalDirWithFile(); }, "off", nullptr},
        {"symbolic link to a readable root chain",
         [&] {
             sandbox().writeInternalFile("chain.pem", chain);
             // Relative target, resolved inside the internal directory next to the link.
             ASSERT_EQ(symlink("chain.pem", path.c_str()), 0);
         },
         "on, trusted", nullptr},
        {"symbolic link to nothing", [&] { ASSERT_EQ(symlink("gone.pem", path.c_str()), 0); }, "on, untrusted",
         "a symbolic link to nothing"},
        {"symbolic link loop", [&] { ASSERT_EQ(symlink("rootchain.pem", path.c_str()), 0); }, "on, untrusted",
         std::strerror(ELOOP)},
        {"a directory in its place", [&] { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }, "on, untrusted",
         "not a regular file"},
        // Opening a FIFO for reading would wait for a writer forever.
        {"a FIFO in its place", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, "on, untrusted",
         "not a regular file"},
        {"internal directory not searchable",
         [&] {
             sandbox().writeInternalFile("rootchain.pem", chain);
             // Removing the search bit hides the readable file inside.
             ASSERT_EQ(chmod(sandbox().internalFile("").c_str(), 0600), 0);
         },
         "on, untrusted", std::strerror(EACCES)},
    };
    // Entries from the previous row are removed first, so links, FIFOs and directories do not
    // carry over.
    for (const LookupCase& row : cases) {
        SCOPED_TRACE(row.name);
        sandbox().restoreInternalDir();
        sandbox().removeInternalEntry("rootchain.pem");
        sandbox().removeInternalEntry("chain.pem");
        row.prepare();
        sandbox().clearLog();
        // A fresh request per row; the verdict string records both whether the check is on and its
        // result.
        const std::string verdict = sandbox().runAsServingAccount([&] {
            if (!isClientCheckEnabled()) return std::string("off");
            CertificateRequest request(client);
            return std::string(isTrustedClient(request) ? "on, trusted" : "on, untrusted");
        });
        // Undone at once, so a locked or replaced directory does not outlast the row, even if
        // expectations fail.
        sandbox().restoreInternalDir();
        EXPECT_EQ(verdict, row.verdict);
        EXPECT_EQ(sandbox().unexpectedErrors(path, row.reason), "");
    }
}

TEST_F(ClientCertTest, TrustsNobodyWhenRootChainHoldsNoCertificate) {
    CertificateRequest request(pki().pem("ca-client"));
    // An empty file, text without PEM, and a PEM frame around a body that is no certificate each
    // hold no usable certificate; the check then trusts nobody and logs exactly one verification
    // failure naming the file.
    for (const char* content : {"", "not a certificate\n", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
        SCOPED_TRACE(content);
        sandbox().writeInternalFile("rootchain.pem", content);
        sandbox().clearLog();
        EXPECT_FALSE(isTrustedClient(request));
        const std::vector<std::string> failures = verificationFailures();
        // ASSERT so failures[0] is read only when exactly one exists.
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_NE(failures[0].find("rootchain.pem"), std::string::npos) << failures[0];
    }
}

TEST_F(ClientCertTest, ReadsRootChainAfreshForEveryCheck) {
    // The same request flips from untrusted to trusted when only the file changes, so the root
    // chain is not kept between checks.
    CertificateRequest request(pki().pem("ca-client"));
    trustOnly({"nomail"});
    EXPECT_FALSE(isTrustedClient(request));
    trustOnly({"ca"});
    EXPECT_TRUE(isTrustedClient(request));
}

}  // namespace
