// The client's pairing and its pinned exchange against loopback HTTPS servers whose certificates
// the tests made: the safety code, the pin, the token kept in the credential store only, and
// the framing of the answers.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <future>

#include "common/tcp_keep_alive.h"
#include "common/unique_fd.h"
#include "https/local_https_server.h"
#include "https/test_pki.h"
#include "loopback_listener.h"
#include "platform/credential_store_libsecret.h"
#include "platform/credential_store_memory.h"
#include "private_keyring.h"
#include "remote_compute/json_calls.h"
#include "remote_compute/refusal_text.h"
#include "remote_compute/remote_realtime.h"
#include "remote_compute/remote_transcription.h"
#include "silent_peer.h"
#include "test_support.h"
#include "websocket_peer.h"

namespace vestral::remote_compute {
namespace {

using desktop::RemoteClientStatus;
using vestral::testing::CannedResponse;
using vestral::testing::LocalHttpsServer;

std::string pem_fingerprint(const std::filesystem::path& pem) {
    std::FILE* f = std::fopen(pem.c_str(), "r");
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    std::string fp = certificate_fingerprint({der, static_cast<std::size_t>(len)});
    OPENSSL_free(der);
    X509_free(cert);
    return fp;
}

std::uint16_t port_of(const LocalHttpsServer& server) {
    const std::string origin = server.origin();
    return static_cast<std::uint16_t>(std::stoul(origin.substr(origin.rfind(':') + 1)));
}

struct Pki {
    vestral::testing::TempDir dir;
    vestral::testing::TestPki files = vestral::testing::make_test_pki(dir.path());
    std::string fingerprint = pem_fingerprint(files.server_cert);
};

constexpr std::string_view kRequestId = "0123456789ABCDEF0123456789ABCDEF";
constexpr std::string_view kToken = "vstr_client-secret-0123456789";

std::string pending_body(std::string_view id, std::string_view status, std::optional<std::string> code) {
    std::string body = R"({"request_id":")" + std::string(id) + R"(","status":")" + std::string(status) + "\"";
    if (code) body += R"(,"safety_code":")" + *code + "\"";
    return body + "}";
}

template <class T>
std::string failure_of(const std::expected<T, std::string>& result) {
    return result ? std::string("an answer") : result.error();
}

// The page events of one realtime session, kept as they arrive.
struct PageEvents {
    using Events = std::vector<std::pair<std::string, std::string>>;
    std::mutex mutex;
    std::condition_variable arrived;
    Events events;

    RealtimeEmit emit() {
        return [this](std::string_view name, const std::string& payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(std::string(name), payload);
            arrived.notify_all();
        };
    }
    // The events once `done` holds of them, or as they are after 20 s.
    Events once(const std::function<bool(const Events&)>& done) {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, std::chrono::seconds(20), [&] { return done(events); });
        return events;
    }
};

