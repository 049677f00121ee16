#include <gtest/gtest.h>
#include <json-c/json.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "protocol/json_writer.h"

namespace {

struct JsonRelease {
    void operator()(json_object* value) const { json_object_put(value); }
};
using JsonPtr = std::unique_ptr<json_object, JsonRelease>;

JsonPtr text(const std::string& value) {
    return JsonPtr(json_object_new_string_len(value.data(), static_cast<int>(value.size())));
}

void expectSameAsJsonC(json_object* value) {
    std::size_t length = 0;
    const char* expected = json_object_to_json_string_length(value, JSON_C_TO_STRING_SPACED, &length);
    EXPECT_EQ(toJsonText(value), std::string(expected, length));
}

std::string everyByte() {
    std::string bytes;
    for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
    return bytes;
}

TEST(JsonWriter, StringsAreEscapedByteForByteAsJsonCEscapesThem) {
    const std::vector<std::string> corpus = {
        "",
        everyByte(),
        std::string("\0\0", 2),
        "plain text\n",
        "quotes \" and \\ backslashes / slashes",
        "\b\f\n\r\t\x01\x1f\x7f",
        "\xff\xfe invalid \xc3\x28 utf-8 \xe2\x82",
        "caf\xc3\xa9 \xe2\x82\xac",
        std::string(70000, '/'),  // escapes across block boundaries
    };
    for (const std::string& value : corpus) {
        SCOPED_TRACE(value.size());
        expectSameAsJsonC(text(value).get());
    }
}

TEST(JsonWriter, RandomBytesAreEscapedAsJsonCEscapesThem) {
    std::mt19937 random(20261212);
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t size : {1u, 17u, 4096u, 65535u, 65536u, 65537u, 300000u}) {
        std::string value(size, '\0');
        for (char& c : value) c = static_cast<char>(byte(random));
        SCOPED_TRACE(size);
        expectSameAsJsonC(text(value).get());
    }
}

TEST(JsonWriter, ContainersAndScalarsAreLaidOutAsJsonCLaysThemOut) {
    JsonPtr results(json_object_new_array());
    expectSameAsJsonC(results.get());

    JsonPtr result(json_object_new_object());
    expectSameAsJsonC(result.get());
    json_object_object_add(result.get(), "output", text(std::string("a\0b", 3)).release());
    json_object_object_add(result.get(), "error", text("").release());
    json_object_object_add(result.get(), "code", json_object_new_int(-1));
    json_object_object_add(result.get(), "id", text("7").release());
    json_object_object_add(result.get(), "key/\x01\"", json_object_new_int64(INT64_MIN));
    json_object_object_add(result.get(), "max", json_object_new_int64(INT64_MAX));
    json_object_object_add(result.get(), "none", nullptr);
    json_object_object_add(result.get(), "yes", json_object_new_boolean(1));
    json_object_object_add(result.get(), "no", json_object_new_boolean(0));
    json_object_object_add(result.get(), "ratio", json_object_new_double(0.1));
    json_object_object_add(result.get(), "empty", json_object_new_object());
    json_object_object_add(result.get(), "list", json_object_new_array());
    json_object_array_add(results.get(), json_object_get(result.get()));
    json_object_array_add(results.get(), nullptr);
    json_object_array_add(results.get(), json_object_new_int(0));
    json_object_array_add(results.get(), json_object_get(result.get()));
    expectSameAsJsonC(results.get());
}

TEST(JsonWriter, ParsedDocumentsComeOutAsJsonCWritesThem) {
    const char* documents[] = {
        "[{\"method\":\"exec\",\"params\":{\"cmd\":\"x\",\"args\":[1,2.5,true,null,\"s\"],\"env\":{}}}]",
        "{\"a\":{\"b\":{\"c\":[[],[{}]]}},\"d\":-0,\"e\":1e300,\"f\":\"\\u00e9\\ud83d\\ude00\"}",
    };
    for (const char* document : documents) {
        SCOPED_TRACE(document);
        JsonPtr parsed(json_tokener_parse(document));
        ASSERT_NE(parsed, nullptr);
        expectSameAsJsonC(parsed.get());
    }
}

