/*
 * Tests Request::parse, getParam and parseContentLength through FakeRequest, whose variables live
 * in a headers map. parse accepts only the exact methods POST and PUT, then reads QUERY_STRING. It
 * stores names as written and decoded values. getParam refuses lookups until a parameter map
 * exists and answers absent names with an empty value. parseContentLength refuses any minus sign
 * with RequestError; other bad text fails in boost::lexical_cast.
 */
#include "request/request.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <string>

#include "runtime/errors.h"
#include "tests/support/fake_request.h"

namespace {

using std::string_literals::operator""s;

// The text every RequestError message starts with, joined to the rest of the message.
std::string withPrefix(const std::string& message) { return std::string(RequestError::kPrefix) + message; }

// Runs action and returns the text of the RequestError it throws.
template <typename Action>
std::string requestErrorOf(Action action) {
    try {
        action();
    } catch (const RequestError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no RequestError";
    return "";
}

TEST(RequestParse, acceptsPostAndPutAndDecodesValuesOnly) {
    for (const char* method : {"POST", "PUT"}) {
        // "x%41" is found under its name as written with the value "A", and "xA" is absent. "a"
        // keeps its first value, 1.
        FakeRequest request(method, "transactionId=7&action=exec;file=%2Fvar%2Fwww+x&x%41=%41&a=1&a=2");
        request.parse();
        EXPECT_EQ(request.getParam("transactionId", "GET"), "7");
        EXPECT_EQ(request.getParam("action", "GET"), "exec");
        EXPECT_EQ(request.getParam("file", "GET"), "/var/www x");
        EXPECT_EQ(request.getParam("x%41", "GET"), "A");
        EXPECT_EQ(request.getParam("xA", "GET"), "");
        EXPECT_EQ(request.getParam("a", "GET"), "1");
    }
}

TEST(RequestParse, keepsADecodedNulByteInTheValue) {
    FakeRequest request("POST", "a=x%00y");
    request.parse();
    // The length-taking constructor is needed; a plain literal would stop at the NUL.
    EXPECT_EQ(request.getParam("a", "GET"), std::string("x\0y", 3));
}

TEST(RequestParse, refusesEveryMethodButPostAndPut) {
    // Matching is case-sensitive and exact, so "post" and "POST " are refused.
    for (const std::string method : {"GET", "HEAD", "put", "post", "DELETE", "", "POST "}) {
        FakeRequest request(method, "action=test");
        EXPECT_EQ(requestErrorOf([&] { request.parse(); }),
                  withPrefix("Invalid HTTP request: wrong request method " + method));
        // the map is not created for a refused method
        EXPECT_EQ(requestErrorOf([&] { request.getParam("action", "GET"); }),
                  withPrefix("Request parameters is empty"));
    }
}

TEST(RequestParse, namesAMissingVariable) {
    FakeRequest noMethod("POST", "action=test");
    noMethod.headers.erase("REQUEST_METHOD");
    EXPECT_EQ(requestErrorOf([&] { noMethod.parse(); }), withPrefix("Cannot get header: REQUEST_METHOD"));

    FakeRequest noQuery("POST", "action=test");
    noQuery.headers.erase("QUERY_STRING");
    EXPECT_EQ(requestErrorOf([&] { noQuery.parse(); }), withPrefix("Cannot get header: QUERY_STRING"));
}

// Unlike a refused method, a failed query parse leaves an empty map in place, so getParam answers
// "" instead of throwing.
TEST(RequestParse, leavesAnEmptyMapBehindAnUnparsableQuery) {
    for (const std::string query : {"", "1a=2", "=x"}) {
        FakeRequest request("POST", query);
        EXPECT_EQ(requestErrorOf([&] { request.parse(); }), withPrefix("Cannot parse query string: " + query));
        EXPECT_EQ(request.getParam("action", "GET"), "");
    }
}

TEST(RequestGetParam, refusesLookupsBeforeParse) {
    FakeRequest request("POST", "action=test");
    EXPECT_EQ(requestErrorOf([&] { request.getParam("action", "GET"); }), withPrefix("Request parameters is empty"));
}

// Asking twice for a missing name still returns "", and a present name is unaffected.
TEST(RequestGetParam, answersAnAbsentNameWithAnEmptyValueEveryTime) {
    FakeRequest request("POST", "action=test");
    request.parse();
    EXPECT_EQ(request.getParam("missing", "GET"), "");
    EXPECT_EQ(request.getParam("missing", "GET"), "");
    EXPECT_EQ(request.getParam("action", "GET"), "test");
}

struct LengthCase {
    std::string value;
    unsigned long expected;
};

class ContentLengthAccepted : public testing::TestWithParam<LengthCase> {};

TEST_P(ContentLengthAccepted, convertsDecimalDigits) {
    EXPECT_EQ(parseContentLength(GetParam().value), GetParam().expected);
}

// "18446744073709551615" is the largest value accepted; the next test shows that one more is
// refused.
INSTANTIATE_TEST_SUITE_P(Cases, ContentLengthAccepted,
                         testing::Values(LengthCase{"0", 0}, LengthCase{"12", 12}, LengthCase{"+12", 12},
                                         LengthCase{"0012", 12}, LengthCase{"53687091200", 53687091200UL},
                                         LengthCase{"18446744073709551615", 18446744073709551615UL}));

TEST(ContentLength, refusesAMinusSignBeforeConverting) {
    // A "-" anywhere is refused before conversion, even inside "+-1" and "1-2".
    for (const std::string value : {"-1", "-0", "+-1", "1-2", "-18446744073709551615"}) {
        EXPECT_EQ(requestErrorOf([&] { parseContentLength(value); }), withPrefix("Invalid CONTENT_LENGTH: " + value));
    }
}

TEST(ContentLength, refusesAnythingButDigitsThroughTheConversion) {
    // Whitespace, separators, hex, exponents, overflow and a trailing NUL all fail in the
    // conversion itself.
    for (const std::string& value : {""s, "+"s, " 12"s, "12 "s, "\t1"s, "1 2"s, "1,000"s, "0x10"s, "12abc"s, "abc"s,
                                     "1e3"s, "18446744073709551616"s, "99999999999999999999999"s, "1\0"s}) {
        EXPECT_THROW(parseContentLength(value), boost::bad_lexical_cast) << testing::PrintToString(value);
    }
}

}  // namespace