class RemotePairing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_pki = new Pki;
        other_pki = new Pki;
    }
    static void TearDownTestSuite() {
        delete server_pki;
        delete other_pki;
    }
    static Pki* server_pki;
    static Pki* other_pki;

    vestral::testing::TempDir home;
    vestral::testing::ScopedEnv home_env{"VESTRAL_HOME", home.path().string()};
    RemoteComputeStore store;
    platform::MemoryCredentialStore credentials;
    LocalHttpsServer server{server_pki->files.server_cert, server_pki->files.server_key};

    std::string code() const { return derive_pairing_safety_code(server_pki->fingerprint); }
    std::string document() const { return vestral::testing::read_bytes(home.path() / "desktop_remote_compute.json"); }

    void pair() { pair_with(credentials); }

    void pair_with(platform::CredentialStore& credential_store) {
        server.route("/v1/pairing/requests", {CannedResponse{202, pending_body(kRequestId, "pending", code())}});
        server.route("/v1/pairing/requests/" + to_ascii_lower(kRequestId) + "/credential",
                     {CannedResponse{202, R"({"status":"pending"})"},
                      CannedResponse{200, R"({"device_id":"dev-1","bearer_token":")" + std::string(kToken) +
                                              R"(","issued_at_unix_secs":1700000000})"}});
        auto begun = remote_compute_begin_client_pairing(store, &credential_store, " 127.0.0.1 ", port_of(server));
        ASSERT_TRUE(begun) << begun.error();
        ASSERT_EQ(begun->client.status, RemoteClientStatus::Pairing);
        auto pending = remote_compute_poll_client_pairing(store, &credential_store);
        ASSERT_TRUE(pending) << pending.error();
        ASSERT_EQ(pending->client.status, RemoteClientStatus::Pairing);
        auto paired = remote_compute_poll_client_pairing(store, &credential_store);
        ASSERT_TRUE(paired) << paired.error();
        ASSERT_EQ(paired->client.status, RemoteClientStatus::Connected);
    }

    // The paired client's requests go to `port` from now on.
    void use_port(std::uint16_t port) {
        update_remote_compute_state(store, [&](RemoteComputeState& s) -> std::expected<void, std::string> {
            s.client.port = port;
            return {};
        }).value();
    }

    // A granted recording of several pieces, to transcribe with whisper-tiny as text.
    desktop::RemoteTranscribeFileOptions talk_options(media_grants::MediaGrantRegistry& grants) {
        vestral::testing::write_bytes(home.path() / "talk.wav", std::string(200'000, 'a'));
        desktop::RemoteTranscribeFileOptions options;
        options.grant_id =
            media_grants::issue_media_grant(grants, media_grants::inspect_media_path(home.path() / "talk.wav").value()).value();
        options.model = "whisper-tiny";
        options.response_format = "text";
        return options;
    }

    // Closes the requests, as the exit does, once the call (on a thread of its own) waits, that is
    // once `waiting` holds: what the call then ended with. The exit's text shows that the closing
    // ended the call, not a time-out of its own.
    std::string ended_by_closing(const std::function<std::string()>& call, const std::function<bool()>& waiting) {
        auto running = std::async(std::launch::async, call);
        const auto given_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool waits = false;
        while (!(waits = waiting()) && std::chrono::steady_clock::now() < given_up) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(waits) << "the call never came to wait";
        store.requests->close();
        EXPECT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the call went on";
        return running.get();
    }

    static std::string to_ascii_lower(std::string_view text) {
        std::string out(text);
        for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return out;
    }
};

Pki* RemotePairing::server_pki = nullptr;
Pki* RemotePairing::other_pki = nullptr;

TEST(RemoteSafetyCode, DerivesFromTheFingerprintTextAndValidatesRequestIds) {
    for (const char* text : {"abc", "ABC", "a:b:c"}) EXPECT_EQ(derive_pairing_safety_code(text), "BA78-16BF") << text;
    EXPECT_EQ(derive_pairing_safety_code(""), "E3B0-C442");
    EXPECT_EQ(normalize_fingerprint("AB:cd 12"), "abcd12");
    EXPECT_EQ(validate_pairing_request_id(" " + std::string(kRequestId) + " ").value(), "0123456789abcdef0123456789abcdef");
    for (std::string bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g"}) {
        EXPECT_EQ(validate_pairing_request_id(bad).error(), "Remote pairing request id is invalid.") << bad;
    }
    EXPECT_TRUE(require_same_paired_server(std::string(64, 'A'), std::string(64, 'a')));
    EXPECT_FALSE(require_same_paired_server(std::string(40, 'a'), std::string(40, 'a')));
    EXPECT_EQ(remote_credential_account("AB:CD", " dev-1 "), "abcd:dev-1");
}

TEST_F(RemotePairing, PairsPinsAndKeepsTheTokenOnlyInTheCredentialStore) {
    pair();
    auto state = load_remote_compute_state().value();
    EXPECT_EQ(state.role, RemoteComputeRole::Client);
    EXPECT_EQ(state.client.host, "127.0.0.1");
    EXPECT_EQ(state.client.server_fingerprint, server_pki->fingerprint);
    EXPECT_EQ(state.client.device_id, "dev-1");
    EXPECT_EQ(state.client.paired_at, "1700000000");
    EXPECT_FALSE(state.client.request_id || state.client.safety_code || state.client.message);
    const std::string account = server_pki->fingerprint + ":dev-1";
    EXPECT_EQ(state.client.credential_ref, "keychain://dev.vestral.desktop.remote-compute/" + account);
    EXPECT_EQ(credentials.read(std::string(kCredentialService), account).value(), std::string(kToken));
    EXPECT_EQ(document().find(kToken), std::string::npos);

    // Later requests carry the token to the pinned server only; the status is data.
    server.route("/v1/models", {CannedResponse{404, "no such list", false, "Content-TYPE:  text/plain \r\n"}});
    auto models = remote_compute_get_models(store, &credentials);
    ASSERT_TRUE(models) << models.error();
    EXPECT_EQ(*models, (RemoteHttpReply{404, "text/plain", "no such list"}));
    EXPECT_EQ(models->body.find(kToken), std::string::npos);
    const std::string head = server.request_heads().back();
    EXPECT_NE(head.find("GET /v1/models HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(head.find("Authorization: Bearer " + std::string(kToken) + "\r\n"), std::string::npos);
    EXPECT_NE(head.find("X-Vestral-Remote-Compute: client\r\n"), std::string::npos);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(server.request_heads()[i].find("Authorization"), std::string::npos);

    // A disconnect forgets the token with the record.
    auto idle = remote_compute_disconnect_client(store, &credentials);
    ASSERT_TRUE(idle) << idle.error();
    EXPECT_EQ(idle->client.status, RemoteClientStatus::Idle);
    EXPECT_EQ(credentials.read(std::string(kCredentialService), account).value(), std::nullopt);
    EXPECT_EQ(remote_compute_get_models(store, &credentials).error(), "Remote compute client is not connected.");
}

TEST_F(RemotePairing, TokenLivesOnlyInTheSystemKeyringUntilDisconnect) {
    vestral::testing::PrivateKeyring keyring;
    ASSERT_TRUE(vestral::testing::PrivateKeyring::ready());
    platform::LibsecretCredentialStore keyring_store;
    ASSERT_NO_FATAL_FAILURE(pair_with(keyring_store));
    const std::string service(kCredentialService);
    const std::string account = server_pki->fingerprint + ":dev-1";
    EXPECT_EQ(vestral::testing::PrivateKeyring::lookup(service, account), std::string(kToken));
    EXPECT_EQ(connected_server(store, &keyring_store).value().token, std::string(kToken));
    ASSERT_TRUE(std::filesystem::exists(keyring.home.path() / "desktop_remote_compute.json"));
    EXPECT_FALSE(keyring.home_holds(std::string(kToken)));

    ASSERT_TRUE(remote_compute_disconnect_client(store, &keyring_store));
    EXPECT_EQ(vestral::testing::PrivateKeyring::lookup(service, account), "");
    EXPECT_EQ(keyring_store.read(service, account).value(), std::nullopt);
}

TEST_F(RemotePairing, PairingAgainForgetsTheEarlierToken) {
    pair();
    const std::string account = server_pki->fingerprint + ":dev-1";
    ASSERT_TRUE(credentials.read(std::string(kCredentialService), account).value());
    auto again = remote_compute_begin_client_pairing(store, &credentials, "127.0.0.1", port_of(server));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->client.status, RemoteClientStatus::Pairing);
    EXPECT_FALSE(again->client.device_id || again->client.credential_ref);
    EXPECT_EQ(credentials.read(std::string(kCredentialService), account).value(), std::nullopt);

    // A connected record under another role is not a connection.
    update_remote_compute_state(store, [](RemoteComputeState& s) -> std::expected<void, std::string> {
        s.client.status = RemoteClientStatus::Connected;
        s.client.device_id = "dev-1";
        s.client.credential_ref = "keychain://x";
        s.role = RemoteComputeRole::Server;
        return {};
    }).value();
    EXPECT_EQ(remote_compute_get_models(store, &credentials).error(), "Remote compute client is not connected.");
}

TEST_F(RemotePairing, RefusesBadPairingAnswersWithoutRecordingAnything) {
    // The code in lower case; a code of digits alone (about one certificate in 43) has no letter to lower, so a digit changes.
    std::string lower = code();
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == code()) lower[0] = lower[0] == '0' ? '1' : '0';
    struct Case {
        CannedResponse answer;
        std::string error;
    } cases[] = {
        {{200, " fine \n"}, "Vestral remote pairing request failed with HTTP 200: fine"},
        {{202, pending_body(kRequestId, "approved", code())}, "Vestral remote pairing returned unexpected status 'approved'."},
        // A status the server made up is shown as a short line of text.
        {{202, pending_body(kRequestId, "odd\\n" + std::string(1000, 's'), code())},
         "Vestral remote pairing returned unexpected status 'odd " + std::string(kRefusalTextCharacters - 4, 's') + "'."},
        {{202, pending_body(kRequestId.substr(1), "pending", code())}, "Remote pairing request id is invalid."},
        {{202, pending_body(kRequestId, "pending", std::nullopt)},
         "Vestral remote pairing response did not include a TLS-derived safety code."},
        {{202, pending_body(kRequestId, "pending", lower)}, "Vestral remote pairing safety code did not match the TLS certificate fingerprint."},
        {{202, "{\"request_id\":1}"}, ""},
    };
    for (const Case& c : cases) {
        server.route("/v1/pairing/requests", {c.answer});
        auto begun = remote_compute_begin_client_pairing(store, &credentials, "127.0.0.1", port_of(server));
        ASSERT_FALSE(begun) << c.answer.body;
        if (c.error.empty()) {
            EXPECT_TRUE(begun.error().starts_with("Could not parse Vestral remote pairing response: ")) << begun.error();
        } else {
            EXPECT_EQ(begun.error(), c.error);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(home.path() / "desktop_remote_compute.json"));
    // None of these reaches the network.
    const std::size_t served = server.requests().size();
    EXPECT_EQ(remote_compute_begin_client_pairing(store, &credentials, "   ", 1).error(), "Remote server address is required.");
    EXPECT_EQ(remote_compute_begin_client_pairing(store, &credentials, "https://h/x", 1).error(),
              "Host must be an address or hostname, not a URL.");
    EXPECT_EQ(remote_compute_begin_client_pairing(store, &credentials, "127.0.0.1", 0).error(), "Port must be between 1 and 65535.");
    EXPECT_EQ(remote_compute_begin_client_pairing(store, &credentials, "[::1]", 8443).error(),
              "Remote server host is not a valid DNS name or IP address.");
    EXPECT_EQ(server.requests().size(), served);
}

// The page shows a refusal's text and the log keeps it: the server's own message when it gave
// one, else the start of the body, UTF-8 either way and never megabytes long.
TEST_F(RemotePairing, RefusedPairingShowsTheServersMessageOrABoundedExcerpt) {
    const std::string failed = "Vestral remote pairing request failed with HTTP ";
    struct Case {
        CannedResponse answer;
        std::string shown;
    } cases[] = {
        {{403, R"({"error":{"message":"Pairing is closed.","type":"forbidden"}})"}, "403: Pairing is closed."},
        {{500, R"({"error":{"message":")" + std::string(1 << 20, 'y') + "\"}}"}, "500: " + std::string(240, 'y')},
        {{404, R"({"error":"gone"})"}, R"(404: {"error":"gone"})"},
        {{500, std::string(1 << 20, 'x')}, "500: " + std::string(240, 'x')},
        {{503, std::string(239, 'a') + "\xE4\xBD\xA0\xE5\xA5\xBD"}, "503: " + std::string(239, 'a') + "\xE4\xBD\xA0"},
        {{502, "bad\xFF\r\nline\t!\n"}, "502: bad\xEF\xBF\xBD  line !"},
        {{409, R"({"error":{"message":"old"},"error":{"message":"new"}})"}, "409: new"},
        {{400, R"({"error":{"message":7}})"}, R"(400: {"error":{"message":7}})"},
    };
    for (const Case& c : cases) {
        server.route("/v1/pairing/requests", {c.answer});
        auto begun = remote_compute_begin_client_pairing(store, &credentials, "127.0.0.1", port_of(server));
        ASSERT_FALSE(begun);
        EXPECT_EQ(begun.error(), failed + c.shown) << c.shown.substr(0, 80);
    }

    server.route("/v1/pairing/requests", {CannedResponse{202, pending_body(kRequestId, "pending", code())}});
    ASSERT_TRUE(remote_compute_begin_client_pairing(store, &credentials, "127.0.0.1", port_of(server)));
    server.route("/v1/pairing/requests/" + to_ascii_lower(kRequestId) + "/credential",
                 {CannedResponse{403, R"({"error":{"message":"The operator denied this device."}})"}});
    EXPECT_EQ(remote_compute_poll_client_pairing(store, &credentials).error(),
              "Vestral remote credential request failed with HTTP 403: The operator denied this device.");
}

TEST_F(RemotePairing, AnotherCertificateIsRefusedBeforeAnythingIsSent) {
    pair();
    // The same port now answers with another key: every call fails and the state stays.
    LocalHttpsServer impostor(other_pki->files.server_cert, other_pki->files.server_key);
    use_port(port_of(impostor));
    const std::string changed = "Vestral remote TLS handshake failed: Vestral remote server TLS fingerprint changed.";
    EXPECT_EQ(remote_compute_get_models(store, &credentials).error(), changed);
    EXPECT_EQ(remote_compute_json(store, &credentials, "get", "/v1/capabilities", std::nullopt).error(), changed);
    EXPECT_EQ(remote_compute_control_transcription(store, &credentials, "t-1", "pause").error(), changed);
    EXPECT_TRUE(impostor.requests().empty());
    EXPECT_EQ(load_remote_compute_state()->client.status, RemoteClientStatus::Connected);

    // The realtime socket is refused the same way: an error, then an unclean close.
    PageEvents page;
    RemoteRealtimeStore realtime;
    ASSERT_TRUE(remote_compute_realtime_open(store, &credentials, realtime, page.emit()));
    {
        const auto events = page.once([](const PageEvents::Events& e) { return e.size() == 2; });
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].first, "vestral://remote-realtime/error");
        EXPECT_EQ(events[0].second, R"({"sessionId":1,"message":"Could not open Vestral remote realtime WebSocket: )" + changed + R"("})");
        EXPECT_EQ(events[1].second, R"({"sessionId":1,"code":1011,"reason":"Could not open Vestral remote realtime WebSocket: )" + changed +
                                        R"(","wasClean":false})");
    }
    EXPECT_TRUE(impostor.requests().empty());

    // A man in the middle presents its own certificate, so the code the client derives differs
    // from the one the real server relays.
    impostor.route("/v1/pairing/requests", {CannedResponse{202, pending_body(kRequestId, "pending", code())}});
    EXPECT_EQ(remote_compute_begin_client_pairing(store, &credentials, "127.0.0.1", port_of(impostor)).error(),
              "Vestral remote pairing safety code did not match the TLS certificate fingerprint.");
}

