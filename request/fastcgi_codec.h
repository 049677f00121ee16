// The FastCGI record codec: records of an 8-byte header, content and
// padding; name-value pairs; a reader that cuts a byte stream into records.
// Pure: it owns no descriptor and does no input or output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace fastcgi {

enum RecordType : unsigned {
    kBeginRequest = 1,
    kAbortRequest = 2,
    kEndRequest = 3,
    kParams = 4,
    kStdin = 5,
    kStdout = 6,
    kStderr = 7,
    kData = 8,
    kGetValues = 9,
    kGetValuesResult = 10,
    kUnknownType = 11,
};

enum ProtocolStatus : unsigned {
    kRequestComplete = 0,
    kCantMpxConn = 1,
    kOverloaded = 2,
    kUnknownRole = 3,
};

constexpr unsigned kVersion = 1;
constexpr unsigned kResponder = 1;
constexpr unsigned kKeepConn = 1;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kMaxContent = 65535;
constexpr std::size_t kMaxRecord = kHeaderSize + kMaxContent + 255;
// Idle kept connections one serving process holds; FCGI_MAX_CONNS says so.
constexpr unsigned kMaxConns = 16;

struct Header {
    unsigned version = 0;
    unsigned type = 0;
    unsigned requestId = 0;
    std::size_t contentLength = 0;
    std::size_t paddingLength = 0;
};

// bytes holds kHeaderSize bytes.
Header decodeHeader(const char* bytes);
std::string encodeHeader(unsigned type, unsigned requestId, std::size_t contentLength);
// std::length_error for content over kMaxContent bytes: its length would
// not fit the header.
std::string encodeRecord(unsigned type, unsigned requestId, const std::string& content);
std::string encodeEndRequest(unsigned requestId, unsigned protocolStatus);

using Pairs = std::vector<std::pair<std::string, std::string>>;
// A length below 128 takes one byte, any other four (top bit set).
std::string encodePairs(const Pairs& pairs);
// The name-value pairs of a whole FCGI_PARAMS (or FCGI_GET_VALUES) stream;
// ProtocolError when a length or a pair is cut short or runs past the end.
Pairs decodePairs(const std::string& stream);
// The pairs that stand complete at the start of size bytes of a stream that
// is still arriving, appended to into; returns the bytes they took. A pair
// cut short is left for the next call, never an error here: the caller
// judges what is left once the stream has ended.
std::size_t decodeCompletePairs(const char* data, std::size_t size, Pairs& into);

// A complete record inside a RecordReader's buffer.
struct Record {
    Header header;
    const char* content = nullptr;
};

// Leaves the elements it makes uninitialised: the reader's buffer is only
// ever read where bytes have been received. Zeroing its 128 KiB made all of
// it resident for every connection held in the intake, a silent one
// included, and cost more than the rest of reading a small request.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

// Cuts a byte stream into records, whatever pieces it arrives in. Bytes go
// straight into its buffer (room/received), so a body is copied once more,
// into the reader's caller, and never held beyond one record.
class RecordReader {
public:
    RecordReader();

    // Where the next bytes go: at least one byte of room once every complete
    // record has been taken. Invalidates the content of the record last taken.
    char* room();
    std::size_t roomSize() const;
    void received(std::size_t count);
    // Copies data in through room/received; std::length_error when it does
    // not fit because complete records wait to be taken.
    void feed(const char* data, std::size_t size);

    // Takes the next complete record; false while it is incomplete.
    // ProtocolError for a version other than 1.
    bool next(Record& record);
    // Bytes not yet taken are waiting: a whole record or a part of one.
    bool holdsBytes() const { return end_ > begin_; }
    std::size_t heldBytes() const { return end_ - begin_; }
    // The bytes not yet taken, which leave the reader empty: what another
    // reader of the same stream goes on from (with feed).
    std::string takeHeld();
    std::string heldCopy() const { return std::string(buffer_.data() + begin_, end_ - begin_); }
    // A complete record is waiting to be taken.
    bool holdsRecord() const;
    // The header of the complete record that next() would take; false while
    // none is complete.
    bool peekComplete(Header& header) const;
    // Content bytes of the record that has begun to arrive but is not
    // complete yet; 0 when none has.
    std::size_t partialContent() const;

private:
    std::vector<char, UninitializedAllocator<char>> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace fastcgi
