#include "process/oom_score.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "runtime/fd.h"
#include "runtime/log.h"

namespace {

const char* const kOwnScoreFile = "/proc/self/oom_score_adj";

// The file is opened for each write: /proc/self is resolved at open, so a
// descriptor kept across fork would name the parent.
bool writeOwnScore(const char* text, std::size_t length) {
    const int fd = retryOnEintr([] { return ::open(kOwnScoreFile, O_WRONLY | O_CLOEXEC); });
    if (fd < 0) return false;
    const ssize_t written = retryOnEintr([&] { return ::write(fd, text, length); });
    const int writeErrno = errno;
    ::close(fd);
    errno = writeErrno;
    return written == static_cast<ssize_t>(length);
}

int readOwnScore() {
    const FileDescriptor fd(retryOnEintr([] { return ::open(kOwnScoreFile, O_RDONLY | O_CLOEXEC); }));
    if (!fd.valid()) return 0;
    char text[16] = {};
    const ssize_t got = retryOnEintr([&] { return ::read(fd.get(), text, sizeof text - 1); });
    if (got <= 0) return 0;
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

pid_t scoreReadBy = -1;
int scoreRead = 0;

}  // namespace

int ownOomScoreAdjust() {
    const pid_t self = getpid();
    if (scoreReadBy != self) {
        scoreRead = readOwnScore();
        scoreReadBy = self;
    }
    return scoreRead;
}

bool resetChildOomScore() { return writeOwnScore("0", 1); }

UtilityOomScoreForSpawn::UtilityOomScoreForSpawn() : own_(ownOomScoreAdjust()) {
    if (own_ == 0) return;
    changed_ = writeOwnScore("0", 1);
    ready_ = changed_;
}

UtilityOomScoreForSpawn::~UtilityOomScoreForSpawn() {
    if (!changed_) return;
    const std::string text = std::to_string(own_);
    if (writeOwnScore(text.data(), text.size())) return;
    const int error = errno;
    // Only a process without the service manager's lower bound gets here;
    // it is unshielded from now on and says so once.
    scoreReadBy = -1;
    try {
        logError(formatString("Unable to restore the agent's oom_score_adj %d: %s", own_, std::strerror(error)));
    } catch (...) {
    }
}
