// Refusals: the answer a refused request gets, and the log of refusals made
// before a request has proven that it comes from the front end.
#pragma once

#include <map>
#include <string>

class Request;

// The reason phrase of a status a refusal may carry; nullptr for any other,
// which is answered as 500.
const char* reasonPhrase(int status);

// Answers text under status, with a "Status:" header of its own while none
// has gone out: a refusal before the header would reach the client as a bare
// text, which web servers turn into a gateway error or, worse, a success.
void sendRefusal(Request& request, int status, const std::string& text);

// Anything that can reach the socket can make refusals without end, and
// each would be a log line. Per reason a few lines a second are logged
// whole; beyond them the lines are counted, and the count is logged as
// "… N more refused: <reason>" once a second at most.
class RefusalLog {
public:
    static constexpr unsigned kLinesPerSecond = 5;

    // Logs line at ERROR unless reason has had its lines this second.
    void refused(const std::string& reason, const std::string& line);
    // Logs the counts of reasons whose second has passed; returns the
    // milliseconds until the next count is due, -1 for none.
    int flush();

private:
    struct Reason {
        long long secondStartMs = 0;
        unsigned lines = 0;
        unsigned long long suppressed = 0;
    };
    void flushReason(const std::string& name, Reason& reason, long long now);

    std::map<std::string, Reason> reasons_;
};