// An unmasked frame of the server: its first byte, then a payload shorter than 64 KiB.
std::string server_frame(unsigned char first, std::string_view payload) {
    std::string frame(1, static_cast<char>(first));
    if (payload.size() < 126) {
        frame.push_back(static_cast<char>(payload.size()));
    } else {
        frame += {'\x7e', static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xff)};
    }
    return frame.append(payload);
}

// A control frame is short and whole, so that it fits between the fragments of a message; one
// that is not ends the session with a protocol error, answered by nothing but a close with 1002.
TEST_F(RemotePairing, RealtimeControlFramesBeyondTheirLimitsCloseWithAProtocolError) {
    pair();
    const std::string failed = "Vestral remote realtime WebSocket failed: ";
    const std::string ping_125(125, 'p');
    struct Case {
        const char* name;
        std::string sent;
        std::vector<std::string> answered;  // the client's frames: opcode, a space, the payload
        std::string close;                  // the close event's payload after its session id
        std::string error;                  // the error event's message, if any
    } cases[] = {
        {"ping of 125 bytes", server_frame(0x89, ping_125) + server_frame(0x88, "\x03\xE8" "bye"), {"10 " + ping_125},
         R"("code":1000,"reason":"bye","wasClean":true})"},
        {"ping of 126 bytes", server_frame(0x89, std::string(126, 'p')), {"8 \x03\xEA"},
         R"("code":1002,"reason":")" + failed + R"(a server control frame was longer than 125 bytes","wasClean":false})",
         failed + "a server control frame was longer than 125 bytes"},
        {"fragmented ping", server_frame(0x09, "hi") + server_frame(0x80, "!"), {"8 \x03\xEA"},
         R"("code":1002,"reason":")" + failed + R"(a server control frame was fragmented","wasClean":false})",
         failed + "a server control frame was fragmented"},
    };
    for (const Case& c : cases) {
        vestral::testing::WebSocketPeer peer(server_pki->files.server_cert, server_pki->files.server_key, c.sent);
        use_port(peer.port());
        PageEvents page;
        RemoteRealtimeStore realtime;
        ASSERT_TRUE(remote_compute_realtime_open(store, &credentials, realtime, page.emit()));
        std::vector<std::pair<std::string, std::string>> expected = {{"vestral://remote-realtime/open", R"({"sessionId":1})"}};
        if (!c.error.empty()) {
            expected.emplace_back("vestral://remote-realtime/error", R"({"sessionId":1,"message":")" + c.error + "\"}");
        }
        expected.emplace_back("vestral://remote-realtime/close", R"({"sessionId":1,)" + c.close);
        EXPECT_EQ(page.once([](const PageEvents::Events& e) { return !e.empty() && e.back().first == "vestral://remote-realtime/close"; }),
                  expected)
            << c.name;
        EXPECT_EQ(peer.received_frames(), c.answered) << c.name;
    }
}

