#include "request/query.h"

#include <utility>
#include <vector>

#include <boost/fusion/include/std_pair.hpp>
#include <boost/spirit/include/qi.hpp>

#include "runtime/errors.h"

namespace {

namespace qi = boost::spirit::qi;

using Pair = std::pair<std::string, std::string>;
using PairList = std::vector<Pair>;

// Both "&" and ";" separate pairs. A separator is only taken when a whole pair
// follows it, and the match ends quietly at the first character that fits
// nowhere; whatever follows is ignored.
template <typename Iterator>
struct QueryGrammar : qi::grammar<Iterator, PairList()> {
    QueryGrammar() : QueryGrammar::base_type(query) {
        query = pair % (qi::lit('&') | qi::lit(';'));
        pair = key >> -('=' >> value);
        key = qi::standard::char_("a-zA-Z_") >> *qi::standard::char_("-+.~a-zA-Z_0-9/%");
        value = *qi::standard::char_("-+.~a-zA-Z_0-9/%");
    }

    qi::rule<Iterator, PairList()> query;
    qi::rule<Iterator, Pair()> pair;
    qi::rule<Iterator, std::string()> key;
    qi::rule<Iterator, std::string()> value;
};

int hexDigitValue(char symbol) {
    if (symbol >= '0' && symbol <= '9') return symbol - '0';
    if (symbol >= 'a' && symbol <= 'f') return symbol - 'a' + 10;
    if (symbol >= 'A' && symbol <= 'F') return symbol - 'A' + 10;
    return -1;
}

}  // namespace

void parseQueryString(std::map<std::string, std::string>& params, const std::string& text) {
    // Its rules are built once: building them took longer than a parse.
    static const QueryGrammar<std::string::const_iterator> grammar;
    PairList pairs;
    auto position = text.cbegin();
    if (!qi::parse(position, text.cend(), grammar, pairs)) {
        throw RequestError("Cannot parse query string: " + text, 400);
    }
    // insert keeps the value already present: the first occurrence of a name wins.
    for (auto& pair : pairs) {
        params.insert(std::move(pair));
    }
}

std::string urlDecode(const std::string& value) {
    std::string decoded;
    decoded.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        char symbol = value[i];
        if (symbol == '%' && i + 2 < value.size() && hexDigitValue(value[i + 1]) >= 0 &&
            hexDigitValue(value[i + 2]) >= 0) {
            decoded += static_cast<char>(hexDigitValue(value[i + 1]) * 16 + hexDigitValue(value[i + 2]));
            i += 2;
        } else if (symbol == '+') {
            decoded += ' ';
        } else {
            decoded += symbol;
        }
    }
    return decoded;
}
