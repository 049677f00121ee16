/*
 * Answers refused requests and keeps refusal logging bounded. sendRefusal adds a "Status:" header
 * while none has gone out, using reasonPhrase and falling back to 500 for a status it has no
 * phrase for. RefusalLog keeps, for each reason, a one-second window's start, the lines logged in
 * it and the lines suppressed. refused renews the window before counting, and flush is meant to be
 * called periodically so that counts are logged even when no further refusal arrives.
 */
#include "protocol/refusal.h"

#include <algorithm>
#include <chrono>

#include "request/request.h"
#include "runtime/errors.h"
#include "runtime/log.h"

namespace {

constexpr long long kSecondMs = 1000;

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

const char* reasonPhrase(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return nullptr;
    }
}

void sendRefusal(Request& request, int status, const std::string& text) {
    if (!request.headerSent()) {
        if (reasonPhrase(status) == nullptr) status = 500;
        request.print("Status: %d %s\r\nContent-type: text/plain\r\n\r\n", status, reasonPhrase(status));
    }
    request.print("%s", text.c_str());
}

void RefusalLog::refused(const std::string& reason, const std::string& line) {
    const long long now = nowMs();
    Reason& counted = reasons_[reason];
    // The window is renewed first, so a refusal after a quiet second is logged rather than
    // counted; the sixth refusal within one second is counted instead.
    flushReason(reason, counted, now);
    if (counted.lines < kLinesPerSecond) {
        ++counted.lines;
        logErrorQuietly(line);
    } else {
        ++counted.suppressed;
    }
}

void RefusalLog::flushReason(const std::string& name, Reason& reason, long long now) {
    if (now - reason.secondStartMs < kSecondMs) return;
    if (reason.suppressed > 0) {
        logErrorQuietly(formatString("\u2026 %llu more refused: %s", reason.suppressed, name.c_str()));
        // The count's line is this second's first.
        reason.lines = 1;
    } else {
        reason.lines = 0;
    }
    reason.suppressed = 0;
    reason.secondStartMs = now;
}

int RefusalLog::flush() {
    const long long now = nowMs();
    long long next = -1;
    for (auto& [name, reason] : reasons_) {
        flushReason(name, reason, now);
        if (reason.suppressed > 0) {
            // E.g. window began at 10000 ms, now 10400: the count is due in 600 ms; a passed
            // window gives 0.
            const long long due = std::max<long long>(0, reason.secondStartMs + kSecondMs - now);
            next = next < 0 ? due : std::min(next, due);
        }
    }
    return static_cast<int>(next);
}
