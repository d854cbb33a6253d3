// The remote-compute document: defaults, repairs on load, a damaged file kept, and the role and
// address commands; plus the request head and answer parser of the pinned exchange.
#include <gtest/gtest.h>

#include "platform/credential_store_memory.h"
#include "remote_compute/client_pairing.h"
#include "test_support.h"

namespace vestral::remote_compute {
namespace {

using desktop::RemoteClientStatus;

// Gives each test an empty home directory. `home` comes first because the environment guard and
// the document's path are both built from it.
class RemoteStateDocument : public ::testing::Test {
protected:
    vestral::testing::TempDir home;
    vestral::testing::ScopedEnv home_env{"VESTRAL_HOME", home.path().string()};
    RemoteComputeStore store;
    std::filesystem::path file = home.path() / "desktop_remote_compute.json";

    // Writes raw text past the store, so a test can plant documents that the commands would not
    // write themselves, damaged ones included.
    void write(const std::string& text) { vestral::testing::write_bytes(file, text); }
};

// 64 hexadecimal digits, the form of a usable certificate pin.
const std::string kPin(64, 'a');

// A client with everything a connection needs, so a test can take one piece away: the pin through
// `pin`, or the credential reference through `with_ref`.
std::string connected_client(const std::string& pin, bool with_ref = true) {
    return R"({"role":"client","client":{"host":" h ","port":9,"status":"connected","server_fingerprint":")" + pin +
           R"(","device_id":"d")" + (with_ref ? R"(,"credential_ref":"keychain://x/y")" : "") + "}}";
}

TEST_F(RemoteStateDocument, MissingFileIsTheDefaultAndSavesWriteTheWholeDocument) {
    auto state = read_remote_compute_state(store);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->role, RemoteComputeRole::Local);
    EXPECT_EQ(state->server.listen_address, "127.0.0.1");
    // Reading supplies defaults without creating the file; only a command that changes something
    // writes it.
    EXPECT_FALSE(std::filesystem::exists(file));

    ASSERT_TRUE(remote_compute_set_role(store, RemoteComputeRole::Server));
    const std::string text = vestral::testing::read_bytes(file);
    // The opening text fixes the indentation and the order of the keys. Fields without a value are
    // written as null and not left out.
    EXPECT_TRUE(text.starts_with("{\n  \"role\": \"server\",\n  \"client\": {\n    \"host\": \"\",")) << text;
    EXPECT_NE(text.find("\"safety_code\": null"), std::string::npos);
    EXPECT_NE(text.find("\"listen_address\": \"127.0.0.1\""), std::string::npos);
}

// Choosing the server role never widens where the kernel listens: leaving loopback is the user's
// own, confirmed, server-config change.
TEST_F(RemoteStateDocument, ServerRoleKeepsTheListenAddressItIsGiven) {
    for (const std::string address : {"127.0.0.1", "::1", "localhost", "192.168.1.20", "0.0.0.0"}) {
        // The document has no role and no client, so the command has to fill those in while it
        // keeps the server's own settings.
        write(R"({"server":{"listen_address":")" + address + R"(","port":9000}})");
        auto state = remote_compute_set_role(store, RemoteComputeRole::Server);
        ASSERT_TRUE(state) << state.error();
        EXPECT_EQ(state->role, RemoteComputeRole::Server);
        EXPECT_EQ(state->server.listen_address, address);
        EXPECT_EQ(state->server.port, 9000);
        // Loads the file again, so the address is checked on disk and not just in the returned
        // state.
        EXPECT_EQ(load_remote_compute_state()->server.listen_address, address);
    }
}