// Each byte of a trickling peer comes well within the wait for a read, and a slow reader takes
// some bytes well within the wait for a send; neither holds the opening or a message past its
// limit, counted from its first byte; messages that each come within it may take longer together.
TEST_F(RemotePairing, RealtimeOpeningAndMessagesEndAtTheirLimits) {
    pair();
    using Events = PageEvents::Events;
    const Events::value_type opened{"vestral://remote-realtime/open", R"({"sessionId":1})"};
    auto failed = [](const std::string& error) {
        return Events{{"vestral://remote-realtime/error", R"({"sessionId":1,"message":")" + error + "\"}"},
                      {"vestral://remote-realtime/close", R"({"sessionId":1,"code":1011,"reason":")" + error + R"(","wasClean":false})"}};
    };
    auto after_open = [&](Events events) {
        events.insert(events.begin(), opened);
        return events;
    };
    const Events opening = failed("Timed out opening Vestral remote realtime WebSocket.");
    const Events reading = after_open(failed("Vestral remote realtime WebSocket failed: timed out"));
    const Events sending = after_open(failed("Could not send Vestral remote realtime audio frame: timed out"));
    const std::string text(40, 't');
    std::string fragments = server_frame(0x01, "a");
    for (int i = 0; i < 20; ++i) fragments += server_frame(0x89, "") + server_frame(0x00, "b");
    fragments += server_frame(0x80, "!");
    // Frames of six bytes, each in two records.
    std::string apart;
    Events arrived{opened};
    for (int i = 0; i < 4; ++i) {
        apart += server_frame(0x81, "abcd");
        arrived.emplace_back("vestral://remote-realtime/message", R"({"sessionId":1,"text":"abcd"})");
    }
    apart += server_frame(0x88, "\x03\xE8" "by");
    arrived.emplace_back("vestral://remote-realtime/close", R"({"sessionId":1,"code":1000,"reason":"by","wasClean":true})");
    const std::chrono::milliseconds gap(100);
    struct Case {
        const char* name;
        std::string sent;
        vestral::testing::PeerPace pace;
        std::size_t audio_bytes;  // sent once the session is asked to open; 0: none
        Events events;
    } cases[] = {
        {"answer byte by byte within its record", "", {gap, 0, true}, 0, opening},
        {"answer a record per byte", "", {gap, 1, true}, 0, opening},
        {"message byte by byte within its record", server_frame(0x81, text), {gap, 0}, 0, reading},
        {"message a record per byte", server_frame(0x81, text), {gap, 1}, 0, reading},
        {"message in fragments, pings between", fragments, {gap, 1}, 0, reading},
        {"frame read slowly", "", {.read_gap = std::chrono::milliseconds(2)}, 32u << 20, sending},
        {"messages within their limit, all of them past it", apart, {3 * gap, 3}, 0, arrived},
    };
    for (const Case& c : cases) {
        vestral::testing::WebSocketPeer peer(server_pki->files.server_cert, server_pki->files.server_key, c.sent, c.pace);
        use_port(peer.port());
        PageEvents page;
        RemoteRealtimeStore realtime;
        realtime.limits = {std::chrono::seconds(1), std::chrono::seconds(1)};
        ASSERT_TRUE(remote_compute_realtime_open(store, &credentials, realtime, page.emit()));
        if (c.audio_bytes > 0) {
            ASSERT_TRUE(remote_compute_realtime_send_audio(realtime, std::vector<std::uint8_t>(c.audio_bytes)));
        }
        EXPECT_EQ(page.once([](const Events& e) { return !e.empty() && e.back().first == "vestral://remote-realtime/close"; }), c.events)
            << c.name;
    }
}

