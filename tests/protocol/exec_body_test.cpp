// The exec body parser against json-c itself: whatever the body, the value
// (or the refusal) is the one json_tokener_parse gives.
#include "protocol/exec_body.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent_fixture.h"
#include "protocol/json_writer.h"

namespace {

struct JsonRelease {
    void operator()(json_object* value) const { json_object_put(value); }
};
using JsonPtr = std::unique_ptr<json_object, JsonRelease>;

// A long run of plain bytes with a piece in the middle, as a string value's raw text.
std::string longWith(const std::string& piece) {
    const std::string half(kLongJsonString / 2, 'a');
    return half + piece + half;
}

std::string describe(json_object* value) { return value == nullptr ? std::string("<refused>") : toJsonText(value); }

// The parser's value, or its refusal, must be json-c's own. The string
// lengths are compared too: the JSON text of a value hides nothing, but a
// wrong length is the likeliest fault of a decoder that fills in place.
void checkAgainstJsonC(const std::string& name, const std::string& body, std::size_t longString) {
    SCOPED_TRACE(name + ", strings from " + std::to_string(longString) + " bytes");
    const JsonPtr expected(json_tokener_parse(body.c_str()));
    const JsonPtr parsed(parseExecBody(body.c_str(), longString));
    const std::string got = describe(parsed.get());
    const std::string wanted = describe(expected.get());
    EXPECT_TRUE(got == wanted) << got.size() << " bytes, not " << wanted.size() << ": " << got.substr(0, 80);
    if (parsed && json_object_is_type(parsed.get(), json_type_array)) {
        json_object* first = json_object_array_get_idx(parsed.get(), 0);
        if (json_object_is_type(first, json_type_string)) {
            EXPECT_EQ(json_object_get_string_len(first),
                      json_object_get_string_len(json_object_array_get_idx(expected.get(), 0)));
        }
    }
}

TEST(ExecBodyTest, ParsesEveryBodyExactlyAsJsonC) {
    const std::string plain = longWith("");
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"short body", R"([{"method": "exec", "params": {"cmd": "x", "input": "abc", "args": ["", "a\nb", 1]}}])"},
        {"short escapes", R"(["\u00e9\t", {"k\n": "v\/"}, "\ud800", "\q"])"},
        {"long input", R"([{"method": "exec", "params": {"cmd": "x", "input": ")" + plain + R"("}}])"},
        {"simple escapes", "[\"" + longWith(R"(\" \\ \/ \b \f \n \r \t)") + "\"]"},
        {"unicode escapes", "[\"" + longWith(R"(\u0041 \u00e9 \u20AC \u0000 \u007f \u0080 \u07ff \u0800 \uffff)") + "\"]"},
        {"surrogate pair", "[\"" + longWith(R"(\ud83d\ude00)") + "\"]"},
        {"lone surrogate", "[\"" + longWith(R"(\udc00)") + "\"]"},
        {"invalid escape", "[\"" + longWith(R"(\x41)") + "\"]"},
        {"short unicode escape", "[\"" + longWith(R"(\u12)") + "\"]"},
        {"raw control and high bytes", "[\"" + longWith("\x01\x1f\x7f\xc3\xa9\xff") + "\"]"},
        {"long key", "[{\"" + plain + "\": 1, \"k\": \"" + plain + "\"}]"},
        {"key after blanks", "[{\"" + plain + "\" \n\t : \"" + plain + "\"}]"},
        {"several long values", "[\"" + plain + "\", {\"a\": [\"" + longWith("\\n") + "\"]}, \"" + plain + "b\"]"},
        {"duplicate key", "[{\"input\": \"" + plain + "\", \"input\": \"" + longWith("x") + "\"}]"},
        {"unterminated", "[\"" + plain},
        {"missing comma", "[\"" + plain + "\" \"" + plain + "\"]"},
        {"value followed by a high byte", "[\"" + plain + "\"\xa0]"},
        {"value in place of a key", "[{\"" + plain + "\", \"k\": 1}]"},
        {"unclosed array", "[\"" + plain + "\""},
        {"trailing text", "[\"" + plain + "\"] trailing \"" + plain + "\""},
        {"top-level long string", "\"" + plain + "\""},
        {"top-level number", "123"},
        {"single quotes", "['" + plain + "', \"" + plain + "\"]"},
        {"comment", "[/* c */ \"" + plain + "\"]"},
        {"escaped quote before the end", "[\"" + plain + "\\\"\"]"},
        {"backslash at the end", "[\"" + plain + "\\"},
        {"empty", ""},
        {"not JSON", "nope " + plain},
    };
    // At 0 every string value is decoded outside json-c, short ones included.
    for (const std::size_t longString : {kLongJsonString, std::size_t{0}}) {
        for (const auto& [name, body] : cases) {
            checkAgainstJsonC(name, body, longString);
        }
    }
}

