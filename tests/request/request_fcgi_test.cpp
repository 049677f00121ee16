#include "request/request_fcgi.h"

#include <gtest/gtest.h>

#include <fcgiapp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/lexical_cast.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "runtime/errors.h"
#include "runtime/fd.h"

namespace {

using std::string_literals::operator""s;

constexpr unsigned char kBeginRequest = 1;
constexpr unsigned char kParams = 4;
constexpr unsigned char kStdin = 5;
constexpr unsigned char kStdout = 6;
constexpr int kRequestId = 1;

std::string record(unsigned char type, const std::string& content) {
    std::string header = {1,
                          static_cast<char>(type),
                          0,
                          kRequestId,
                          static_cast<char>(content.size() >> 8),
                          static_cast<char>(content.size() & 0xff),
                          0,
                          0};
    return header + content;
}

std::string encodeLength(std::size_t length) {
    if (length < 128) return std::string(1, static_cast<char>(length));
    return {static_cast<char>((length >> 24) | 0x80), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

// A whole request as a web server sends it: begin, parameters, body.
std::string encodeRequest(const std::map<std::string, std::string>& variables, const std::string& body) {
    std::string stream = record(kBeginRequest, {0, 1, 0, 0, 0, 0, 0, 0});
    std::string params;
    for (const auto& [name, value] : variables) {
        params += encodeLength(name.size()) + encodeLength(value.size()) + name + value;
    }
    stream += record(kParams, params) + record(kParams, "");
    for (std::size_t offset = 0; offset < body.size(); offset += 65535) {
        stream += record(kStdin, body.substr(offset, 65535));
    }
    return stream + record(kStdin, "");
}

// The concatenated STDOUT records of a server's answer.
std::string decodeStdout(const std::string& answer) {
    std::string output;
    std::size_t offset = 0;
    while (offset + 8 <= answer.size()) {
        auto byte = [&](std::size_t index) { return static_cast<unsigned char>(answer[offset + index]); };
        std::size_t length = byte(4) * 256u + byte(5);
        if (byte(1) == kStdout) output += answer.substr(offset + 8, length);
        offset += 8 + length + byte(6);
    }
    return output;
}

// One FastCGI connection over an abstract Unix socket: a client thread sends
// the request and collects the answer while the test works on the accepted
// record. The client closes its end only after reading the whole answer,
// since libfcgi waits for that close when it ends the request.
class FcgiConnection {
public:
    FcgiConnection(const std::map<std::string, std::string>& variables, const std::string& body) {
        // The server may close while the client still writes a body it will
        // never read.
        signal(SIGPIPE, SIG_IGN);
        EXPECT_EQ(FCGX_Init(), 0);
        sockaddr_un address = abstractAddress();
        listener_ = FileDescriptor(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_GE(listener_.get(), 0);
        EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
        EXPECT_EQ(listen(listener_.get(), 1), 0);
        client_ = FileDescriptor(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(connect(client_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
        client_thread_ = std::thread([this, stream = encodeRequest(variables, body)] {
            sendAll(stream);
            receiveAll();
            client_.reset();
        });
        EXPECT_EQ(FCGX_InitRequest(&record_, listener_.get(), 0), 0);
        EXPECT_GE(FCGX_Accept_r(&record_), 0);
    }

    ~FcgiConnection() {
        if (client_thread_.joinable()) finish();
    }

    FCGX_Request* record() { return &record_; }

    // Ends the request and returns what the client received on STDOUT.
    std::string finish() {
        FCGX_Finish_r(&record_);
        client_thread_.join();
        return decodeStdout(answer_);
    }

private:
    static sockaddr_un abstractAddress() {
        static int counter = 0;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string name = "request-fcgi-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        return address;
    }

    void sendAll(const std::string& stream) {
        std::size_t sent = 0;
        while (sent < stream.size()) {
            ssize_t count = retryOnEintr(
                [&] { return send(client_.get(), stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL); });
            if (count <= 0) return;
            sent += static_cast<std::size_t>(count);
        }
    }

    void receiveAll() {
        char buffer[4096];
        for (;;) {
            ssize_t received = retryOnEintr([&] { return read(client_.get(), buffer, sizeof buffer); });
            if (received <= 0) return;
            answer_.append(buffer, static_cast<std::size_t>(received));
        }
    }

    FileDescriptor listener_;
    FileDescriptor client_;
    std::thread client_thread_;
    std::string answer_;
    FCGX_Request record_{};
};

bool inputExhausted(FCGX_Request* record) { return FCGX_GetChar(record->in) == -1; }

std::string bodyOfSize(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7 + i / 251);
    return body;
}

struct BodyCase {
    std::string declared;
    std::string sent;
    std::string expected;
};

std::ostream& operator<<(std::ostream& stream, const BodyCase& bodyCase) {
    return stream << bodyCase.declared << " declared, " << bodyCase.sent.size() << " sent";
}

class RequestFcgiBody : public testing::TestWithParam<BodyCase> {};

TEST_P(RequestFcgiBody, holdsWhatArrivedWithinTheDeclaredLengthAndDrainsTheRest) {
    const BodyCase& bodyCase = GetParam();
    FcgiConnection connection({{"CONTENT_LENGTH", bodyCase.declared}}, bodyCase.sent);
    RequestFCGI request(connection.record());
    const char* content = request.getContent();
    ASSERT_EQ(request.contentSize(), bodyCase.expected.size());
    EXPECT_EQ(std::string(content, request.contentSize()), bodyCase.expected);
    EXPECT_EQ(content[request.contentSize()], '\0');
    EXPECT_TRUE(inputExhausted(connection.record()));
    EXPECT_EQ(request.getContent(), content);
    EXPECT_EQ(request.readContent(nullptr, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestFcgiBody,
    testing::Values(BodyCase{"0", "", ""}, BodyCase{"0", "ignored", ""}, BodyCase{"+12", "twelve bytes", "twelve bytes"},
                    BodyCase{"12", "fiveb", "fiveb"}, BodyCase{"5", "twelve bytes", "twelv"},
                    BodyCase{"7", "a\0b\0c\xff\x80"s, "a\0b\0c\xff\x80"s},
                    // a huge declared length costs only what arrives
                    BodyCase{"53687091200", "ten bytes!", "ten bytes!"},
                    // several chunks, and a cut inside the second one
                    BodyCase{"200000", bodyOfSize(200000), bodyOfSize(200000)},
                    BodyCase{"70000", bodyOfSize(150000), bodyOfSize(70000)}));

TEST(RequestFcgi, streamsTheBodyUpToTheDeclaredLength) {
    std::string sent = bodyOfSize(150007);
    FcgiConnection connection({{"CONTENT_LENGTH", "150000"}}, sent);
    RequestFCGI request(connection.record());
    std::string received;
    char buffer[4093];
    for (std::size_t count; (count = request.readContent(buffer, sizeof buffer)) > 0;) {
        received.append(buffer, count);
    }
    EXPECT_EQ(received, sent.substr(0, 150000));
    EXPECT_TRUE(inputExhausted(connection.record()));
    EXPECT_EQ(request.readContent(buffer, sizeof buffer), 0u);
}

TEST(RequestFcgi, stopsStreamingWhenTheClientStopsSending) {
    FcgiConnection connection({{"CONTENT_LENGTH", "100"}}, "forty bytes of a body that stops early..");
    RequestFCGI request(connection.record());
    char buffer[64];
    std::size_t count = request.readContent(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, count), "forty bytes of a body that stops early..");
    EXPECT_EQ(request.readContent(buffer, sizeof buffer), 0u);
}

TEST(RequestFcgi, refusesAMinusSignBeforeReadingAnything) {
    FcgiConnection connection({{"CONTENT_LENGTH", "-1"}}, "body");
    RequestFCGI request(connection.record());
    try {
        request.getContent();
        ADD_FAILURE() << "a negative length was accepted";
    } catch (const RequestError& error) {
        EXPECT_EQ(error.what(), std::string(RequestError::kPrefix) + "Invalid CONTENT_LENGTH: -1");
    }
    char buffer[8];
    EXPECT_THROW(request.readContent(buffer, sizeof buffer), RequestError);
    EXPECT_EQ(FCGX_GetChar(connection.record()->in), 'b');
}

TEST(RequestFcgi, refusesALengthThatIsNotANumber) {
    FcgiConnection connection({{"CONTENT_LENGTH", "12abc"}}, "body");
    RequestFCGI request(connection.record());
    EXPECT_THROW(request.getContent(), boost::bad_lexical_cast);
}

TEST(RequestFcgi, namesAMissingVariableAndReturnsAnEmptyOne) {
    FcgiConnection connection({{"EMPTY", ""}, {"REQUEST_METHOD", "POST"}}, "");
    RequestFCGI request(connection.record());
    EXPECT_EQ(request.getHeader("REQUEST_METHOD"), "POST");
    EXPECT_EQ(request.getHeader("EMPTY"), "");
    for (const std::string name : {"CONTENT_LENGTH", "request_method"}) {
        try {
            request.getHeader(name);
            ADD_FAILURE() << name << " found";
        } catch (const RequestError& error) {
            EXPECT_EQ(error.what(), std::string(RequestError::kPrefix) + "Cannot get header: " + name);
        }
    }
    try {
        request.getContent();
        ADD_FAILURE() << "body read without CONTENT_LENGTH";
    } catch (const RequestError& error) {
        EXPECT_EQ(error.what(), std::string(RequestError::kPrefix) + "Cannot get header: CONTENT_LENGTH");
    }
}

TEST(RequestFcgi, sendsFormattedTextAndRawBytesInOrder) {
    FcgiConnection connection({{"CONTENT_LENGTH", "0"}}, "");
    RequestFCGI request(connection.record());
    EXPECT_EQ(request.print("Content-type: %s\n\n", "text/html"), 25);
    std::string raw = "a\0b\xff"s + bodyOfSize(100000);
    request.write(raw.data(), raw.size());
    EXPECT_EQ(request.print("%d%%", 42), 3);
    EXPECT_EQ(connection.finish(), "Content-type: text/html\n\n" + raw + "42%");
}

}  // namespace
