// Client certificate check, on unless <internal>/rootchain.pem is confirmed
// absent. The web server passes the client's certificate in PEM form as
// SSL_CLIENT_CERT. Every RequestError of this module carries HTTP status 403:
// a refusal here is about the client's credentials, never the agent's fault.
#pragma once

#include <map>
#include <string>

class Request;

using IssuerFields = std::map<std::string, std::string>;

constexpr const char* kExpectedIssuerCommonName = "ZRB CA";
constexpr const char* kExpectedIssuerEmail = "support@zrb.example";

// False only when nothing stands at the path of rootchain.pem (lstat:
// ENOENT, ENOTDIR). Anything there, a symbolic link to nothing included,
// switches the check on; a path that cannot be looked up (EACCES, ELOOP...)
// keeps it on, with an ERROR log line naming it and the reason.
bool isClientCheckEnabled();

// Issuer attributes of the client certificate by short name (last one wins).
// RequestError "Cannot get header: SSL_CLIENT_CERT" when it is missing,
// "SSL error: %s" (through reportSystemError) when it is not a PEM certificate;
// both with status 403.
IssuerFields readIssuerFields(Request& request);

// Trusted: the issuer is CN "ZRB CA" with the expected e-mail address
// (emailAddress or E), and the certificate verifies (chain, validity period,
// use for SSL clients: an extended key usage without clientAuth is refused)
// against the certificates in rootchain.pem. False when rootchain.pem is not
// a readable regular file (a link to one is followed; an ERROR line names the
// path and the reason) or holds no certificate (an INFO line). Throws as
// readIssuerFields does.
bool isTrustedClient(Request& request);
