/*
 * Table-driven tests for parseQueryString and urlDecode. parseQueryString fills a map with
 * name/value pairs separated by "&" or ";". It stops quietly at the first character that fits no
 * pair, but throws RequestError and writes nothing when the text does not start with a pair. Names
 * and values are stored as written, so urlDecode is tested on its own.
 */
#include "request/query.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "runtime/errors.h"

namespace {

using std::string_literals::operator""s;
using Params = std::map<std::string, std::string>;

struct QueryCase {
    std::string text;
    // The map the parse must leave behind; it is compared whole, so a missing or an extra key both
    // fail.
    Params expected;  // names as written, values not yet decoded
};

// Lets gtest name a failing case by its escaped text, so a NUL or high byte in the query shows in
// the report.
std::ostream& operator<<(std::ostream& stream, const QueryCase& queryCase) {
    return stream << testing::PrintToString(queryCase.text);
}

class QueryGrammarTable : public testing::TestWithParam<QueryCase> {};

TEST_P(QueryGrammarTable, matchesPairsUpToTheFirstCharacterThatFitsNowhere) {
    Params params;
    parseQueryString(params, GetParam().text);
    EXPECT_EQ(params, GetParam().expected);
}

// "a=b=c" yields a=b because the second "=" fits nowhere. "a=1&&b=2" stops after a=1 because the
// first "&" is not followed by a whole pair. The "s" suffix on "a=1\0&b=2"s keeps the NUL in the
// string; without it the literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryGrammarTable,
    testing::Values(
        QueryCase{"transactionId=7&action=exec", {{"transactionId", "7"}, {"action", "exec"}}},
        QueryCase{"action=exec;transactionId=7", {{"transactionId", "7"}, {"action", "exec"}}},
        QueryCase{"a=1;b=2&c=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        // the first occurrence of a name wins
        QueryCase{"a=1&a=2", {{"a", "1"}}}, QueryCase{"a=&a=2", {{"a", ""}}}, QueryCase{"a&a=2", {{"a", ""}}},
        // a name without "=" has the empty value
        QueryCase{"a&b=2", {{"a", ""}, {"b", "2"}}}, QueryCase{"a=&b=2", {{"a", ""}, {"b", "2"}}},
        QueryCase{"a", {{"a", ""}}},
        // the match ends quietly at the first character that fits nowhere
        QueryCase{"a=x y&b=2", {{"a", "x"}}}, QueryCase{"a=b=c", {{"a", "b"}}}, QueryCase{"a=1,b=2", {{"a", "1"}}},
        QueryCase{"a=1@b&c=2", {{"a", "1"}}}, QueryCase{"a=1\0&b=2"s, {{"a", "1"}}},
        QueryCase{"a=1\xc3\xa9&b=2", {{"a", "1"}}}, QueryCase{"a\x80=1", {{"a", ""}}},
        QueryCase{"a=1&\xff=2", {{"a", "1"}}},
        // a separator is taken only when a whole pair follows it
        QueryCase{"a=1&", {{"a", "1"}}}, QueryCase{"a=1;", {{"a", "1"}}}, QueryCase{"a=1&&b=2", {{"a", "1"}}},
        QueryCase{"a=1&2b=3", {{"a", "1"}}}, QueryCase{"a=1&=2", {{"a", "1"}}},
        // keys and values take the whole value class, "%" and "+" undecoded
        QueryCase{"x%41=1", {{"x%41", "1"}}},
        QueryCase{"file=%2Fvar%2Fwww+x&tar=1", {{"file", "%2Fvar%2Fwww+x"}, {"tar", "1"}}},
        QueryCase{"_k-+.~/%9=-+.~azAZ_09/%", {{"_k-+.~/%9", "-+.~azAZ_09/%"}}},
        QueryCase{"Z=a", {{"Z", "a"}}}, QueryCase{"k=a:b", {{"k", "a"}}}, QueryCase{"k=a[b]", {{"k", "a"}}}));

// A name already in the map is not overwritten, the same rule that lets the first occurrence
// within one query win.
TEST(QueryGrammar, keepsValuesAlreadyInTheMap) {
    Params params{{"a", "old"}};
    parseQueryString(params, "a=new&b=2");
    EXPECT_EQ(params, (Params{{"a", "old"}, {"b", "2"}}));
}

// Each text fails at its first character. The ""s and "\0a=1"s literals need the suffix to keep
// their exact bytes.
TEST(QueryGrammar, refusesATextThatDoesNotStartWithAPair) {
    for (const std::string& text :
         {""s, "1a=2"s, "=x"s, " a=1"s, "&a=1"s, ";a=1"s, "-a=1"s, "%41=1"s, "\xe9=1"s, "\0a=1"s}) {
        Params params;
        try {
            parseQueryString(params, text);
            ADD_FAILURE() << "accepted " << testing::PrintToString(text);
        } catch (const RequestError& error) {
            // The message ends with the text exactly as given, after the shared RequestError
            // prefix.
            std::string expected = std::string(RequestError::kPrefix) + "Cannot parse query string: " + text;
            EXPECT_STREQ(error.what(), expected.c_str());
        }
        // Refusal leaves the map untouched.
        EXPECT_TRUE(params.empty());
    }
}

struct DecodeCase {
    std::string value;
    std::string expected;
};

std::ostream& operator<<(std::ostream& stream, const DecodeCase& decodeCase) {
    return stream << testing::PrintToString(decodeCase.value);
}

class UrlDecodeTable : public testing::TestWithParam<DecodeCase> {};

// The whole value goes through urlDecode in a single call.
TEST_P(UrlDecodeTable, decodesPercentEscapesAndPlusSigns) { EXPECT_EQ(urlDecode(GetParam().value), GetParam().expected); }

// "%%41" gives "%A": the first "%" is followed by "%", not two hex digits, so it stays, and "%41"
// then decodes. "%2541" gives "%41" because the produced "%" is not looked at again.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlDecodeTable,
    testing::Values(DecodeCase{"", ""}, DecodeCase{"plain", "plain"}, DecodeCase{"%2Fvar%2Fwww+x", "/var/www x"},
                    DecodeCase{"%41%42", "AB"}, DecodeCase{"%4a%4A", "JJ"}, DecodeCase{"a+b++", "a b  "},
                    // a "%" without two hexadecimal digits stays
                    DecodeCase{"%4", "%4"}, DecodeCase{"%", "%"}, DecodeCase{"%zz", "%zz"}, DecodeCase{"%4g", "%4g"},
                    DecodeCase{"%g4", "%g4"}, DecodeCase{"a%", "a%"}, DecodeCase{"%%41", "%A"},
                    // one pass: produced bytes are not decoded again
                    DecodeCase{"%2541", "%41"}, DecodeCase{"%2B", "+"},
                    // any byte can be produced, NUL and high bytes included
                    DecodeCase{"a%00b", "a\0b"s}, DecodeCase{"%ff%80", "\xff\x80"}, DecodeCase{"%FF", "\xff"}));

}  // namespace
