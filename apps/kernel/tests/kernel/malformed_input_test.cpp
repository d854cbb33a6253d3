// Hostile input against the parsers that face the network: bounded random mutations of valid
// texts (fixed seeds, so a failure repeats) and a table of malformed request heads.
#include <gtest/gtest.h>

#include <random>

#include "common/text.h"
#include "kernel_client.h"
#include "kernel_fixture.h"
#include "multipart_reader.h"
#include "request_guard.h"
#include "test_support.h"
#include "url_text.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

// `seed` rebuilt from tokens that matter to the parser under test: each step inserts a token,
// deletes a few bytes or cuts the text.
class Mutator {
public:
    // The generator's state runs on from one mutate call to the next, so the text of a given
    // iteration depends on all draws before it. Adding a token or a draw changes the texts that
    // follow. The token list must not be empty, or the index range in mutate would be 0 to -1.
    Mutator(uint32_t seed, std::vector<std::string> tokens) : rng_(seed), tokens_(std::move(tokens)) {}

    // Works on its own copy, so the changes of one call add up over its one to four steps but do
    // not carry into the next call.
    std::string mutate(std::string text) {
        const int steps = pick(1, 4);
        for (int i = 0; i < steps; ++i) {
            // The range includes the text's size: inserting or erasing there is legal, while one
            // past it would throw. An empty text leaves 0 as the one choice.
            const size_t at = static_cast<size_t>(pick(0, static_cast<int>(text.size())));
            switch (pick(0, 3)) {
                case 0: text.insert(at, tokens_[static_cast<size_t>(pick(0, static_cast<int>(tokens_.size()) - 1))]); break;
                // erase stops at the end of the text: 5 bytes drawn with 2 left removes 2.
                case 1: text.erase(at, static_cast<size_t>(pick(1, 8))); break;
                case 2: text.resize(at); break;
                // Any byte value can go in, NUL and those above 127 included.
                default: text.insert(at, 1, static_cast<char>(pick(0, 255))); break;
            }
        }
        return text;
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    std::mt19937 rng_;
    std::vector<std::string> tokens_;
};

// Compares addresses, not contents: a copy of the same bytes elsewhere does not count, while an
// empty view at the very end does.
bool within(std::string_view inner, std::string_view outer) {
    return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

TEST(MalformedInput, MultipartReaderStaysInsideTheBody) {
    const std::string valid =
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\nContent-Type: audio/wav\r\n\r\n"
        "RIFF\r\n--b\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm\r\n--b--\r\n";
    Mutator mutator(7, {"--b", "\r\n", "\r\n\r\n", "--", "\"", "\\", ";", "=", ":", "name=", "filename=", "--b--",
                        "Content-Disposition: form-data; "});
    for (int i = 0; i < 20000; ++i) {
        // Named and declared before the parts, so the bytes that their data must point into are
        // still there when they are checked.
        const std::string body = mutator.mutate(valid);
        auto parts = read_multipart_form(body, "b");
        if (!parts) {
            EXPECT_TRUE(parts.error().starts_with("malformed multipart body: ")) << parts.error();
            continue;
        }
        for (const FormPart& part : *parts) {
            EXPECT_FALSE(part.name.empty());
            EXPECT_TRUE(within(part.data, body)) << body;
        }
    }
}

TEST(MalformedInput, MultipartBoundaryAcceptsOnlyAUsableBoundary) {
    // The 80-byte token passes the 70-character limit by itself: put inside the quotes of "ab" it
    // makes 82, which must not be accepted.
    Mutator mutator(11, {"\"", "\\", ";", "=", "boundary=", "multipart/form-data", " ", std::string(80, 'x')});
    for (int i = 0; i < 20000; ++i) {
        const std::string type = mutator.mutate("multipart/form-data; boundary=\"ab\"");
        auto boundary = multipart_boundary(type);
        if (boundary) {
            EXPECT_TRUE(!boundary->empty() && boundary->size() <= 70) << type;
        }
    }
}

// Whatever the Host text, the guard admits it only when it names a served name and the port.
TEST(MalformedInput, GuardAdmitsOnlyAServedNameAndPort) {
    RequestGuard guard(served_host_names("127.0.0.1", {}), 5000, std::nullopt);
    Mutator mutator(13, {"[", "]", ":", "::1", "127.0.0.1", "localhost", "5000", "0", "@", ".", "%", "\t", " "});
    for (int i = 0; i < 20000; ++i) {
        KernelRequest request;
        request.method = "GET";
        request.path = "/v1/devices";
        request.host = mutator.mutate(i % 2 ? "127.0.0.1:5000" : "localhost:5000");
        // A value from check is a refusal, which is fine for any text; what follows looks at
        // admitted hosts.
        if (guard.check(request)) continue;
        // Host names ignore case, so an admitted name in capitals is no failure.
        const std::string host = to_ascii_lower(*request.host);
        const size_t colon = host.rfind(':');
        // Without a colon, colon + 1 would wrap to 0 and the whole host would be taken for the
        // port.
        ASSERT_NE(colon, std::string::npos) << host;
        const std::string name = host.substr(0, colon);
        const std::string port = host.substr(colon + 1);
        EXPECT_TRUE(name == "127.0.0.1" || name == "localhost") << host;
        // The digits are checked before stoul, which would throw on an empty text and accept a
        // leading space or sign. The comparison is by value, so 05000 counts as 5000.
        EXPECT_TRUE(!port.empty() && port.find_first_not_of("0123456789") == std::string::npos && std::stoul(port) == 5000)
            << host;
    }
}

TEST(MalformedInput, PercentDecodingNeverDecodesANul) {
    Mutator mutator(17, {"%", "%0", "%00", "%2f", "%2F", "%zz", "%%", "../", "%2e%2e"});
    for (int i = 0; i < 20000; ++i) {
        const std::string text = mutator.mutate("whisper-small%3Aq5_k");
        auto decoded = percent_decode(text);
        // The mutator can insert a raw NUL, which is not one made by decoding, so such texts are
        // left out.
        if (decoded && text.find('\0') == std::string::npos) {
            EXPECT_EQ(decoded->find('\0'), std::string::npos) << text;
        }
    }
}

// Malformed heads are answered with an error or a closed connection, and the server serves on.
TEST(MalformedInput, ServerSurvivesMalformedHeads) {
    // Declared before the kernel and so destroyed after it: the home directory outlasts the server
    // that uses it.
    vestral::testing::TempDir dir;
    KernelState state;
    state.options.backend = "native";
    state.home = dir.path();
    RunningKernel kernel(state);
    // Built once the kernel runs, as its port goes into the text. Heads carrying this line name
    // the right host, so their fault lies elsewhere.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(kernel.port()) + "\r\n";
    // Stops short of the blank line, so each entry adds its own framing. The long Content-Length
    // and the chunk size of twenty f digits (80 bits) both exceed 64 bits.
    const std::string upload = "POST /v1/audio/transcriptions HTTP/1.1\r\n" + host;
    const std::string heads[] = {
        "\r\n\r\n",
        "GET\r\n\r\n",
        "GET / HTTP/9.9\r\n" + host + "\r\n",
        "GET /health HTTP/1.1\r\n" + host + "Origin: vestral-app://localhost\r\nOrigin: http://evil.example\r\n\r\n",
        "GET /health HTTP/1.1\r\nHost: [::1\r\n\r\n",
        "GET /health HTTP/1.1\r\n" + host + "X: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
        upload + "Content-Length: -1\r\n\r\n",
        upload + "Content-Length: 99999999999999999999999\r\n\r\n",
        upload + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
        upload + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n",
        upload + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n",
        upload + "Transfer-Encoding: chunked\r\n\r\n4\r\nab\r\n0\r\n\r\n",
        upload + "Content-Type: multipart/form-data; boundary=\r\nContent-Length: 4\r\n\r\n--\r\n",
        upload + "Content-Type: multipart/form-data; boundary=\"\\\r\nContent-Length: 0\r\n\r\n",
        "DELETE /v1/models/%2e%2e%2f%2e%2e HTTP/1.1\r\n" + host + "\r\n",
        "DELETE /v1/models/%00 HTTP/1.1\r\n" + host + "\r\n",
        "DELETE /v1/models/% HTTP/1.1\r\n" + host + "\r\n",
        "GET /v1/audio/transcriptions/" + std::string(4096, 'a') + "/progress HTTP/1.1\r\n" + host + "\r\n",
    };
    for (const std::string& head : heads) {
        RawReply reply = send_raw(kernel.port(), head, std::chrono::seconds(5));
        // Status 0 stands for no answer; a success or a 5xx fails the test. The cut to 120
        // characters keeps the 64 KiB header out of the message.
        EXPECT_TRUE(reply.status == 0 || (reply.status >= 400 && reply.status < 500)) << head.substr(0, 120);
    }
    // The loop accepts silence, so this well-formed request to the same kernel has to show that it
    // still answers.
    EXPECT_EQ(send_plain(kernel.port(), {}).status, 200u);
}

}  // namespace
}  // namespace vestral::kernel
