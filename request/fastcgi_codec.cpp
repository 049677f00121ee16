/*
 * Encodes and decodes FastCGI record headers, whole records and name-value pair streams, and
 * collects incoming bytes until whole records can be taken. In pair streams a length below 128
 * takes one byte; a longer one takes four, with the high bit of the first set. RecordReader holds
 * room for two records of the largest size, with the unread bytes between begin_ and end_. Bytes
 * come in either by writing at room() and then calling received, or through feed, which copies.
 * next hands out records whose content points into the buffer; a later room() call that moves the
 * bytes down leaves such pointers stale.
 */
#include "request/fastcgi_codec.h"

#include <algorithm>
#include <cstring>

namespace fastcgi {

namespace {

// Goes through unsigned char so bytes of 0x80 and above do not sign-extend.
unsigned byteAt(const char* bytes, std::size_t index) { return static_cast<unsigned char>(bytes[index]); }

// A length of 200 is written as 0x80, 0x00, 0x00, 0xC8.
void appendLength(std::string& out, std::size_t length) {
    if (length < 128) {
        out.push_back(static_cast<char>(length));
        return;
    }
    out.push_back(static_cast<char>(((length >> 24) & 0x7f) | 0x80));
    out.push_back(static_cast<char>((length >> 16) & 0xff));
    out.push_back(static_cast<char>((length >> 8) & 0xff));
    out.push_back(static_cast<char>(length & 0xff));
}

// Throws on a cut-short length, where tryReadLength returns false; either one moves at forward
// only when it reads a whole length.
std::size_t readLength(const std::string& stream, std::size_t& at) {
    if (at >= stream.size()) throw ProtocolError("A request variable's length is cut short");
    const unsigned first = byteAt(stream.data(), at);
    if (first < 128) {
        ++at;
        return first;
    }
    // The four bytes include the first one, which is still at at.
    if (stream.size() - at < 4) throw ProtocolError("A request variable's length is cut short");
    const std::size_t length = (static_cast<std::size_t>(first & 0x7f) << 24) |
                               (static_cast<std::size_t>(byteAt(stream.data(), at + 1)) << 16) |
                               (static_cast<std::size_t>(byteAt(stream.data(), at + 2)) << 8) |
                               byteAt(stream.data(), at + 3);
    at += 4;
    return length;
}

// false when the length is not complete within size.
bool tryReadLength(const char* data, std::size_t size, std::size_t& at, std::size_t& length) {
    if (at >= size) return false;
    const unsigned first = byteAt(data, at);
    if (first < 128) {
        length = first;
        ++at;
        return true;
    }
    if (size - at < 4) return false;
    length = (static_cast<std::size_t>(first & 0x7f) << 24) | (static_cast<std::size_t>(byteAt(data, at + 1)) << 16) |
             (static_cast<std::size_t>(byteAt(data, at + 2)) << 8) | byteAt(data, at + 3);
    at += 4;
    return true;
}

}  // namespace

Header decodeHeader(const char* bytes) {
    Header header;
    header.version = byteAt(bytes, 0);
    header.type = byteAt(bytes, 1);
    // Two bytes in big-endian order: 0x01 and 0x00 give 256.
    header.requestId = (byteAt(bytes, 2) << 8) | byteAt(bytes, 3);
    header.contentLength = (byteAt(bytes, 4) << 8) | byteAt(bytes, 5);
    header.paddingLength = byteAt(bytes, 6);
    return header;
}

// Padding and the reserved byte are zero. Only the low 16 bits of contentLength are written;
// encodeRecord checks the size before it calls this.
std::string encodeHeader(unsigned type, unsigned requestId, std::size_t contentLength) {
    return {static_cast<char>(kVersion),
            static_cast<char>(type),
            static_cast<char>((requestId >> 8) & 0xff),
            static_cast<char>(requestId & 0xff),
            static_cast<char>((contentLength >> 8) & 0xff),
            static_cast<char>(contentLength & 0xff),
            0,
            0};
}

std::string encodeRecord(unsigned type, unsigned requestId, const std::string& content) {
    if (content.size() > kMaxContent) throw std::length_error("FastCGI record content over 65535 bytes");
    return encodeHeader(type, requestId, content.size()) + content;
}

std::string encodeEndRequest(unsigned requestId, unsigned protocolStatus) {
    // Application status 0, then the protocol status and three reserved bytes.
    std::string body(8, '\0');
    body[4] = static_cast<char>(protocolStatus);
    return encodeRecord(kEndRequest, requestId, body);
}

std::string encodePairs(const Pairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        appendLength(out, name.size());
        appendLength(out, value.size());
        out += name;
        out += value;
    }
    return out;
}

