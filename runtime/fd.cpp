#include "runtime/fd.h"

#include <unistd.h>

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
