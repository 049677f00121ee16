#include "runtime/fd.h"

#include <unistd.h>

#include <cstddef>
#include <iterator>

void FileDescriptor::reset(int fd) {
    if (fd_ >= 0) {
        // Owners are often released while a failure is being reported, and the
        // report still needs the errno of the call that failed.
        const int savedErrno = errno;
        // No retry on EINTR: Linux has released the descriptor either way.
        ::close(fd_);
        errno = savedErrno;
    }
    fd_ = fd;
}

int FileDescriptor::close() {
    const int fd = release();
    return fd < 0 ? 0 : ::close(fd);
}

int UniqueFile::close() {
    FILE* file = std::exchange(file_, nullptr);
    return file == nullptr ? 0 : std::fclose(file);
}

int UniqueDir::close() {
    DIR* dir = std::exchange(dir_, nullptr);
    return dir == nullptr ? 0 : ::closedir(dir);
}

namespace {

// A request removes one directory; a few places are plenty, and one more
// than fits is closed at once.
struct AnsweredCloses {
    FileDescriptor kept[4];
    std::size_t count = 0;
    int scopes = 0;
};

AnsweredCloses& answeredCloses() {
    static AnsweredCloses closes;
    return closes;
}

}  // namespace

CloseAfterAnswer::CloseAfterAnswer() { ++answeredCloses().scopes; }

CloseAfterAnswer::~CloseAfterAnswer() {
    AnsweredCloses& closes = answeredCloses();
    if (--closes.scopes > 0) return;
    for (std::size_t index = 0; index < closes.count; ++index) closes.kept[index].reset();
    closes.count = 0;
}

void closeWhenAnswered(FileDescriptor descriptor) noexcept {
    AnsweredCloses& closes = answeredCloses();
    if (closes.scopes == 0 || closes.count == std::size(closes.kept)) return;
    closes.kept[closes.count++] = std::move(descriptor);
}