// json-c's text of value as one string, between its quotes.
std::string jsonCEscaped(const std::string& value) {
    const JsonPtr string = text(value);
    std::size_t length = 0;
    const char* printed = json_object_to_json_string_length(string.get(), JSON_C_TO_STRING_SPACED, &length);
    return std::string(printed + 1, length - 2);
}

std::string collected(const EscapedText& text) {
    std::string all;
    text.writeTo([&](const char* data, std::size_t size) { all.append(data, size); });
    return all;
}

// Bytes that need escapes of every length (\n, \u0001, \/) and plain bytes
// around them, high bytes included; seeded, so a failure repeats.
std::string mixedBytes(std::size_t size, unsigned seed) {
    static const char special[] = {'\0', '\n', '"', '\\', '/', '\x01', '\x1f', '\x7f', '\x80', '\xff'};
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pick(0, 15);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        const int choice = pick(random);
        c = choice < 10 ? special[choice] : static_cast<char>(byte(random));
    }
    return bytes;
}

TEST(EscapedText, PiecesOfAnySizeGiveJsonCsEscapingOfTheWhole) {
    constexpr std::size_t kBlock = 1024 * 1024;
    // A run of plain bytes that ends one short of a block, then an escape of
    // six bytes: the escape straddles the blocks. Then the same one byte later
    // and five bytes later.
    std::string straddling;
    for (std::size_t before : {kBlock - 1, kBlock - 3, kBlock - 5}) {
        straddling = std::string(before, 'p') + "\x01" + mixedBytes(kBlock, 7) + "\n";
        for (std::size_t piece : {std::size_t{1} << 16, std::size_t{4093}, straddling.size()}) {
            SCOPED_TRACE(testing::Message() << "before " << before << ", pieces of " << piece);
            EscapedText escaped;
            for (std::size_t at = 0; at < straddling.size(); at += piece) {
                escaped.append(straddling.data() + at, std::min(piece, straddling.size() - at));
            }
            EXPECT_EQ(escaped.rawSize(), straddling.size());
            EXPECT_EQ(collected(escaped), jsonCEscaped(straddling));
        }
    }
    const std::vector<std::string> corpus = {std::string(), everyByte(), std::string(3, '\0'), mixedBytes(3 * kBlock + 17, 11)};
    for (const std::string& value : corpus) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
            if (value.size() > (1u << 20) && piece < 7) continue;  // a few million calls add nothing
            SCOPED_TRACE(testing::Message() << value.size() << " bytes in pieces of " << piece);
            EscapedText escaped;
            for (std::size_t at = 0; at < value.size(); at += piece) {
                escaped.append(value.data() + at, std::min(piece, value.size() - at));
            }
            EXPECT_EQ(collected(escaped), jsonCEscaped(value));
        }
    }
}

TEST(EscapedText, WrittenAsAStringItIsTheTextJsonCPrints) {
    const std::string output = mixedBytes(200000, 3);
    EscapedText escaped;
    escaped.append(output.data(), output.size());

    std::string written;
    JsonWriter out([&](const char* data, std::size_t size) { written.append(data, size); });
    out.raw("[ ");
    out.string(escaped);
    out.raw(", ");
    out.string(std::string_view("\0/\"", 3));
    out.raw(" ]");
    out.flush();

    JsonPtr array(json_object_new_array());
    json_object_array_add(array.get(), text(output).release());
    json_object_array_add(array.get(), text(std::string("\0/\"", 3)).release());
    expectSameAsJsonC(array.get());
    EXPECT_EQ(written, toJsonText(array.get()));
}

// A trim keeps what was needed since the one before: two in a row, with
// nothing between them, empty the pool.
void emptyPool() {
    trimEscapedTextPool();
    trimEscapedTextPool();
    ASSERT_EQ(escapedTextSpareBlocks(), 0u);
}

