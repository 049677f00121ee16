/*
 * Writes json-c values as JSON text through a sink, escaping strings byte by byte from one escape
 * table, with output gathered in 64 KiB blocks. JsonWriter owns a Block that collects small pieces
 * and hands any piece of at least a block straight to the sink. writeValue walks objects and
 * arrays recursively and reads strings through jsonStringText, so strings decoded over an exec
 * body are written from those bytes. EscapedText escapes text ahead of time into blocks taken from
 * one process-wide TextBlockPool and gives them back on release. trim and giveBackAll decide which
 * spare blocks stay warm, are given back lazily or are unmapped.
 */
#include "protocol/json_writer.h"

#include <json-c/json.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "protocol/exec_body.h"
#include "runtime/kept_memory.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Size of JsonWriter's buffer; a piece of at least this size bypasses it.
constexpr std::size_t kBlockSize = 64 * 1024;
constexpr std::size_t kTextBlockSize = kEscapedTextBlockSize;

// The escape of every byte json-c escapes; length 0 passes the byte on.
struct Escape {
    char text[7];
    std::size_t length;
};

std::array<Escape, 256> makeEscapes() {
    std::array<Escape, 256> escapes{};
    static const char hex[] = "0123456789abcdef";
    auto set = [&](unsigned char c, const std::string& text) {
        std::memcpy(escapes[c].text, text.data(), text.size());
        escapes[c].length = text.size();
    };
    for (int c = 0; c < 0x20; ++c) set(static_cast<unsigned char>(c), std::string("\\u00") + hex[c >> 4] + hex[c & 0xf]);
    set('\b', "\\b");
    set('\n', "\\n");
    set('\r', "\\r");
    set('\t', "\\t");
    set('\f', "\\f");
    set('"', "\\\"");
    set('\\', "\\\\");
    set('/', "\\/");
    return escapes;
}

// Built once, on the first call, as a function-local static.
const std::array<Escape, 256>& escapes() {
    static const std::array<Escape, 256> table = makeEscapes();
    return table;
}

// How many bytes from text on pass unescaped. Sixteen at a time where the
// processor allows: the bytes json-c escapes are exactly those below 0x20,
// the double quote, the backslash and the slash.
std::size_t plainRun(const char* text, std::size_t size) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i slash = _mm_set1_epi8('/');
    const __m128i lastControl = _mm_set1_epi8(0x1f);
    for (; i + 16 <= size; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        // min(byte, 0x1f) equals the byte only when the byte is at most 0x1f as unsigned: 0x0a
        // stays 0x0a and matches, while 0x80 becomes 0x1f and does not.
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, lastControl), bytes);
        const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                             _mm_or_si128(_mm_cmpeq_epi8(bytes, slash), control));
        const int found = _mm_movemask_epi8(special);
        // Bit k of the mask is set for lane k, so the lowest set bit is the first special byte:
        // found = 0b1000 gives i + 3.
        if (found != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
    }
#endif
    // The tail of fewer than 16 bytes, or the whole text without SSE2, is checked one byte at a
    // time against the table.
    const auto& table = escapes();
    while (i < size && table[static_cast<unsigned char>(text[i])].length == 0) ++i;
    return i;
}

// Splits text into plain runs and escapes, in order.
template <typename Plain, typename Escaped>
void forEachPiece(const char* text, std::size_t size, Plain plain, Escaped escaped) {
    const auto& table = escapes();
    std::size_t i = 0;
    while (i < size) {
        const std::size_t run = plainRun(text + i, size - i);
        if (run > 0) plain(text + i, run);
        i += run;
        if (i == size) return;
        const Escape& escape = table[static_cast<unsigned char>(text[i])];
        // plainRun stopped here, so this byte has an escape of nonzero length.
        escaped(escape.text, escape.length);
        ++i;
    }
}

// The blocks of every EscapedText. The agent serves one request at a time on
// one thread, so one pool per process is all there is to share. A spare
// block is either warm (its pages are ours, written by an earlier text) or
// given back lazily; the warm ones are at the back, taken first.
class TextBlockPool {
public:
    ~TextBlockPool() {
        for (const Spare& spare : spare_) unmapKeptMemory(spare.data, kTextBlockSize);
    }

    // A spare is taken from the back, where the warm ones sit; a new block is mapped only when
    // there is no spare. peak_ records the most blocks in use at once since the last trim.
    char* take() {
        char* block = nullptr;
        if (spare_.empty()) {
            block = mapKeptMemory(kTextBlockSize);
        } else {
            block = spare_.back().data;
            spare_.pop_back();
        }
        peak_ = std::max(peak_, ++inUse_);
        return block;
    }

