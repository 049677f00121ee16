// A row of slots in memory shared across fork, one per serving process: made
// before any serving process is forked, so that every process reads and
// writes the same pages. The slots hold atomics only; nothing here locks.
//
// Throws: CriticalError from make when no shared memory can be had.
#pragma once

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "runtime/errors.h"

template <typename Slot>
class SharedBoard {
public:
    // what names the board in the error ("the status board").
    explicit SharedBoard(const char* what) : what_(what) {}
    SharedBoard(const SharedBoard&) = delete;
    SharedBoard& operator=(const SharedBoard&) = delete;
    ~SharedBoard() { release(); }

    // count fresh slots in place of any made before.
    void make(unsigned count) {
        release();
        void* memory = mmap(nullptr, count * sizeof(Slot), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            throw CriticalError(std::string("Unable to make ") + what_ + ": " + std::strerror(errno));
        }
        slots_ = static_cast<Slot*>(memory);
        count_ = count;
        for (unsigned index = 0; index < count; ++index) new (&slots_[index]) Slot();
    }

    unsigned count() const { return count_; }
    // nullptr past the last slot or before make.
    Slot* slot(unsigned index) const { return slots_ != nullptr && index < count_ ? &slots_[index] : nullptr; }

private:
    void release() {
        if (slots_ != nullptr) munmap(slots_, count_ * sizeof(Slot));
        slots_ = nullptr;
        count_ = 0;
    }

    const char* what_;
    Slot* slots_ = nullptr;
    unsigned count_ = 0;
};