// The input of each command decoded over its raw text in the body: the value
// must still be json-c's, the inputs must lie in the body, every other string
// must hold its own bytes (json-c serializes those, never through
// jsonStringText), and a body that does not parse must be left as it came.
struct InPlaceCase {
    const char* name;
    std::string body;
    bool inputsInBody = true;  // false where json-c must decode the input itself
};

void checkInPlaceAgainstJsonC(const InPlaceCase& row, std::size_t longString) {
    const std::string& name = row.name;
    const std::string& sent = row.body;
    SCOPED_TRACE(name + ", in place, strings from " + std::to_string(longString) + " bytes");
    std::string body = sent;
    const JsonPtr expected(json_tokener_parse(sent.c_str()));
    const JsonPtr parsed(parseExecBodyInPlace(body.data(), longString));
    const std::string got = describe(parsed.get());
    const std::string wanted = describe(expected.get());
    EXPECT_TRUE(got == wanted) << got.size() << " bytes, not " << wanted.size() << ": " << got.substr(0, 80);
    if (!parsed) {
        EXPECT_TRUE(body == sent);
        return;
    }
    if (!json_object_is_type(parsed.get(), json_type_array) || !expected) return;
    for (std::size_t i = 0; i < json_object_array_length(parsed.get()); ++i) {
        json_object* params = nullptr;
        if (!json_object_object_get_ex(json_object_array_get_idx(parsed.get(), i), "params", &params) ||
            !json_object_is_type(params, json_type_object)) {
            continue;
        }
        json_object* input = nullptr;
        if (json_object_object_get_ex(params, "input", &input) && json_object_is_type(input, json_type_string)) {
            const std::string_view text = jsonStringText(input);
            const bool inBody = text.data() >= body.data() && text.data() < body.data() + body.size();
            if (text.size() < longString) {
                EXPECT_FALSE(inBody) << "command " << i;
            } else if (row.inputsInBody) {
                EXPECT_TRUE(inBody) << "command " << i;
            }
        }
        json_object_object_del(params, "input");
        json_object* expectedParams = nullptr;
        json_object_object_get_ex(json_object_array_get_idx(expected.get(), i), "params", &expectedParams);
        json_object_object_del(expectedParams, "input");
    }
    EXPECT_STREQ(json_object_to_json_string(parsed.get()), json_object_to_json_string(expected.get()));
}