// A server that sends text faster than the page shows it is cut off once its burst is spent,
// rather than filling the page's event queue; the messages within the burst reach the page.
TEST_F(RemotePairing, RealtimeTextPastItsRateEndsTheSessionWithAPolicyClose) {
    pair();
    const std::string text(1000, 'x');
    // One message past the budget and nothing after it: bytes the client left unread when it cut the
    // session off would make its close a reset, which can destroy its close frame before the peer
    // reads it.
    std::string flood;
    for (int i = 0; i < 9; ++i) flood += server_frame(0x81, text);
    vestral::testing::WebSocketPeer peer(server_pki->files.server_cert, server_pki->files.server_key, flood);
    use_port(peer.port());
    PageEvents page;
    RemoteRealtimeStore realtime;
    // Eight messages' worth, refilled too slowly to matter while the test runs.
    realtime.limits.relay = {.burst_bytes = 8 * (text.size() + kRelayMessageCost), .bytes_per_second = 1};
    ASSERT_TRUE(remote_compute_realtime_open(store, &credentials, realtime, page.emit()));
    const std::string error = "Vestral remote realtime WebSocket failed: the server sent messages faster than they can be shown";
    PageEvents::Events expected = {{"vestral://remote-realtime/open", R"({"sessionId":1})"}};
    for (int i = 0; i < 8; ++i) expected.emplace_back("vestral://remote-realtime/message", R"({"sessionId":1,"text":")" + text + "\"}");
    expected.emplace_back("vestral://remote-realtime/error", R"({"sessionId":1,"message":")" + error + "\"}");
    expected.emplace_back("vestral://remote-realtime/close", R"({"sessionId":1,"code":1008,"reason":")" + error + R"(","wasClean":false})");
    EXPECT_EQ(page.once([](const PageEvents::Events& e) { return !e.empty() && e.back().first == "vestral://remote-realtime/close"; }),
              expected);
    EXPECT_EQ(peer.received_frames(), std::vector<std::string>{"8 \x03\xF0"});
}

TEST_F(RemotePairing, PollsRefuseBadCredentialsAndStayPairing) {
    server.route("/v1/pairing/requests", {CannedResponse{202, pending_body(kRequestId, "pending", code())}});
    ASSERT_TRUE(remote_compute_begin_client_pairing(store, &credentials, "127.0.0.1", port_of(server)));
    const std::string path = "/v1/pairing/requests/" + to_ascii_lower(kRequestId) + "/credential";
    struct Case {
        CannedResponse answer;
        std::string error;
    } cases[] = {
        {{200, R"({"device_id":"  ","bearer_token":"vstr_x","issued_at_unix_secs":1})"},
         "Vestral remote credential response did not include a device id."},
        {{200, R"({"device_id":"d","bearer_token":"vstr","issued_at_unix_secs":1})"}, "Vestral remote credential response had an invalid token."},
        {{200, R"({"device_id":"d","bearer_token":"vstr_a\nb","issued_at_unix_secs":1})"},
         "Vestral remote credential response had an invalid token."},
        {{200, R"({"device_id":"d","bearer_token":"abcd_efgh","issued_at_unix_secs":1})"},
         "Vestral remote credential response had an invalid token."},
        {{200, R"({"device_id":"d","bearer_token":"vstr_a b","issued_at_unix_secs":1})"},
         "Vestral remote credential response had an invalid token."},
        {{200, R"({"device_id":"d","bearer_token":"vstr_a\u0000b","issued_at_unix_secs":1})"},
         "Vestral remote credential response had an invalid token."},
        {{200, R"({"device_id":"d","bearer_token":"vstr_)" + std::string(508, 'a') + R"(","issued_at_unix_secs":1})"},
         "Vestral remote credential response had an invalid token."},
        {{200, R"({"device_id":")" + std::string(129, 'd') + R"(","bearer_token":"vstr_x","issued_at_unix_secs":1})"},
         "Vestral remote credential response had an invalid device id."},
        {{200, R"({"device_id":"d\u0001","bearer_token":"vstr_x","issued_at_unix_secs":1})"},
         "Vestral remote credential response had an invalid device id."},
        {{403, "denied"}, "Vestral remote credential request failed with HTTP 403: denied"},
    };
    for (const Case& c : cases) {
        server.route(path, {c.answer});
        EXPECT_EQ(failure_of(remote_compute_poll_client_pairing(store, &credentials)), c.error) << c.answer.body;
        EXPECT_EQ(load_remote_compute_state()->client.status, RemoteClientStatus::Pairing);
    }
}

// A peer on loopback that opens a TLS handshake record and then sends one byte of it every
// 200 ms, 300 bytes at most, or until the client goes away: each read gets a byte in time.
class TricklingPeer {
public:
    TricklingPeer() : thread_([this] { serve(); }) {}
    ~TricklingPeer() {
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return listener_.port(); }
    // Whether the client went away before the peer had sent all it would.
    bool client_left() {
        if (thread_.joinable()) thread_.join();
        return client_left_;
    }

private:
    void serve() {
        const UniqueFd accepted = listener_.accept();
        if (!accepted.valid()) return;
        const int fd = accepted.get();
        const std::string record_head("\x16\x03\x03\x40\x00", 5);  // a handshake record of 16 KiB
        bool open = ::send(fd, record_head.data(), record_head.size(), MSG_NOSIGNAL) == 5;
        char sink[4096];
        for (int i = 0; open && i < 300; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // What the client sent is dropped; its end ends the peer.
            ssize_t got = 0;
            while ((got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
            }
            open = got < 0 && errno == EAGAIN && ::send(fd, "\x02", 1, MSG_NOSIGNAL) == 1;
        }
        client_left_ = !open;
    }
    vestral::testing::LoopbackListener listener_;
    bool client_left_ = false;
    std::thread thread_;
};

// A TLS peer on loopback that completes the handshake and then reads nothing, so that a request
// fills the connection and waits to send; it lets go once the client goes away.
class MutePeer {
public:
    MutePeer(const std::filesystem::path& cert_pem, const std::filesystem::path& key_pem)
        : ctx_(SSL_CTX_new(TLS_server_method())), listen_fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, cert_pem.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key_pem.c_str(), SSL_FILETYPE_PEM) != 1 ||
            ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 1) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot serve TLS on 127.0.0.1");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~MutePeer() {
        thread_.join();
        ::close(listen_fd_);
        SSL_CTX_free(ctx_);
    }
    std::uint16_t port() const { return port_; }
    // The client's bytes that wait unread.
    int unread() {
        std::lock_guard lock(mutex_);
        int bytes = 0;
        return accepted_ >= 0 && ::ioctl(accepted_, FIONREAD, &bytes) == 0 ? bytes : 0;
    }