Pairs decodePairs(const std::string& stream) {
    Pairs pairs;
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::size_t nameLength = readLength(stream, at);
        const std::size_t valueLength = readLength(stream, at);
        const std::size_t left = stream.size() - at;
        // Compared against what is left rather than summed, so huge lengths cannot overflow: with
        // 10 bytes left, a name of 4 and a value of 7 throw, since 7 > 6.
        if (nameLength > left || valueLength > left - nameLength) {
            throw ProtocolError("A request variable runs past the end of its stream");
        }
        pairs.emplace_back(stream.substr(at, nameLength), stream.substr(at + nameLength, valueLength));
        at += nameLength + valueLength;
    }
    return pairs;
}

// Returns how many bytes whole pairs took; a pair cut off at size is left untaken, for the caller
// to offer again once more bytes follow. Only complete pairs are appended to into.
std::size_t decodeCompletePairs(const char* data, std::size_t size, Pairs& into) {
    std::size_t taken = 0;
    for (;;) {
        std::size_t at = taken;
        std::size_t nameLength = 0;
        std::size_t valueLength = 0;
        if (!tryReadLength(data, size, at, nameLength) || !tryReadLength(data, size, at, valueLength)) return taken;
        const std::size_t left = size - at;
        if (nameLength > left || valueLength > left - nameLength) return taken;
        into.emplace_back(std::string(data + at, nameLength), std::string(data + at + nameLength, valueLength));
        taken = at + nameLength + valueLength;
    }
}

// Two records of the largest size, so after compaction a whole record always fits behind a partial
// one.
RecordReader::RecordReader() : buffer_(2 * kMaxRecord) {}

// An empty window restarts at 0. The bytes are moved down only when the free tail cannot hold a
// record of the largest size.
char* RecordReader::room() {
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (begin_ > 0 && buffer_.size() - end_ < kMaxRecord) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    return buffer_.data() + end_;
}

std::size_t RecordReader::roomSize() const { return buffer_.size() - end_; }

// The count is capped at roomSize, so end_ never passes the buffer's end.
void RecordReader::received(std::size_t count) { end_ += std::min(count, roomSize()); }

void RecordReader::feed(const char* data, std::size_t size) {
    while (size > 0) {
        char* into = room();
        const std::size_t count = std::min(size, roomSize());
        // No room even after compaction: unread bytes fill the whole buffer.
        if (count == 0) throw std::length_error("complete records wait to be taken");
        std::memcpy(into, data, count);
        received(count);
        data += count;
        size -= count;
    }
}

// Hands back the unparsed bytes and leaves the reader empty.
std::string RecordReader::takeHeld() {
    std::string held(buffer_.data() + begin_, end_ - begin_);
    begin_ = end_ = 0;
    return held;
}

// Unlike next, this does not check the version.
bool RecordReader::holdsRecord() const {
    if (end_ - begin_ < kHeaderSize) return false;
    const Header header = decodeHeader(buffer_.data() + begin_);
    return end_ - begin_ >= kHeaderSize + header.contentLength + header.paddingLength;
}

bool RecordReader::peekComplete(Header& header) const {
    if (!holdsRecord()) return false;
    header = decodeHeader(buffer_.data() + begin_);
    return true;
}

// Content bytes held so far of a record still incomplete. With content 100 and padding 4, 50 held
// bytes give 50 and 102 give 100; 0 once the record is complete or the header is not yet in.
std::size_t RecordReader::partialContent() const {
    if (end_ - begin_ < kHeaderSize) return 0;
    const Header header = decodeHeader(buffer_.data() + begin_);
    const std::size_t held = end_ - begin_ - kHeaderSize;
    if (held >= header.contentLength + header.paddingLength) return 0;
    return std::min(held, header.contentLength);
}

// The version is checked before completeness, so a bad header throws as soon as its 8 bytes are
// in.
bool RecordReader::next(Record& record) {
    if (end_ - begin_ < kHeaderSize) return false;
    const Header header = decodeHeader(buffer_.data() + begin_);
    if (header.version != kVersion) {
        throw ProtocolError("Record of protocol version " + std::to_string(header.version));
    }
    const std::size_t total = kHeaderSize + header.contentLength + header.paddingLength;
    if (end_ - begin_ < total) return false;
    record.header = header;
    record.content = buffer_.data() + begin_ + kHeaderSize;
    // The content stays in the buffer; begin_ moves past the padding as well.
    begin_ += total;
    return true;
}

}  // namespace fastcgi