    // noexcept: if the spare list cannot grow, the block is unmapped rather than lost. A returned
    // block goes to the back as warm.
    void give(char* block) noexcept {
        --inUse_;
        try {
            spare_.push_back(Spare{block, false});
        } catch (const std::bad_alloc&) {
            unmapKeptMemory(block, kTextBlockSize);
        }
    }

    // The blocks the texts since the last trim needed at most stay warm;
    // the other spare ones up to mostKept are given back lazily, and those
    // beyond it unmapped.
    void trim(std::size_t mostKept) {
        // With peak 5, 1 in use and mostKept 3, four spares were needed, so warm is 3. With peak 2
        // and 2 in use, warm is 0 and every spare is given back lazily.
        const std::size_t warm = std::min(peak_ > inUse_ ? peak_ - inUse_ : 0, mostKept);
        unmapBeyond(mostKept);
        giveBackBeyond(warm);
        peak_ = inUse_;
    }

    void giveBackAll() {
        giveBackBeyond(0);
        peak_ = inUse_;
    }

    std::size_t warm() const {
        return static_cast<std::size_t>(
            std::count_if(spare_.begin(), spare_.end(), [](const Spare& spare) { return !spare.givenBack; }));
    }
    std::size_t givenBack() const { return spare_.size() - warm(); }

private:
    struct Spare {
        char* data;
        bool givenBack;
    };

    // The front goes: the warm blocks stay at the back.
    void unmapBeyond(std::size_t kept) {
        // The front holds the coldest spares.
        if (spare_.size() <= kept) return;
        const std::size_t surplus = spare_.size() - kept;
        for (std::size_t i = 0; i < surplus; ++i) unmapKeptMemory(spare_[i].data, kTextBlockSize);
        spare_.erase(spare_.begin(), spare_.begin() + static_cast<std::ptrdiff_t>(surplus));
    }

    void giveBackBeyond(std::size_t warm) {
        // The last warm entries are skipped, and blocks already given back are not given back
        // twice.
        for (std::size_t i = 0; i + warm < spare_.size(); ++i) {
            if (spare_[i].givenBack) continue;
            giveBackLazily(spare_[i].data, kTextBlockSize);
            spare_[i].givenBack = true;
        }
    }

    std::vector<Spare> spare_;
    std::size_t inUse_ = 0;
    std::size_t peak_ = 0;
};

TextBlockPool& textBlockPool() {
    static TextBlockPool pool;
    return pool;
}

void writeValue(json_object* value, JsonWriter& out);

void writeObject(json_object* object, JsonWriter& out) {
    // An object with members a and b comes out as { "a": 1, "b": 2 }, and an empty one as { }.
    out.raw("{");
    bool first = true;
    json_object_object_foreach(object, name, member) {
        out.raw(first ? " " : ", ");
        first = false;
        out.string(name);
        out.raw(": ");
        writeValue(member, out);
    }
    out.raw(" }");
}

void writeArray(json_object* array, JsonWriter& out) {
    // Laid out like objects: [ 1, 2 ], or [ ] when empty.
    out.raw("[");
    const std::size_t length = json_object_array_length(array);
    for (std::size_t i = 0; i < length; ++i) {
        out.raw(i == 0 ? " " : ", ");
        writeValue(json_object_array_get_idx(array, i), out);
    }
    out.raw(" ]");
}

void writeValue(json_object* value, JsonWriter& out) {
    switch (json_object_get_type(value)) {
    case json_type_null:
        out.raw("null");
        return;
    case json_type_boolean:
        out.raw(json_object_get_boolean(value) ? "true" : "false");
        return;
    case json_type_int: {
        char number[32];
        // An int64 takes at most 20 characters with its sign, so 32 bytes always hold it.
        const int length = std::snprintf(number, sizeof number, "%" PRId64, json_object_get_int64(value));
        out.raw(std::string_view(number, static_cast<std::size_t>(length)));
        return;
    }
    case json_type_string:
        // A string decoded over an exec body has an empty json-c object, so only jsonStringText
        // finds its bytes.
        out.string(jsonStringText(value));
        return;
    case json_type_object:
        writeObject(value, out);
        return;
    case json_type_array:
        writeArray(value, out);
        return;
    default:
        // Doubles keep json-c's own formatting.
        out.raw(json_object_to_json_string_ext(value, JSON_C_TO_STRING_SPACED));
        return;
    }
}

}  // namespace

// ---- EscapedText

EscapedText::~EscapedText() { release(); }

// The moved-from text is left with no blocks and rawSize_ 0, so its destructor gives nothing back
// twice.
EscapedText::EscapedText(EscapedText&& other) noexcept
    : blocks_(std::move(other.blocks_)), rawSize_(std::exchange(other.rawSize_, 0)) {
    other.blocks_.clear();
}

