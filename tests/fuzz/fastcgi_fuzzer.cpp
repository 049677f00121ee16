// The bytes a web server sends on a FastCGI connection: cut into records in
// pieces of any size, the variables of each request decoded, management
// records answered, each answer one whole record. Nothing may read outside
// the stream, and what decodes must encode back to the same pairs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "request/fastcgi_codec.h"
#include "request/fastcgi_management.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void checkPairs(const std::string& stream) {
    fastcgi::Pairs pairs;
    try {
        pairs = fastcgi::decodePairs(stream);
    } catch (const ProtocolError&) {
        return;
    }
    std::size_t total = 0;
    for (const auto& pair : pairs) total += pair.first.size() + pair.second.size();
    requireThat(total <= stream.size(), "decoded pairs hold no more than their stream");
    requireThat(fastcgi::decodePairs(fastcgi::encodePairs(pairs)) == pairs, "pairs encode back to themselves");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the size of the pieces the rest arrives in.
    const std::size_t piece = 1 + data[0] * 7;
    const std::string stream = inputText(data + 1, size - 1);
    fastcgi::RecordReader reader;
    std::string variables;
    std::size_t taken = 0;
    try {
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            const std::string part = stream.substr(at, piece);
            reader.feed(part.data(), part.size());
            fastcgi::Record record;
            while (reader.next(record)) {
                const std::size_t length = fastcgi::kHeaderSize + record.header.contentLength + record.header.paddingLength;
                taken += length;
                requireThat(taken <= stream.size(), "records hold no more than the stream");
                const std::string content(record.content, record.header.contentLength);
                if (record.header.type == fastcgi::kParams) {
                    if (content.empty()) {
                        checkPairs(variables);
                        variables.clear();
                    } else {
                        variables += content;
                    }
                } else if (record.header.requestId == 0) {
                    try {
                        const std::string answer = fastcgi::answerManagementRecord(record.header.type, content);
                        requireThat(answer.size() >= fastcgi::kHeaderSize &&
                                        fastcgi::decodeHeader(answer.data()).contentLength ==
                                            answer.size() - fastcgi::kHeaderSize,
                                    "a management answer is one whole record");
                    } catch (const ProtocolError&) {
                    }
                }
            }
        }
    } catch (const ProtocolError&) {
    }
    checkPairs(stream);
    return 0;
}