TEST(ExecBodyTest, DecodesEachCommandsInputInPlaceAndEverythingElseAsJsonC) {
    const std::string plain = longWith("");
    const std::string escapes = longWith(R"(\" \\ \/ \b \f \n \r \t \u0041 \u00e9 \u20AC \u0000 \uffff)");
    const auto commandWith = [](const std::string& params) { return R"({"method": "exec", "params": {)" + params + "}}"; };
    const std::vector<InPlaceCase> cases = {
        {"plain input", "[" + commandWith(R"("cmd": "x", "input": ")" + plain + "\"") + "]"},
        {"input with every escape", "[" + commandWith(R"("input": ")" + escapes + R"(", "cmd": "x")") + "]"},
        {"several commands",
         "[" + commandWith(R"("input": ")" + escapes + "\"") + ", " + commandWith(R"("input": "short\n")") + ", " +
             commandWith(R"("input": ")" + plain + R"(", "args": [")" + escapes + R"("])") + "]"},
        {"input with a surrogate", "[" + commandWith(R"("input": ")" + longWith(R"(\ud83d\ude00)") + "\"") + "]", false},
        {"input as an array", "[" + commandWith(R"("input": [")" + escapes + R"("])") + "]"},
        {"input as an object", "[" + commandWith(R"("input": {"input": ")" + escapes + R"("})") + "]"},
        {"input in env", "[" + commandWith(R"("env": {"input": ")" + escapes + R"("})") + "]"},
        {"input beside params", R"([{"input": ")" + escapes + R"(", "params": {}}])"},
        {"params nested deeper", R"([[{"params": {"input": ")" + escapes + R"("}}]])"},
        {"params outside an array", R"({"params": {"input": ")" + escapes + R"("}})"},
        {"duplicate input",
         "[" + commandWith(R"("input": ")" + plain + R"(", "input": ")" + escapes + "\"") + "]"},
        {"unparsable after an input", "[" + commandWith(R"("input": ")" + escapes + "\"") + " trailing"},
        {"invalid escape in the input", "[" + commandWith(R"("input": ")" + longWith(R"(\x41)") + "\"") + "]"},
        {"empty input", "[" + commandWith(R"("input": "")") + "]"},
    };
    for (const std::size_t longString : {kLongJsonString, std::size_t{0}}) {
        for (const InPlaceCase& row : cases) checkInPlaceAgainstJsonC(row, longString);
    }
}

// The body is read up to its first NUL byte, as json-c reads it.
TEST(ExecBodyTest, StopsAtTheFirstNulByte) {
    const std::string plain = longWith("");
    const std::string body = "[\"" + plain + "\"]" + std::string(1, '\0') + "garbage";
    const JsonPtr parsed(parseExecBody(body.c_str()));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(describe(parsed.get()) == "[ \"" + plain + "\" ]");
}

// Stands for a json-c whose string objects keep their own bytes whatever is
// written where json_object_get_string points: the writes land in a scratch
// copy, as they would if it handed out a copy.
char* copyOfStringBuffer(json_object* string) {
    static std::string scratch;
    scratch.assign(static_cast<std::size_t>(json_object_get_string_len(string)) + 1, '\0');
    return scratch.data();
}

// Leaves the process proven with the real json-c, whatever the test did.
struct RealJsonCAfterwards {
    ~RealJsonCAfterwards() { proveLongStringDecoding(); }
};

TEST(ExecBodyTest, LeavesEveryBodyToJsonCWhenItsStringsDoNotTakeTheDecodedBytes) {
    protocol_test::AgentRoot::get().reset();
    const RealJsonCAfterwards restore;
    const std::string escaped = "[\"" + longWith(R"(\n\" \u00e9 \u0000 \t)") + "\", {\"input\": \"" + longWith("\\\\") +
                                "\"}]";
    const std::string expected = describe(JsonPtr(json_tokener_parse(escaped.c_str())).get());
    const std::string refusal = "[][INFO]: Long strings of exec bodies are left to json-c: decoded into its string "
                                "objects they did not give what json-c gives, so every exec body is parsed by "
                                "json-c alone";

    protocol_test::LogCapture broken;
    EXPECT_FALSE(proveLongStringDecoding(copyOfStringBuffer));
    EXPECT_EQ(broken.entries(), std::vector<std::string>{refusal});
    // Decoded outside json-c, every long string would now be its raw bytes.
    for (const std::size_t longString : {kLongJsonString, std::size_t{0}}) {
        EXPECT_TRUE(describe(JsonPtr(parseExecBody(escaped.c_str(), longString)).get()) == expected) << longString;
    }
    EXPECT_EQ(broken.entries().size(), 1u);

    protocol_test::LogCapture real;
    EXPECT_TRUE(proveLongStringDecoding());
    EXPECT_TRUE(describe(JsonPtr(parseExecBody(escaped.c_str(), 0)).get()) == expected);
    EXPECT_TRUE(real.entries().empty());
}

}  // namespace