TEST_F(RemoteStateDocument, LoadRepairsIncompleteClientsAndUnusablePins) {
    // The first row is complete and stays connected; most of the others lack one needed piece. A
    // pin of 63 digits is as useless as an empty one, and a blank host undoes a pairing that is
    // otherwise whole. The "error" status does not survive a load either.
    struct Case {
        std::string document;
        RemoteClientStatus status;
    } cases[] = {
        {connected_client(kPin), RemoteClientStatus::Connected},
        {connected_client(kPin, false), RemoteClientStatus::Idle},
        // A pin that cannot pin anything would let any certificate through.
        {connected_client(""), RemoteClientStatus::Idle},
        {connected_client("zz:zz"), RemoteClientStatus::Idle},
        {connected_client(std::string(63, 'a')), RemoteClientStatus::Idle},
        {R"({"client":{"host":"h","status":"error","message":"m"}})", RemoteClientStatus::Idle},
        {R"({"client":{"host":"h","status":"pairing","request_id":"r","server_fingerprint":")" + kPin + "\"}}",
         RemoteClientStatus::Pairing},
        {R"({"client":{"host":"  ","status":"pairing","request_id":"r","server_fingerprint":")" + kPin + "\"}}", RemoteClientStatus::Idle},
    };
    for (const Case& c : cases) {
        write(c.document);
        auto state = load_remote_compute_state();
        ASSERT_TRUE(state) << state.error();
        EXPECT_EQ(state->client.status, c.status) << c.document;
        // Falling back to Idle also clears the pin, the message and the device id, so nothing of
        // the unusable connection is left to be mistaken for a live one.
        if (c.status == RemoteClientStatus::Idle) {
            EXPECT_FALSE(state->client.server_fingerprint || state->client.message || state->client.device_id) << c.document;
        }
    }
    // A host name is not a usable listen address, so loading falls back to loopback. "localhost"
    // is the exception and is kept as written, although the address command below stores it as
    // 127.0.0.1.
    write(R"({"server":{"listen_address":"nas.lan","port":1}})");
    EXPECT_EQ(load_remote_compute_state()->server.listen_address, "127.0.0.1");
    write(R"({"server":{"listen_address":"localhost"}})");
    EXPECT_EQ(load_remote_compute_state()->server.listen_address, "localhost");
}

TEST_F(RemoteStateDocument, ADamagedDocumentIsReportedAndKept) {
    write("{not json");
    // The command reads the document before it changes it. The failed parse stops it there, so the
    // user's bytes are not overwritten with defaults.
    auto loaded = remote_compute_set_role(store, RemoteComputeRole::Client);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with("Failed to parse remote compute state: ")) << loaded.error();
    EXPECT_EQ(vestral::testing::read_bytes(file), "{not json");

    // A document that cannot be read is not "missing" either.
    std::filesystem::remove(file);
    // A directory at the document's path makes the read fail for a reason other than absence.
    // Treating that as "missing" would let the next save start from defaults.
    std::filesystem::create_directory(file);
    auto unreadable = read_remote_compute_state(store);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("Failed to read remote compute state: ")) << unreadable.error();
    EXPECT_FALSE(remote_compute_set_server_config(store, "0.0.0.0", 8443));
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST_F(RemoteStateDocument, AddressCommandsValidateBeforeTheyStore) {
    struct Case {
        std::string address;
        std::uint16_t port;
        // The stored address when the command succeeds, otherwise its error, so one comparison
        // serves both kinds of row.
        std::string stored_or_error;
    } cases[] = {
        {"  ", 1, "127.0.0.1"},
        {"localhost", 1, "127.0.0.1"},
        {"::1", 1, "::1"},
        {"fe80::1", 1, "fe80::1"},
        {" 0.0.0.0 ", 8443, "0.0.0.0"},
        {"10.0.0.5/admin", 1, "Host must be an address or hostname, not a URL."},
        {"nas.lan", 1, "Listen address must be an IP address, not a hostname or URL."},
        {"10.0.0.5", 0, "Port must be between 1 and 65535."},
    };
    for (const Case& c : cases) {
        // Surrounding blanks are dropped, and an empty address or "localhost" becomes 127.0.0.1.
        // The port is a 16-bit number, so 0 is the only value outside the allowed range that can
        // reach the command.
        auto state = remote_compute_set_server_config(store, c.address, c.port);
        EXPECT_EQ(state ? state->server.listen_address : state.error(), c.stored_or_error) << c.address;
    }

    // A connected client survives choosing the client role; other roles and a new address drop it
    // and its token.
    platform::MemoryCredentialStore credentials;
    // Must match the pin and the device id "d" that connected_client writes, because the token is
    // found by them. The document's credential reference names something else and does not matter
    // here.
    const std::string account = kPin + ":d";
    credentials.write(std::string(kCredentialService), account, "vstr_t").value();
    write(connected_client(kPin));
    // The role is already client, so choosing it again must not cost the user the pairing.
    EXPECT_EQ(remote_compute_set_role(store, &credentials, RemoteComputeRole::Client)->client.status, RemoteClientStatus::Connected);
    EXPECT_EQ(credentials.read(std::string(kCredentialService), account).value(), "vstr_t");
    auto moved = remote_compute_set_client_config(store, &credentials, " 10.0.0.7 ", 9000);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->client.host, "10.0.0.7");
    EXPECT_EQ(moved->client.status, RemoteClientStatus::Idle);
    // The read succeeds and finds nothing: the token was removed together with the connection it
    // belonged to.
    EXPECT_EQ(credentials.read(std::string(kCredentialService), account).value(), std::nullopt);
    EXPECT_EQ(remote_compute_set_client_config(store, &credentials, "http://x", 1).error(), "Host must be an address or hostname, not a URL.");
    // An empty host is accepted, unlike a URL, and is stored as empty.
    EXPECT_EQ(remote_compute_set_client_config(store, &credentials, "", 1)->client.host, "");
}

