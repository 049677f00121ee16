#include <exception>
#include <string>
#include <vector>

#include "protocol/refusal.h"
#include "request/request_fcgi.h"
#include "runtime/log.h"
#include "security/front_end_key.h"
#include "service/intake.h"
#include "service/metrics.h"

namespace {

// The reasons of refusals before the front-end key is proven.
const char* const kTooLarge = "Request variables too large";
const char* const kKeyCheckFailed = "front-end key check failed";
const char* const kKeyFileError = "front-end key file cannot be read";
const char* const kBadRecords = "malformed FastCGI records";
const char* const kGoneEarly = "client gone before its request was complete";

}  // namespace

// Reads what has arrived; refuses the connection, queues its keyed request
// for a serving process or drops it when it is done with the intake. False
// when it stays.
bool Intake::advance(std::size_t index, bool untilDrained) {
    FastCgiConnection& connection = *held_[index].connection;
    for (;;) {
        FastCgiConnection::Next next;
        try {
            next = connection.readRequest(untilDrained);
        } catch (const ClientGone& gone) {
            refusals_.refused(kGoneEarly, gone.loggedText());
            remove(index);
            return true;
        } catch (const std::exception& error) {
            refusals_.refused(kBadRecords, std::string("FastCGI connection closed: ") + error.what());
            remove(index);
            return true;
        }
        switch (next) {
            case FastCgiConnection::Next::NotYet:
                return false;
            case FastCgiConnection::Next::Closed:
                remove(index);
                return true;
            case FastCgiConnection::Next::KeyDue:
                if (passesKeyGate(connection)) continue;
                remove(index);
                return true;
            case FastCgiConnection::Next::Request:
                break;
        }
        if (connection.variablesTooLarge()) {
            const RequestError tooLarge(
                formatString("Request variables larger than %zu bytes", FastCgiConnection::kMaxVariablesSize), 400);
            refuseBeforeKey(connection, kTooLarge, tooLarge);
        } else {
            keyed_.push_back(std::move(held_[index].connection));
        }
        remove(index);
        return true;
    }
}

// The key is checked as soon as it has come (or the variables have ended
// without it, or grown as far as a connection without its key may): a
// client without it is refused before it can make the agent hold more.
// False when the connection was refused.
bool Intake::passesKeyGate(FastCgiConnection& connection) {
    // The ERROR lines of a key file that cannot be read come with every
    // request: those of refused ones are limited like their refusals.
    std::vector<std::string> keyFileErrors;
    try {
        verifyFrontEndKey(connection.sentKey(), &keyFileErrors);
    } catch (const RequestError& error) {
        for (const std::string& line : keyFileErrors) refusals_.refused(kKeyFileError, line);
        // Each of its reasons (no key, a wrong one, a key file that cannot
        // be read) is counted on its own.
        const std::string& logged = error.loggedText();
        const std::size_t prefix = std::char_traits<char>::length(RequestError::kPrefix);
        refuseBeforeKey(connection, logged.compare(0, prefix, RequestError::kPrefix) == 0 ? logged.substr(prefix) : logged,
                        error);
        return false;
    } catch (const std::exception& error) {
        for (const std::string& line : keyFileErrors) refusals_.refused(kKeyFileError, line);
        refuseBeforeKey(connection, kKeyCheckFailed, RequestError(error.what(), 500));
        return false;
    }
    for (const std::string& line : keyFileErrors) logErrorQuietly(line);
    connection.trust();
    return true;
}

// Nothing of such a request is read beyond what has arrived, and its answer
// never waits for its client.
void Intake::refuseBeforeKey(FastCgiConnection& connection, const std::string& reason, const RequestError& refusal) {
    refusals_.refused(reason, refusal.loggedText());
    noteRefusedAtIntake(refusal.httpStatus());
    refuseUnstarted(connection, refusal);
}

void Intake::refuseUnstarted(FastCgiConnection& connection, const RequestError& refusal) {
    try {
        RequestFCGI request(connection);
        connection.sendWithoutWaiting();
        sendRefusal(request, refusal.httpStatus(), refusal.what());
        connection.endRequest();
        connection.startDrain();
    } catch (const std::exception& error) {
        logErrorQuietly(std::string("Unable to refuse a request: ") + error.what());
    }
}
