// Streams a json-c value as the very bytes json-c's default serialisation
// (json_object_to_json_string) gives, without building the whole text: a
// command's output of hundreds of megabytes is escaped while it is read from
// the program and later handed to the answer block by block.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct json_object;

using JsonSink = std::function<void(const char* data, std::size_t size)>;

// Hands the text to sink piece by piece: escapes and short runs gathered in
// 64 KiB blocks, long runs of plain bytes straight from the value.
void writeJson(json_object* value, const JsonSink& sink);

// The same text as one string, for tests and small values.
std::string toJsonText(json_object* value);

// A string value's JSON text between its quotes, escaped as json-c escapes it,
// built from raw pieces as they arrive. The text is kept in blocks of
// kEscapedTextBlockSize, never in one growing buffer: a growing buffer is
// copied again at every doubling, and on a virtual machine every fresh page
// costs more than the escaping itself. Blocks come from a pool that the next
// text reuses (see trimEscapedTextPool). Throws std::bad_alloc when memory
// runs out.
class EscapedText {
public:
    EscapedText() = default;
    ~EscapedText();
    EscapedText(EscapedText&& other) noexcept;
    EscapedText& operator=(EscapedText&& other) noexcept;
    EscapedText(const EscapedText&) = delete;
    EscapedText& operator=(const EscapedText&) = delete;

    // Escapes size raw bytes onto the end of the text.
    void append(const char* data, std::size_t size);
    // How many raw bytes were appended.
    std::size_t rawSize() const { return rawSize_; }
    // The escaped text, in order, one block at a time.
    void writeTo(const JsonSink& sink) const;

private:
    struct Block {
        char* data;
        std::size_t used;
    };
    void appendBytes(const char* data, std::size_t size);
    void release() noexcept;

    std::vector<Block> blocks_;
    std::size_t rawSize_ = 0;
};

// One huge page (runtime/kept_memory.h).
inline constexpr std::size_t kEscapedTextBlockSize = 2 * 1024 * 1024;

// Keeping more than this between requests would hold an exceptional
// output's memory for good; a larger output pays for its fresh pages beyond
// it. 320 MiB: a 256 MiB output with its escapes.
inline constexpr std::size_t kMostKeptTextBlocks = 160;

// Called once a request's answer is sent: the pool's spare blocks beyond
// mostKept are unmapped, and those beyond the most that texts held at once
// since the last call are given back lazily (kept, but the kernel's to take).
// A series of large outputs reuses warm pages; a small request after a large
// one gives the memory back, and the next large output finds it in place
// unless the kernel needed it meanwhile.
void trimEscapedTextPool(std::size_t mostKept = kMostKeptTextBlocks);

// Gives every spare block back lazily, for a process that has had no request
// for a while.
void giveBackEscapedTextPool();

// The pool's spare blocks that are warm, and those given back lazily; for
// tests.
std::size_t escapedTextSpareBlocks();
std::size_t escapedTextGivenBackBlocks();

// Writes JSON text into a sink: small pieces gathered in a 64 KiB block, long
// ones (a large string's run of plain bytes, an escaped text's blocks)
// handed on from where they are. The writer keeps its own copy of the sink,
// so a lambda may be passed as it is.
class JsonWriter {
public:
    explicit JsonWriter(JsonSink sink);
    ~JsonWriter();
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    // Text that is JSON already (punctuation, a number).
    void raw(std::string_view text);
    // A JSON string: quotes and escapes added.
    void string(std::string_view text);
    // A JSON string whose escaped text is ready.
    void string(const EscapedText& text);
    // Any json-c value, as json-c prints it.
    void value(json_object* value);
    // Sends what is gathered; the destructor does not.
    void flush();

private:
    class Block;
    std::unique_ptr<Block> block_;
};