TEST(RemoteRequestHead, BracketsIpv6AndRefusesLineBreaks) {
    // The brackets keep the colons of an IPv6 address apart from the one before the port. An extra
    // header with a line break is left out, while a line break in the method, the path or the
    // token refuses the whole request.
    auto head = write_remote_http_request("::1", 8443, "GET", "/v1/models", "application/json", 0, std::nullopt, std::nullopt,
                                          {{"X-Ok", "1"}, {"X-Bad", "a\r\nb"}});
    ASSERT_TRUE(head) << head.error();
    // The two absent options add no line, and a length of zero is still stated. The exact
    // comparison also shows that nothing of X-Bad got through.
    EXPECT_EQ(*head, "GET /v1/models HTTP/1.1\r\nHost: [::1]:8443\r\nAccept: application/json\r\nContent-Length: 0\r\n"
                     "Connection: close\r\nX-Ok: 1\r\n\r\n");
    const std::string refused = "Vestral remote request contains invalid header characters.";
    EXPECT_EQ(write_remote_http_request("h", 1, "GET\n", "/", "a", 0, std::nullopt, std::nullopt, {}).error(), refused);
    EXPECT_EQ(write_remote_http_request("h", 1, "GET", "/\r", "a", 0, std::nullopt, std::nullopt, {}).error(), refused);
    EXPECT_EQ(write_remote_http_request("h", 1, "GET", "/", "a", 0, std::nullopt, std::string("vstr_a\nb"), {}).error(), refused);
}