EscapedText& EscapedText::operator=(EscapedText&& other) noexcept {
    if (this != &other) {
        // The text's own blocks go back to the pool before it takes the other's.
        release();
        blocks_ = std::move(other.blocks_);
        other.blocks_.clear();
        rawSize_ = std::exchange(other.rawSize_, 0);
    }
    return *this;
}

void EscapedText::release() noexcept {
    // Blocks go back to the pool for reuse; they are not unmapped here.
    for (const Block& block : blocks_) textBlockPool().give(block.data);
    blocks_.clear();
    rawSize_ = 0;
}

// rawSize_ counts bytes before escaping: appending "a/b" adds 3 while the blocks receive "a\/b", 4
// bytes.
void EscapedText::append(const char* data, std::size_t size) {
    forEachPiece(
        data, size, [&](const char* run, std::size_t length) { appendBytes(run, length); },
        [&](const char* escape, std::size_t length) { appendBytes(escape, length); });
    rawSize_ += size;
}

// An escape may be split across two blocks: only the order of the bytes
// matters to the reader.
void EscapedText::appendBytes(const char* data, std::size_t size) {
    while (size > 0) {
        if (blocks_.empty() || blocks_.back().used == kTextBlockSize) {
            // Reserving before take means that if the vector cannot grow, no block has been taken
            // yet; push_back then cannot throw and lose the taken block.
            blocks_.reserve(blocks_.size() + 1);
            blocks_.push_back(Block{textBlockPool().take(), 0});
        }
        Block& block = blocks_.back();
        // With 6 bytes free in the last block and 10 to write, 6 go here and the loop puts the
        // other 4 in a new block.
        const std::size_t piece = std::min(size, kTextBlockSize - block.used);
        std::memcpy(block.data + block.used, data, piece);
        block.used += piece;
        data += piece;
        size -= piece;
    }
}

void EscapedText::writeTo(const JsonSink& sink) const {
    for (const Block& block : blocks_) sink(block.data, block.used);
}

void trimEscapedTextPool(std::size_t mostKept) { textBlockPool().trim(mostKept); }

void giveBackEscapedTextPool() { textBlockPool().giveBackAll(); }

std::size_t escapedTextSpareBlocks() { return textBlockPool().warm(); }

std::size_t escapedTextGivenBackBlocks() { return textBlockPool().givenBack(); }

// ---- JsonWriter

class JsonWriter::Block {
public:
    // Not zeroed: only what is written is ever sent.
    explicit Block(JsonSink sink) : sink_(std::move(sink)), data_(new char[kBlockSize]) {}

    void append(const char* data, std::size_t size) {
        // A piece that does not fit flushes what is buffered first, so bytes reach the sink in
        // order; if the piece is at least a block, it goes straight to the sink.
        if (size > kBlockSize - used_) {
            flush();
            if (size >= kBlockSize) {
                sink_(data, size);
                return;
            }
        }
        std::memcpy(data_.get() + used_, data, size);
        used_ += size;
    }

    void flush() {
        if (used_ == 0) return;
        sink_(data_.get(), used_);
        used_ = 0;
    }

private:
    JsonSink sink_;
    std::unique_ptr<char[]> data_;
    std::size_t used_ = 0;
};

JsonWriter::JsonWriter(JsonSink sink) : block_(std::make_unique<Block>(std::move(sink))) {}

JsonWriter::~JsonWriter() = default;

void JsonWriter::raw(std::string_view text) { block_->append(text.data(), text.size()); }

// Escapes on the fly into the block buffer, with no EscapedText in between.
void JsonWriter::string(std::string_view text) {
    block_->append("\"", 1);
    forEachPiece(
        text.data(), text.size(), [&](const char* run, std::size_t length) { block_->append(run, length); },
        [&](const char* escape, std::size_t length) { block_->append(escape, length); });
    block_->append("\"", 1);
}

void JsonWriter::string(const EscapedText& text) {
    block_->append("\"", 1);
    // The blocks already hold escaped bytes and are copied between the quotes unchanged.
    text.writeTo([&](const char* data, std::size_t size) { block_->append(data, size); });
    block_->append("\"", 1);
}

void JsonWriter::value(json_object* value) { writeValue(value, *this); }

void JsonWriter::flush() { block_->flush(); }

void writeJson(json_object* value, const JsonSink& sink) {
    JsonWriter out(sink);
    out.value(value);
    // Block flushes nothing when it is destroyed, so without this call the last buffered bytes
    // would never reach the sink.
    out.flush();
}

std::string toJsonText(json_object* value) {
    std::string text;
    // Every piece, flushed blocks and large direct pieces alike, is appended in order.
    writeJson(value, [&](const char* data, std::size_t size) { text.append(data, size); });
    return text;
}
