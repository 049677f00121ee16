// Owners for descriptors and C streams: each closes what it holds when it goes.
#pragma once

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <utility>

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    // Closes now and reports close's result (0, or -1 with errno).
    int close();

private:
    int fd_ = -1;
};

class UniqueFile {
public:
    explicit UniqueFile(FILE* file = nullptr) : file_(file) {}
    UniqueFile(const UniqueFile&) = delete;
    UniqueFile& operator=(const UniqueFile&) = delete;
    UniqueFile(UniqueFile&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}
    ~UniqueFile() { close(); }

    FILE* get() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }
    // Closes now and reports fclose's result (0, or EOF with errno).
    int close();

private:
    FILE* file_;
};

class UniqueDir {
public:
    explicit UniqueDir(DIR* dir = nullptr) : dir_(dir) {}
    UniqueDir(const UniqueDir&) = delete;
    UniqueDir& operator=(const UniqueDir&) = delete;
    ~UniqueDir() { close(); }

    DIR* get() const { return dir_; }
    explicit operator bool() const { return dir_ != nullptr; }
    int close();

private:
    DIR* dir_;
};

// Retries a system call while it fails with EINTR.
template <typename Call>
auto retryOnEintr(Call call) -> decltype(call()) {
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

// Closing the last descriptor of a removed directory frees the directory
// there and then: on a filesystem mounted with discard that includes a
// synchronous trim of its block. While a CloseAfterAnswer is in scope,
// closeWhenAnswered keeps such descriptors until the scope ends, after the
// answer has left; outside one it closes at once.
class CloseAfterAnswer {
public:
    CloseAfterAnswer();
    CloseAfterAnswer(const CloseAfterAnswer&) = delete;
    CloseAfterAnswer& operator=(const CloseAfterAnswer&) = delete;
    ~CloseAfterAnswer();
};

void closeWhenAnswered(FileDescriptor descriptor) noexcept;
