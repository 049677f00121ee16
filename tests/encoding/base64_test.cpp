#include "encoding/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using std::string_literals::operator""s;

struct DecodeCase {
    std::string input;
    std::string expected;
    std::string reported;  // what standard error receives
};

std::ostream& operator<<(std::ostream& stream, const DecodeCase& decodeCase) {
    return stream << testing::PrintToString(decodeCase.input);
}

class Base64DecodeTable : public testing::TestWithParam<DecodeCase> {};

TEST_P(Base64DecodeTable, decodesAndReportsBadSymbols) {
    const DecodeCase& decodeCase = GetParam();
    testing::internal::CaptureStderr();
    std::string decoded = base64Decode(decodeCase.input);
    std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_EQ(decoded, decodeCase.expected);
    EXPECT_EQ(reported, decodeCase.reported);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Base64DecodeTable,
    testing::Values(
        // complete groups and short last groups, with and without padding
        DecodeCase{"QUJD", "ABC", ""}, DecodeCase{"QUI=", "AB", ""}, DecodeCase{"QUI", "AB", ""},
        DecodeCase{"QQ==", "A", ""}, DecodeCase{"QQ=", "A", ""}, DecodeCase{"QQ", "A", ""},
        DecodeCase{"dXNlcjpwYXNzd29yZA==", "user:password", ""},
        // a lone last symbol still gives its six bits and two zero bits
        DecodeCase{"Q", "\x40", ""}, DecodeCase{"QUJDQ", "ABC\x40", ""},
        // leftover low bits of a short group are not checked
        DecodeCase{"QR", "A", ""},
        // white space anywhere is skipped
        DecodeCase{"QUJD\n", "ABC", ""}, DecodeCase{"QU JD", "ABC", ""}, DecodeCase{"QU\nJD", "ABC", ""},
        DecodeCase{"\t Q\rU\r\nJ D \t", "ABC", ""},
        // the first "=" ends the data
        DecodeCase{"QUJD=QUJD", "ABC", ""}, DecodeCase{"=QUJD", "", ""}, DecodeCase{"Q=UJD", "\x40", ""},
        DecodeCase{"QUJD=*", "ABC", ""},
        // the whole alphabet, "+" and "/" included, and bytes above 127 in the result
        DecodeCase{"+/+/", "\xfb\xff\xbf", ""}, DecodeCase{"AAAA", "\0\0\0"s, ""},
        DecodeCase{"////", "\xff\xff\xff", ""},
        DecodeCase{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
                   "\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71\xd7"
                   "\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3"
                   "\xdf\xbf"s,
                   ""},
        // bad symbols are reported one per line and skipped
        DecodeCase{"QU*JD", "ABC", "Bad base64 symbol: *\n"}, DecodeCase{"QU-JD", "ABC", "Bad base64 symbol: -\n"},
        DecodeCase{"QU_JD", "ABC", "Bad base64 symbol: _\n"},
        DecodeCase{"Q\vU\fJD", "ABC", "Bad base64 symbol: \v\nBad base64 symbol: \f\n"},
        DecodeCase{"QU\0JD"s, "ABC", "Bad base64 symbol: \0\n"s},
        DecodeCase{"QU\xff\x80JD", "ABC", "Bad base64 symbol: \xff\nBad base64 symbol: \x80\n"},
        // nothing to decode
        DecodeCase{"", "", ""}, DecodeCase{" \t\r\n", "", ""}, DecodeCase{"====", "", ""},
        DecodeCase{"*=", "", "Bad base64 symbol: *\n"}));

}  // namespace