private:
    void serve() {
        pollfd waiting{listen_fd_, POLLIN, 0};
        if (::poll(&waiting, 1, 20'000) != 1) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            {
                std::lock_guard lock(mutex_);
                accepted_ = fd;
            }
            pollfd gone{fd, POLLRDHUP, 0};
            (void)::poll(&gone, 1, 300'000);
        }
        std::lock_guard lock(mutex_);
        accepted_ = -1;
        SSL_free(ssl);
        ::close(fd);
    }
    SSL_CTX* ctx_;
    int listen_fd_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    int accepted_ = -1;
    std::thread thread_;
};

// The client gives up at its limit while the peer still has bytes to trickle.
TEST_F(RemotePairing, AHandshakeThatTricklesFailsAfterItsLimit) {
    TricklingPeer peer;
    EXPECT_EQ(remote_compute_begin_client_pairing(store, &credentials, "127.0.0.1", peer.port()).error(),
              "Timed out during Vestral remote TLS handshake.");
    EXPECT_TRUE(peer.client_left()) << "the handshake lasted as long as the peer trickled";
    EXPECT_EQ(load_remote_compute_state()->client.status, RemoteClientStatus::Idle);
}

// Every piece of the answer comes well within the wait for a read; the answer as a whole takes
// about three seconds.
TEST_F(RemotePairing, AReplyThatTricklesEndsAtItsWholeLimit) {
    const std::string body(20, 'x');
    server.route("/slow", {CannedResponse{200, body, false, "", 1, std::chrono::milliseconds(150)}});
    RemoteHttpRequest request;
    request.texts = {"send timed out", "flush timed out", "reply timed out", "read failed"};
    request.host = "127.0.0.1";
    request.port = port_of(server);
    request.method = "GET";
    request.path = "/slow";
    request.accept = "application/json";
    struct Case {
        std::chrono::seconds limit;
        bool arrives;
    } cases[] = {{std::chrono::seconds(1), false}, {std::chrono::seconds(60), true}};
    for (const Case& c : cases) {
        request.reply_limit = c.limit;
        auto reply = send_remote_request(request);
        if (c.arrives) {
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(reply->body, body);
        } else {
            ASSERT_FALSE(reply) << "the trickled reply was taken whole";
            EXPECT_EQ(reply.error(), "reply timed out");
        }
    }
}

// A request part beyond one write's limit still goes, piece by piece, to a peer that reads it
// steadily but slowly; the peer answers the head at once, so the answer waits for the part. The
// part takes twice the limit or more (6,144 reads a gap apart), a piece some 16 reads: a loaded
// machine that stalls the peer for a second or two still passes.
TEST_F(RemotePairing, ALargeRequestPartGoesInPiecesEachWithinTheWriteLimit) {
    const std::string body(24u << 20, 'b');
    vestral::testing::WebSocketPeer peer(server_pki->files.server_cert, server_pki->files.server_key, "",
                                         {.read_gap = std::chrono::milliseconds(1)});
    RemoteHttpRequest request;
    request.texts = {"send timed out", "flush timed out", "reply timed out", "read failed"};
    request.host = "127.0.0.1";
    request.port = peer.port();
    request.method = "POST";
    request.path = "/large";
    request.accept = "application/json";
    request.extra_headers = {{"Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAA=="}};
    request.body = body;
    request.write_timeout = std::chrono::seconds(3);
    auto reply = send_remote_request(request);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 101);
    EXPECT_EQ(peer.received().size(), body.size());
}

TEST_F(RemotePairing, AnswersAreFramedByTheirHeaders) {
    pair();
    const std::string big(2 * 8192 + 7, 'x');
    struct Case {
        CannedResponse answer;
        std::optional<std::string> body;  // nothing: the incomplete-body failure
    } cases[] = {
        {{200, big, true, "", 1000}, big},            // chunked, decoded
        {{200, "short", false, "", 0, std::chrono::milliseconds(0), 9}, std::nullopt},  // fewer bytes than announced
        {{200, "{}"}, "{}"},
    };
    for (const Case& c : cases) {
        server.route("/v1/capabilities", {c.answer});
        auto reply = remote_compute_json(store, &credentials, " get ", " /v1/capabilities ", "ignored");
        if (c.body) {
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(reply->body, *c.body);
        } else {
            EXPECT_EQ(reply.error(), "Vestral remote response body was incomplete.");
        }
    }
    EXPECT_NE(server.request_heads().back().find("Content-Length: 0\r\n"), std::string::npos);
    server.route("/v1/capabilities", {CannedResponse{200, std::string(kMaxRemoteResponseBytes + 1, 'x')}});
    EXPECT_EQ(remote_compute_json(store, &credentials, "GET", "/v1/capabilities", std::nullopt).error(),
              "Vestral remote response exceeded the maximum allowed size.");

    // POST without a body sends "{}" as JSON; an empty body goes without a content type.
    server.route("/v1/capabilities/requests", {CannedResponse{201, "{}"}});
    ASSERT_TRUE(remote_compute_json(store, &credentials, " post ", "/v1/capabilities/requests ", std::nullopt));
    EXPECT_TRUE(server.request_heads().back().ends_with("Content-Type: application/json\r\n"
                                                       "Authorization: Bearer " + std::string(kToken) +
                                                       "\r\nX-Vestral-Remote-Compute: client\r\n\r\n{}"));
    ASSERT_TRUE(remote_compute_json(store, &credentials, "POST", "/v1/capabilities/requests", ""));
    EXPECT_EQ(server.request_heads().back().find("Content-Type"), std::string::npos);

    // The id is one path segment.
    server.route("/v1/audio/transcriptions/a%2Fb%3Fc/cancel", {CannedResponse{200, "{}"}});
    auto cancelled = remote_compute_control_transcription(store, &credentials, " a/b?c ", "cancel");
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(cancelled->status, 200);
}