TEST(RemoteAnswerParser, ReadsStatusHeadersAndFramedBodies) {
    // A body without a length runs to the end of the input, and a stated length cuts off what
    // follows. Sizes of chunks are hexadecimal: 10000000000000002 is 2^64 + 2, which would wrap to
    // 2 and match "ab" if overflow went unnoticed, and 4000001 is one byte over 64 MiB. Status
    // 70000 does not fit in 16 bits. A lone carriage return or a zero byte in the head is refused,
    // while a line without a colon is skipped.
    struct Case {
        std::string raw;
        std::string body_or_error;
        std::uint16_t status = 0;
    } cases[] = {
        {"HTTP/1.1 +201 Created\r\nX: y\r\n\r\nrest", "rest", 201},
        {"HTTP/1.1 70000 Big\r\n\r\n", "Vestral remote response did not include a status."},
        {"HTTP/1.1 OK\r\n\r\n", "Vestral remote response did not include a status."},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", "Vestral remote response was not valid HTTP."},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", "Vestral remote response body was incomplete."},
        {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nabcd", "ab", 200},
        {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nabcd", "Vestral remote response was not valid HTTP."},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1;x=y\r\nd\r\n0\r\n\r\n", "abcd", 200},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "Vestral remote response body was incomplete."},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000002\r\nab\r\n0\r\n\r\n", "Vestral remote response was not valid HTTP."},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\nab\r\n0\r\n\r\n", "Vestral remote response was not valid HTTP."},
        {"HTTP/1.1 200 OK\r\nno colon line\r\n\r\nto the end", "to the end", 200},
        {"HTTP/1.1 200 OK\r\n\xff: x\r\n\r\n", "Vestral remote response header was not UTF-8."},
        {"HTTP/1.1 429 Busy\r\nX: y\rRetry-After: 7\r\n\r\n", "Vestral remote response was not valid HTTP."},
        {std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain") + '\0' + "x\r\n\r\n", "Vestral remote response was not valid HTTP."},
    };
    for (const Case& c : cases) {
        auto parsed = parse_remote_http_response(c.raw);
        EXPECT_EQ(parsed ? parsed->body : parsed.error(), c.body_or_error) << c.raw;
        // Rows that expect an error leave the status at 0, which is not compared.
        if (parsed) {
            EXPECT_EQ(parsed->status, c.status) << c.raw;
        }
    }
    // The header's name is matched without regard to case, and the blanks around its value are
    // dropped.
    auto typed = parse_remote_http_response("HTTP/1.1 200 OK\r\ncontent-TYPE:  text/plain \r\n\r\nhi").value();
    EXPECT_EQ(decode_remote_response_text(typed)->content_type, "text/plain");
    // Parsing leaves the body as raw bytes; only decoding it as text requires UTF-8.
    typed.body = "\xff";
    EXPECT_TRUE(decode_remote_response_text(typed).error().starts_with("Vestral remote response was not UTF-8: "));
}

// Interim heads (100 Continue, 103 Early Hints) come before the answer's own and are not the
// answer; a bounded number is skipped. A protocol switch is the answer of an upgrade.
TEST(RemoteAnswerParser, SkipsABoundedNumberOfInterimHeads) {
    const std::string hint = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n";
    const auto hints = [&](int n) {
        std::string heads;
        for (int i = 0; i < n; ++i) heads += hint;
        return heads;
    };
    const std::string final_answer = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok";
    const std::string not_http = "Vestral remote response was not valid HTTP.";
    // Eight interim heads are skipped and a ninth is refused. Interim heads with no answer behind
    // them are refused as well. Status 101 is also in the 1xx range but is returned as the answer.
    struct Case {
        std::string raw;
        std::string body_or_error;
        std::uint16_t status = 0;
    } cases[] = {
        {"HTTP/1.1 100 Continue\r\n\r\n" + final_answer, "ok", 201},
        {hints(8) + final_answer, "ok", 201},
        {hints(9) + final_answer, not_http},
        {"HTTP/1.1 100 Continue\r\n\r\n", not_http},
        {hint + "HTTP/1.1 OK\r\n\r\n", "Vestral remote response did not include a status."},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", "", 101},
    };
    for (const Case& c : cases) {
        auto parsed = parse_remote_http_response(c.raw);
        EXPECT_EQ(parsed ? parsed->body : parsed.error(), c.body_or_error) << c.raw;
        if (parsed) {
            EXPECT_EQ(parsed->status, c.status) << c.raw;
        }
    }
    // The hint's fields are not the answer's.
    auto answer = parse_remote_http_response(hint + final_answer).value();
    // Had the skipped head's fields been collected too, Link would appear here.
    EXPECT_EQ(answer.headers, (Headers{{"Content-Length", "2"}}));
}

