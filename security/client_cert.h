// Client certificate check, on when <internal>/rootchain.pem exists. The web
// server passes the client's certificate in PEM form as SSL_CLIENT_CERT.
#pragma once

#include <map>
#include <string>

class Request;

using IssuerFields = std::map<std::string, std::string>;

constexpr const char* kExpectedIssuerCommonName = "ZRB CA";
constexpr const char* kExpectedIssuerEmail = "support@zrb.example";

bool isClientCheckEnabled();

// Issuer attributes of the client certificate by short name (last one wins).
// RequestError "Cannot get header: SSL_CLIENT_CERT" when it is missing,
// "SSL error: %s" (through reportSystemError) when it is not a PEM certificate.
IssuerFields readIssuerFields(Request& request);

// Trusted: the issuer is CN "ZRB CA" with the expected e-mail address
// (emailAddress or E), and the certificate verifies (chain, validity period)
// against the certificates in rootchain.pem.
bool isTrustedClient(Request& request);