// A transcription on the paired server may wait half an hour for its result. Closing the running
// requests (the application's exit) ends one that waits, and one that begins afterwards sends nothing.
TEST_F(RemotePairing, ClosingTheUploadsEndsAWaitingTranscriptionAndSendsNoLaterOne) {
    pair();
    std::optional<LocalHttpsServer> stalled;
    stalled.emplace(server_pki->files.server_cert, server_pki->files.server_key);
    stalled->route("/v1/audio/transcriptions", {CannedResponse{.raw = "", .stall = true}});
    use_port(port_of(*stalled));
    media_grants::MediaGrantRegistry grants;
    const desktop::RemoteTranscribeFileOptions options = talk_options(grants);

    auto running = std::async(std::launch::async, [&] { return remote_compute_transcribe_file(store, &credentials, grants, options, std::nullopt); });
    for (int i = 0; i < 2000 && stalled->requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(stalled->requests().size(), 1u);  // sent whole; now waiting for the result
    store.requests->close();
    const bool ended = running.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) stalled.reset();  // the server's close ends the wait
    EXPECT_TRUE(ended) << "the transcription went on waiting for its result";
    EXPECT_EQ(running.get().error(), kRequestsEndedText);

    EXPECT_EQ(remote_compute_transcribe_file(store, &credentials, grants, options, std::nullopt).error(), kRequestsEndedText);
    if (stalled) {
        EXPECT_EQ(stalled->requests().size(), 1u);
    }
}

// A long recording is not sent to its end once the requests are closed: the upload stops before
// its next piece. The file is a pipe here, so the test hands over each piece.
TEST_F(RemotePairing, AClosedUploadSendsNoFurtherPieceOfItsFile) {
    pair();
    server.route("/v1/audio/transcriptions", {CannedResponse{200, "{}"}});
    auto paired = connected_server(store, &credentials);
    ASSERT_TRUE(paired) << paired.error();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const int file = ends[0];
    UniqueFd feed(ends[1]);
    RemoteMultipartUpload upload;
    upload.content_type = "multipart/form-data; boundary=b";
    upload.prefix = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"long.wav\"\r\n\r\n";
    upload.file = UniqueFd(file);
    upload.file_length = 8 * kRequestPieceBytes;
    upload.suffix = "\r\n--b--\r\n";
    const std::string piece(kRequestPieceBytes, 'a');
    auto hand_over = [&] { return ::write(feed.get(), piece.data(), piece.size()) == static_cast<ssize_t>(piece.size()); };

    ASSERT_TRUE(hand_over());
    auto uploading = std::async(std::launch::async, [&] {
        return upload_remote_media_request(*paired, "/v1/audio/transcriptions", "application/json", std::move(upload), *store.requests);
    });
    int unread = 1;
    for (int i = 0; i < 2000 && unread > 0 && ::ioctl(file, FIONREAD, &unread) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(unread, 0);  // the first piece is on its way
    store.requests->close();
    (void)hand_over();  // wakes an upload that waits for the second piece (the pipe may be gone)
    const bool ended = uploading.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) feed.reset();  // the file ends early, which ends the upload
    EXPECT_TRUE(ended) << "the upload went on waiting for the rest of its file";
    EXPECT_EQ(uploading.get().error(), kRequestsEndedText);
}

// The exit cuts off every call to the paired server that waits for an answer the host does not
// give, not only the uploads: the JSON calls and pairing's calls too.
TEST_F(RemotePairing, ClosingTheRequestsEndsEveryCallThatWaitsForItsAnswer) {
    pair();
    LocalHttpsServer stalled(server_pki->files.server_cert, server_pki->files.server_key);
    const std::string credential = "/v1/pairing/requests/" + to_ascii_lower(kRequestId) + "/credential";
    for (const std::string& path : {std::string("/v1/models"), std::string("/v1/audio/transcriptions/t-1/pause"),
                                    std::string("/v1/capabilities"), std::string("/v1/pairing/requests"), credential}) {
        stalled.route(path, {CannedResponse{.raw = "", .stall = true}});
    }
    use_port(port_of(stalled));
    // Pairing's poll asks the server that pairing began with.
    auto begin_pairing_with_the_stalled_server = [&] {
        server.route("/v1/pairing/requests", {CannedResponse{202, pending_body(kRequestId, "pending", code())}});
        ASSERT_TRUE(remote_compute_begin_client_pairing(store, &credentials, "127.0.0.1", port_of(server)));
        use_port(port_of(stalled));
    };
    struct Case {
        const char* name;
        std::function<void()> before;
        std::function<std::string()> call;
    } cases[] = {
        {"models", {}, [&] { return failure_of(remote_compute_get_models(store, &credentials)); }},
        {"transcription control", {}, [&] { return failure_of(remote_compute_control_transcription(store, &credentials, "t-1", "pause")); }},
        {"JSON call", {}, [&] { return failure_of(remote_compute_json(store, &credentials, "GET", "/v1/capabilities", std::nullopt)); }},
        {"pairing begin", {},
         [&] { return failure_of(remote_compute_begin_client_pairing(store, &credentials, "127.0.0.1", port_of(stalled))); }},
        {"pairing poll", begin_pairing_with_the_stalled_server, [&] { return failure_of(remote_compute_poll_client_pairing(store, &credentials)); }},
    };
    for (const Case& c : cases) {
        store.requests = std::make_shared<RunningRequests>();  // as at the start of another run
        if (c.before) {
            ASSERT_NO_FATAL_FAILURE(c.before()) << c.name;
        }
        const std::size_t asked = stalled.requests().size();
        EXPECT_EQ(ended_by_closing(c.call, [&] { return stalled.requests().size() > asked; }), kRequestsEndedText) << c.name;
    }
}

