#include "request/request_fcgi.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/errors.h"
#include "runtime/kept_memory.h"

namespace {

// The body grows by at least this much at a time, so memory follows what the
// client actually sends rather than what CONTENT_LENGTH claims.
constexpr std::size_t kChunkSize = 64 * 1024;
// Above this a body gets a mapping of its own.
constexpr std::size_t kMappedFrom = 1024 * 1024;
// The most of a body's mapping kept for the next body: 320 MiB, the body of
// a command with 256 MiB of input and its escapes. The rest of a larger one
// is unmapped when its request ends.
constexpr std::size_t kMostKeptBody = 320 * 1024 * 1024;

// The mapping of the last large body, kept for the next one: on a virtual
// machine fresh pages cost more than receiving the bytes into them, and a
// panel that sends one large input tends to send the next. A request with a
// small body gives its pages back lazily (runtime/kept_memory.h): they stay
// in place for the next large body unless the kernel needs them first.
struct SpareMapping {
    char* data = nullptr;
    std::size_t capacity = 0;
    bool givenBack = false;

    ~SpareMapping() { unmap(); }

    void unmap() noexcept {
        if (data != nullptr) unmapKeptMemory(data, capacity);
        data = nullptr;
        capacity = 0;
        givenBack = false;
    }

    void giveBack() noexcept {
        if (data == nullptr || givenBack) return;
        giveBackLazily(data, capacity);
        givenBack = true;
    }

    // The mapping of a body whose request ended becomes the spare, warm.
    void keep(char* mapping, std::size_t size) noexcept {
        unmap();
        if (size > kMostKeptBody) {
            unmapKeptMemory(mapping + kMostKeptBody, size - kMostKeptBody);
            size = kMostKeptBody;
        }
        data = mapping;
        capacity = size;
    }
};

SpareMapping& spareMapping() {
    static SpareMapping spare;
    return spare;
}

}  // namespace

void giveBackSpareBodyMapping() { spareMapping().giveBack(); }

std::size_t spareBodyMappingBytes() { return spareMapping().capacity; }

bool spareBodyMappingGivenBack() { return spareMapping().givenBack; }

RequestFCGI::BodyBuffer::~BodyBuffer() {
    SpareMapping& spare = spareMapping();
    if (mapped_) {
        spare.keep(data_, capacity_);
    } else {
        std::free(data_);
        spare.giveBack();
    }
}

void RequestFCGI::BodyBuffer::reserve(std::size_t capacity, std::size_t used) {
    if (capacity <= capacity_) return;
    void* grown = nullptr;
    if (capacity <= kMappedFrom) {
        grown = std::realloc(data_, capacity);
        if (grown == nullptr) throw std::bad_alloc();
    } else if (!mapped_) {
        capacity = keptMemorySize(capacity);
        grown = takeSpareMapping(capacity);
        if (used > 0) std::memcpy(grown, data_, used);
        std::free(data_);
        mapped_ = true;
        capacity = std::max(capacity, spareCapacity_);
    } else {
        capacity = keptMemorySize(capacity);
        grown = growKeptMemory(data_, capacity_, capacity);
    }
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
}

// The spare mapping when there is one (grown to capacity if it is smaller),
// else a new one; spareCapacity_ tells how large the result is. capacity is
// a whole number of kept-memory units.
char* RequestFCGI::BodyBuffer::takeSpareMapping(std::size_t capacity) {
    SpareMapping& spare = spareMapping();
    spareCapacity_ = capacity;
    char* mapping = nullptr;
    if (spare.data != nullptr && spare.capacity >= capacity) {
        mapping = spare.data;
        spareCapacity_ = spare.capacity;
    } else if (spare.data != nullptr) {
        try {
            mapping = growKeptMemory(spare.data, spare.capacity, capacity);
        } catch (const std::bad_alloc&) {
            spare.unmap();
        }
    }
    if (mapping != nullptr) {
        spare.data = nullptr;
        spare.capacity = 0;
        spare.givenBack = false;
        return mapping;
    }
    return mapKeptMemory(capacity);
}

RequestFCGI::RequestFCGI(FastCgiConnection& connection) : connection_(connection) {}

RequestFCGI::~RequestFCGI() = default;

int RequestFCGI::print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char small[512];
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof small) {
        write(small, static_cast<std::size_t>(length));
    } else if (length >= 0) {
        std::string large(static_cast<std::size_t>(length), '\0');
        std::vsnprintf(large.data(), large.size() + 1, format, again);
        write(large.data(), large.size());
    }
    va_end(again);
    return length < 0 || connection_.broken() ? -1 : length;
}

std::string RequestFCGI::getHeader(const std::string& name) {
    const auto found = connection_.variables().find(name);
    if (found == connection_.variables().end()) throw RequestError("Cannot get header: " + name);
    return found->second;
}

char* RequestFCGI::getContent() {
    if (!bodyRead_) {
        startBody();
        growBody();
        while (remaining_ > 0) {
            growBody();
            const std::size_t room = std::min<unsigned long>(remaining_, body_.capacity() - 1 - bodySize_);
            const std::size_t received = connection_.readStdin(body_.data() + bodySize_, room);
            if (received == 0) break;
            bodySize_ += received;
            remaining_ -= received;
        }
        body_.data()[bodySize_] = '\0';
        remaining_ = 0;
        drainInput();
        bodyRead_ = true;
    }
    return body_.data();
}

std::size_t RequestFCGI::contentSize() const { return bodySize_; }

// Once the declared length has been delivered, or the client has ended its
// body early, the rest of the input is drained here just as getContent does.
// What a caller that stops early leaves is skipped after the request ends.
std::size_t RequestFCGI::readContent(char* buffer, std::size_t size) {
    startBody();
    const std::size_t wanted = std::min<unsigned long>(remaining_, size);
    if (wanted == 0) {
        if (remaining_ == 0) drainInput();
        return 0;
    }
    const std::size_t received = connection_.readStdin(buffer, wanted);
    remaining_ = received == 0 ? 0 : remaining_ - received;
    if (remaining_ == 0) drainInput();
    return received;
}

void RequestFCGI::write(const char* data, std::size_t size) { connection_.writeStdout(data, size); }

int RequestFCGI::connectionFd() const { return connection_.fd(); }

bool RequestFCGI::answerReached() { return connection_.flushAnswer(); }

void RequestFCGI::startBody() {
    if (lengthKnown_) return;
    declared_ = parseContentLength(getHeader("CONTENT_LENGTH"));
    remaining_ = declared_;
    lengthKnown_ = true;
}

// Doubles the buffer (up to the declared length and its NUL), so that a body
// costs a few reallocations. A body declared large starts in a mapping: its
// pages are only taken as the bytes arrive, and the kept mapping spares it
// the fresh pages of the small buffers on the way up.
void RequestFCGI::growBody() {
    if (body_.capacity() > bodySize_ + 1) return;
    std::size_t capacity =
        std::max(body_.capacity() * 2, bodySize_ + 1 + std::min<unsigned long>(remaining_, kChunkSize));
    if (declared_ >= kMappedFrom) capacity = std::max(capacity, kMappedFrom + 1);
    if (declared_ < capacity - 1) capacity = std::max<std::size_t>(declared_ + 1, bodySize_ + 1);
    body_.reserve(capacity, bodySize_);
}

void RequestFCGI::drainInput() {
    char scratch[kChunkSize];
    while (connection_.readStdin(scratch, sizeof scratch) > 0) {
    }
}