TEST(EscapedText, MovedTextsKeepTheirBytesAndGiveEachBlockBackOnce) {
    emptyPool();
    const std::string value = mixedBytes(2500000, 5);
    const std::size_t blocks = (jsonCEscaped(value).size() + kEscapedTextBlockSize - 1) / kEscapedTextBlockSize;
    ASSERT_GT(blocks, 1u);
    {
        EscapedText first;
        first.append(value.data(), value.size());
        EscapedText second(std::move(first));
        EXPECT_EQ(first.rawSize(), 0u);
        EXPECT_EQ(collected(first), "");
        EscapedText third;
        third.append("x", 1);
        third = std::move(second);
        EXPECT_EQ(collected(third), jsonCEscaped(value));
        EXPECT_EQ(third.rawSize(), value.size());
    }
    // The value's blocks and the one of "x" were held at once; all came
    // back, none twice.
    EXPECT_EQ(escapedTextSpareBlocks(), blocks + 1);
    trimEscapedTextPool();
    EXPECT_EQ(escapedTextSpareBlocks(), blocks + 1);
}

TEST(EscapedText, ThePoolKeepsWhatTheLastRequestNeededWarmAndGivesTheRestBack) {
    emptyPool();
    const std::string large = mixedBytes(5 << 20, 9);
    const std::size_t blocks = (jsonCEscaped(large).size() + kEscapedTextBlockSize - 1) / kEscapedTextBlockSize;
    {
        EscapedText output;
        output.append(large.data(), large.size());
    }
    trimEscapedTextPool();
    EXPECT_EQ(escapedTextSpareBlocks(), blocks);
    {
        // A second large text reuses the blocks: the pool does not grow.
        EscapedText output;
        output.append(large.data(), large.size());
        EXPECT_EQ(escapedTextSpareBlocks(), 0u);
    }
    trimEscapedTextPool();
    EXPECT_EQ(escapedTextSpareBlocks(), blocks);
    const std::size_t givenBackBefore = escapedTextGivenBackBlocks();
    {
        EscapedText small;
        small.append("ok\n", 3);
    }
    // A small request after the large ones gives their pages back, lazily:
    // the blocks stay in the pool for the next large text.
    trimEscapedTextPool();
    EXPECT_EQ(escapedTextSpareBlocks(), 1u);
    EXPECT_EQ(escapedTextGivenBackBlocks(), givenBackBefore + blocks - 1);
    giveBackEscapedTextPool();
    EXPECT_EQ(escapedTextSpareBlocks(), 0u);
    EXPECT_EQ(escapedTextGivenBackBlocks(), givenBackBefore + blocks);
}

TEST(EscapedText, ThePoolNeverKeepsMoreThanItsBound) {
    emptyPool();
    const std::string large = mixedBytes(5 << 20, 13);
    {
        EscapedText output;
        output.append(large.data(), large.size());
    }
    trimEscapedTextPool(2);
    EXPECT_EQ(escapedTextSpareBlocks(), 2u);
    EXPECT_EQ(escapedTextGivenBackBlocks(), 0u);
}

// Blocks whose pages were given back may come back as they were or zeroed:
// a text written into them, larger than the pool, across block boundaries
// and after texts of other bytes, holds its own bytes in order and nothing
// else.
TEST(EscapedText, TextsWrittenIntoGivenBackBlocksHoldOnlyTheirOwnBytes) {
    emptyPool();
    const std::size_t sizes[] = {6 << 20, (3 << 20) + 17, (9 << 20) + 5, 1000};
    unsigned seed = 21;
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string value = mixedBytes(size, seed++);
        {
            EscapedText output;
            // In pieces of a pipe's read, as the runner hands them over.
            for (std::size_t at = 0; at < value.size(); at += 65536) {
                output.append(value.data() + at, std::min<std::size_t>(65536, value.size() - at));
            }
            EXPECT_EQ(output.rawSize(), value.size());
            EXPECT_TRUE(collected(output) == jsonCEscaped(value));
        }
        trimEscapedTextPool();
        giveBackEscapedTextPool();
    }
}

}  // namespace