// An upload is cut off while it connects as well: a host that never answers the TLS handshake
// does not hold the exit until the handshake's limit.
TEST_F(RemotePairing, ClosingTheRequestsEndsAnUploadThatIsStillConnecting) {
    pair();
    vestral::testing::SilentPeer silent;
    use_port(silent.port());
    media_grants::MediaGrantRegistry grants;
    const desktop::RemoteTranscribeFileOptions options = talk_options(grants);
    auto transcribe = [&] { return failure_of(remote_compute_transcribe_file(store, &credentials, grants, options, std::nullopt)); };
    EXPECT_EQ(ended_by_closing(transcribe, [&] { return silent.reached(); }), kRequestsEndedText);
}

// A host that takes no more of a request leaves it waiting to send, here the transcript that a
// timeline refinement sends after the recording; the exit cuts it off there too.
TEST_F(RemotePairing, ClosingTheRequestsEndsAnUploadThatWaitsToSend) {
    pair();
    MutePeer mute(server_pki->files.server_cert, server_pki->files.server_key);
    use_port(mute.port());
    auto paired = connected_server(store, &credentials);
    ASSERT_TRUE(paired) << paired.error();
    RemoteMultipartUpload upload;
    upload.content_type = "multipart/form-data; boundary=b";
    upload.suffix = "--b\r\nContent-Disposition: form-data; name=\"transcript_json\"\r\n\r\n" + std::string(16u << 20, 't') + "\r\n--b--\r\n";
    auto send = [&] {
        return failure_of(upload_remote_media_request(*paired, "/v1/audio/precise-timeline", "application/json", std::move(upload), *store.requests));
    };
    // The connection is full, and the upload waits to send, once the bytes the peer leaves unread
    // stop growing.
    auto full = [&] {
        const int unread = mute.unread();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return unread > 0 && mute.unread() == unread;
    };
    EXPECT_EQ(ended_by_closing(send, full), kRequestsEndedText);
}

// A paused job's request waits without a byte for as long as the pause: the connection probes
// its path meanwhile, so that neither a NAT nor a peer gone quiet can end it unnoticed.
TEST_F(RemotePairing, ConnectionsProbeAPathThatStaysSilent) {
    auto connection = PinnedConnection::open("127.0.0.1", port_of(server), ServerPin::of(server_pki->fingerprint));
    ASSERT_TRUE(connection) << connection.error();
    auto option = [&](int level, int name) {
        int value = 0;
        socklen_t length = sizeof value;
        EXPECT_EQ(::getsockopt(connection->socket(), level, name, &value, &length), 0);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), kKeepAliveIdleSeconds);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), kKeepAliveIntervalSeconds);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), kKeepAliveProbes);
}

// A port nobody listens on is refused with the system's cause, in the form of every other.
TEST_F(RemotePairing, AConnectionNoneAcceptsNamesTheSystemsCause) {
    std::uint16_t closed_port = 0;
    {
        vestral::testing::LoopbackListener listener(1);
        closed_port = listener.port();
    }
    EXPECT_EQ(failure_of(PinnedConnection::open("127.0.0.1", closed_port, ServerPin::of(server_pki->fingerprint))),
              "Could not connect to the Vestral remote server: Connection refused (os error 111)");
}

TEST(RemoteRealtime, CommandsCheckFramesAndTheSession) {
    RemoteRealtimeStore realtime;
    EXPECT_EQ(remote_compute_realtime_send_audio(realtime, {}).error(), "Vestral remote realtime audio frame is empty.");
    EXPECT_EQ(remote_compute_realtime_send_audio(realtime, {1, 2, 3}).error(), "Vestral remote realtime audio frame must be PCM16LE bytes.");
    EXPECT_EQ(remote_compute_realtime_send_audio(realtime, {1, 2}).error(), "Vestral remote realtime session is not open.");
    EXPECT_EQ(remote_compute_realtime_close(realtime).error(), "Vestral remote realtime session is not open.");

    RealtimeControlQueue queue;
    for (std::size_t i = 0; i < kRealtimeQueueCapacity; ++i) ASSERT_TRUE(queue.push(RealtimeText{"t"}));
    EXPECT_EQ(queue.push(RealtimeText{"t"}).error(), "no available capacity");
    queue.close_receiver();
    EXPECT_EQ(queue.push(RealtimeClose{}).error(), "channel closed");

    EXPECT_EQ(remote_realtime_url("fe80::1", 8443), "wss://[fe80::1]:8443/v1/audio/realtime");
    EXPECT_EQ(remote_realtime_url("[::1]", 1), "wss://[::1]:1/v1/audio/realtime");
    EXPECT_EQ(remote_realtime_url("10.0.0.2", 2), "wss://10.0.0.2:2/v1/audio/realtime");
}

TEST(RemoteJsonCalls, RefuseArgumentsBeforeLookingForAClient) {
    vestral::testing::TempDir home;
    vestral::testing::ScopedEnv home_env{"VESTRAL_HOME", home.path().string()};
    RemoteComputeStore store;
    EXPECT_EQ(remote_compute_json(store, nullptr, "PUT", "/v1/capabilities", std::nullopt).error(), "Remote compute JSON method is invalid.");
    EXPECT_EQ(remote_compute_json(store, nullptr, "", "/v1/capabilities", std::nullopt).error(), "Remote compute JSON method is invalid.");
    for (auto [method, path] : {std::pair{"GET", "/v1/capabilities/requests"}, {"POST", "/v1/capabilities"}, {"DELETE", "/v1/capabilities"}}) {
        EXPECT_EQ(remote_compute_json(store, nullptr, method, path, std::nullopt).error(), "Remote compute JSON path is not allowed.");
    }
    EXPECT_EQ(remote_compute_control_transcription(store, nullptr, "  ", "stop").error(), "Remote transcription id is missing.");
    EXPECT_EQ(remote_compute_control_transcription(store, nullptr, "t", "Pause").error(), "Remote transcription control action is invalid.");
    EXPECT_EQ(remote_compute_get_models(store, nullptr).error(), "Remote compute client is not connected.");
}

}  // namespace
}  // namespace vestral::remote_compute