// An upgrade reads up to the end of the answer's head and leaves what follows (the first frames)
// for the socket: interim heads before it are read past, a head not yet whole is waited for.
TEST(RemoteAnswerParser, FindsTheEndOfTheAnswerHeadPastInterimHeads) {
    const std::string hint = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string upgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
    std::string nine_hints;
    for (int i = 0; i < 9; ++i) nine_hints += hint;
    // An empty `end` means the head isn't whole yet and more bytes should be read. That includes
    // an interim head on its own, which the parser refuses once the input is complete. The
    // malformed status line still has an end, at 11 characters plus the 4 of the blank line, which
    // makes 15; judging it is left to the parser.
    const struct {
        std::string raw;
        std::optional<std::size_t> end;
    } cases[] = {
        {upgrade + "\x81\x00", upgrade.size()},
        {hint + upgrade + "\x81\x00", hint.size() + upgrade.size()},
        {hint + "HTTP/1.1 101 Switching", std::nullopt},
        {hint, std::nullopt},
        {"HTTP/1.1 OK\r\n\r\nrest", 15},
        // The ninth is where the head ends, and parsing refuses it.
        {nine_hints + upgrade, nine_hints.size()},
    };
    for (const auto& c : cases) EXPECT_EQ(answer_head_end(c.raw), c.end) << c.raw;
    EXPECT_EQ(parse_remote_http_response(nine_hints).error(), "Vestral remote response was not valid HTTP.");
}

// Two framings, or a framing read two ways, would let a server make the body end where a reader
// in between does not.
TEST(RemoteAnswerParser, RefusesFramingThatCanBeReadTwoWays) {
    // One chunk of two bytes and the closing chunk, so it decodes to "ab".
    const std::string chunked = "2\r\nab\r\n0\r\n\r\n";
    const std::string not_http = "Vestral remote response was not valid HTTP.";
    // With the body "abcd", a length of 2 gives "ab" and one of 3 gives "abc", so two different
    // lengths cannot both hold. An equal repeat is harmless and accepted, but a list or a sign in
    // the value is not. Chunked is matched in any case and with empty list items around it; any
    // other coding, a second chunked header, or a length beside it refuses the answer in either
    // order.
    struct Case {
        std::string headers;
        std::string body;
        std::string body_or_error;
    } cases[] = {
        {"Content-Length: 2\r\nContent-Length: 2", "abcd", "ab"},
        {"Content-Length: 2\r\nContent-Length: 3", "abcd", not_http},
        {"Content-Length: 2\r\nContent-Length: x", "abcd", not_http},
        {"Content-Length: 2, 2", "abcd", not_http},
        {"Content-Length: +2", "abcd", not_http},
        {"Transfer-Encoding: CHUNKED", chunked, "ab"},
        {"Transfer-Encoding: , chunked ,", chunked, "ab"},
        {"Transfer-Encoding: gzip, chunked", chunked, not_http},
        {"Transfer-Encoding: chunked, gzip", chunked, not_http},
        {"Transfer-Encoding: xchunked", chunked, not_http},
        {"Transfer-Encoding: gzip", "abcd", not_http},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", chunked, not_http},
        {"Transfer-Encoding: chunked\r\nContent-Length: 2", chunked, not_http},
        {"Content-Length: 2\r\nTransfer-Encoding: chunked", chunked, not_http},
    };
    for (const Case& c : cases) {
        // The rows leave out the final line break of their headers because it is added here
        // together with the blank line.
        auto parsed = parse_remote_http_response("HTTP/1.1 200 OK\r\n" + c.headers + "\r\n\r\n" + c.body);
        EXPECT_EQ(parsed ? parsed->body : parsed.error(), c.body_or_error) << c.headers;
    }
}

}  // namespace
}  // namespace vestral::remote_compute
