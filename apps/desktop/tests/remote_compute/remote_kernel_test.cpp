// The client side against the project's own kernel in server mode on loopback: pinned to the
// certificate the application made, with a token the kernel accepts, and the multipart forms.
#include <gtest/gtest.h>

#include "../sidecar/sidecar_fixture.h"
#include "common/text.h"
#include "json/reader.h"
#include "live_events.h"
#include "remote_compute/remote_realtime.h"
#include "remote_compute/remote_transcription.h"
#include "sidecar/daemon_process.h"
#include "remote_compute/client_pairing.h"
#include "records/server_pairing_records.h"
#include "sidecar/server_mode.h"
#include "tiny_whisper.h"

namespace vestral::remote_compute {
namespace {

using sidecar::testing::SidecarFixture;

// The file is written before it is inspected because the grant stands for the file as it was then.
// Writing to the path again afterwards makes the grant unusable, which the kernel test relies on.
std::string grant_file(media_grants::MediaGrantRegistry& grants, const std::filesystem::path& path, const std::string& bytes) {
    vestral::testing::write_bytes(path, bytes);
    return media_grants::issue_media_grant(grants, media_grants::inspect_media_path(path).value()).value();
}

desktop::RemoteTranscribeFileOptions transcribe_options(const std::string& grant_id, const std::string& model = "whisper-tiny",
                                                        const std::string& format = "verbose_json") {
    desktop::RemoteTranscribeFileOptions o;
    o.grant_id = grant_id;
    o.model = model;
    o.response_format = format;
    return o;
}

TEST(RemoteForms, FieldsFollowTheOptionsUnderARandomBoundary) {
    vestral::testing::TempDir dir;
    media_grants::MediaGrantRegistry grants;
    // The quote in the file name would end the filename parameter early if the form did not escape
    // it.
    const std::string id = grant_file(grants, dir / "a\"b.wav", "RIFF");
    auto grant = media_grants::resolve_media_grant(grants, id).value();

    // The values sit at the edges of what is sent. The blank transcription id, the language "auto"
    // and the empty phrase list produce no field, while an explicit false and an empty granularity
    // do.
    desktop::RemoteTranscribeFileOptions o = transcribe_options(id);
    o.transcription_id = "  ";
    o.language = " auto ";
    o.diarize = false;
    o.timestamp_granularities = std::vector<std::string>{"word", ""};
    o.phrase_bias = desktop::RemotePhraseBiasOptions{{}, 2.0f};
    auto form = build_remote_transcription_form(o, *grant);
    ASSERT_TRUE(form) << form.error();
    const std::string& b = form->boundary;
    ASSERT_TRUE(b.starts_with("vestral-remote-"));
    // "vestral-remote-" has 15 characters, and 32 more follow it.
    EXPECT_EQ(b.size(), 15u + 32u);
    // A second form for the same grant must get a different boundary.
    EXPECT_NE(build_remote_multipart_upload(*grant)->boundary, b);
    EXPECT_EQ(form->content_type, "multipart/form-data; boundary=" + b);
    EXPECT_NE(form->prefix.find("name=\"file\"; filename=\"a\\\"b.wav\"\r\nContent-Type: application/octet-stream\r\n\r\n"),
              std::string::npos);
    // Builds one expected text part, byte for byte, under this form's boundary.
    auto field = [&](const std::string& name, const std::string& value) {
        return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    // The leading line break ends the file's bytes, and the last line, with its two trailing
    // dashes, closes the form. Comparing the whole suffix also fixes the order of the fields and
    // proves the omitted ones absent. The boost 2.0f is written as "2".
    EXPECT_EQ(form->suffix, "\r\n" + field("model", "whisper-tiny") + field("response_format", "verbose_json") + field("diarize", "false") +
                                field("timestamp_granularities[]", "word") + field("timestamp_granularities[]", "") +
                                field("hotword_boost", "2") + "--" + b + "--\r\n");

    // A value that carries the boundary could end the part early: it is refused.
    for (const std::string& value : {"x--" + b, b + "\r\n"}) {
        EXPECT_EQ(append_multipart_text_field(*form, "model", value).error(), "A remote transcription field contains the multipart boundary.");
    }

    // One byte over 16 MiB, so the refusal is about the size.
    desktop::RemotePreciseTimelineOptions t{id, std::string((16u << 20) + 1, ' '), std::nullopt, ""};
    EXPECT_EQ(build_remote_precise_timeline_body(t, *grant).error(), "Transcript exceeds the timeline refinement size limit.");
    t.transcript_json = "{}";
    // Unlike the transcription form, which drops "auto", this one sends the language as it was
    // given.
    t.language = "Auto";
    auto timeline = build_remote_precise_timeline_body(t, *grant);
    ASSERT_TRUE(timeline) << timeline.error();
    const std::string& tb = timeline->boundary;
    EXPECT_TRUE(timeline->suffix.ends_with("--" + tb + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nAuto\r\n--" + tb + "--\r\n"));
}

// Waits (boundedly) until an event named `name` has arrived; its payload, or nothing.
std::optional<json::Value> await_event(SidecarFixture& f, std::string_view name, std::size_t nth = 0) {
    // 600 rounds of 50 ms wait for about 30 seconds at most.
    for (int i = 0; i < 600; ++i) {
        {
            // The inner scope releases the lock before the sleep. Held through it, the lock would
            // keep the thread that delivers events from adding the one awaited.
            std::lock_guard lock(f.events_mutex);
            std::size_t seen = 0;
            for (const auto& [event, payload] : f.events) {
                // `nth` counts from zero among events of this name only, since `seen` is not
                // incremented for others. An `nth` of 1 waits for the second such event.
                if (event == name && seen++ == nth) return json::parse(payload).value();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

// Copies the texts under the lock, in order of arrival, so the caller can parse them without
// holding it.
std::vector<std::string> relayed_texts(SidecarFixture& f) {
    std::lock_guard lock(f.events_mutex);
    std::vector<std::string> texts;
    for (const auto& [event, payload] : f.events) {
        if (event == "vestral://remote-realtime/message") texts.push_back(*json::parse(payload)->find("text")->as_string());
    }
    return texts;
}

// The stages build on each other: the server must run before the pairing, the pairing yields the
// token, and the transcription and the live sessions use it. That is why most steps assert instead
// of expecting.
TEST(RemoteKernel, PairsWithAServerModeKernelThenTranscribesAndStreamsThereWithItsOwnToken) {
    SidecarFixture f(VESTRAL_REAL_KERNEL);
    auto fixture = vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_TEST_SOURCE_DIR);
    ASSERT_TRUE(fixture) << "tiny-whisper fixture not found";
    const kernel::testing::ImportedModel imported = kernel::testing::import_as_default(*fixture, f.home);
    auto reserved = sidecar::reserve_loopback_port();
    const auto port = static_cast<std::uint16_t>(std::stoul(reserved->address.substr(reserved->address.rfind(':') + 1)));
    const std::filesystem::path document = f.home / "desktop_remote_compute.json";
    // Must be written before the sync, which is given no role or port and finds them in this
    // document.
    vestral::testing::write_bytes(document, R"({"role":"server","server":{"listen_address":"127.0.0.1","port":)" + std::to_string(port) + "}}");
    auto synced = sidecar::remote_server_sync(f.host, f.supervisor);
    ASSERT_TRUE(synced) << synced.error();
    auto endpoint = sidecar::remote_server_endpoint(f.supervisor);
    ASSERT_TRUE(endpoint) << endpoint.error();

    // This home now pairs with that kernel as a client; the test approves as its operator.
    RemoteComputeStore store;
    auto begun = remote_compute_begin_client_pairing(store, &f.credentials, "127.0.0.1", port);
    ASSERT_TRUE(begun) << begun.error();
    // The client learned the fingerprint from its own connection. That it equals the endpoint's
    // shows that both sides mean the same certificate.
    ASSERT_EQ(begun->client.server_fingerprint, endpoint->certificate_fingerprint);
    // Both roles share this home, so the operator's requests go to the kernel directly.
    auto listed = sidecar::remote_server_json_request(*endpoint, "GET", "/v1/pairing/requests", std::nullopt);
    ASSERT_TRUE(listed) << listed.error();
    auto pending = desktop::server_pairing_requests_from_bytes(listed->body);
    ASSERT_TRUE(pending && pending->size() == 1u) << listed->body;
    // Both sides have to show the same code, since comparing it is how people recognize the
    // request they approve.
    EXPECT_EQ((*pending)[0].safety_code, begun->client.safety_code);
    // Polling before the approval must leave the client in Pairing; only the poll after it may
    // connect.
    EXPECT_EQ(remote_compute_poll_client_pairing(store, &f.credentials)->client.status, desktop::RemoteClientStatus::Pairing);
    auto approved = sidecar::remote_server_json_request(*endpoint, "POST", "/v1/pairing/requests/" + (*pending)[0].request_id + "/approve",
                                                        std::nullopt);
    ASSERT_TRUE(approved) << approved.error();
    auto paired = remote_compute_poll_client_pairing(store, &f.credentials);
    ASSERT_TRUE(paired) << paired.error();
    ASSERT_EQ(paired->client.status, desktop::RemoteClientStatus::Connected);
    // The token is filed under the server's fingerprint and the device id, joined by a colon. It
    // is read from the credential store because the pairing state must not contain it, as the end
    // of this test checks.
    const std::string token =
        f.credentials.read(std::string(kCredentialService), endpoint->certificate_fingerprint + ":" + *paired->client.device_id)->value();
    EXPECT_TRUE(token.starts_with("vstr_"));
    EXPECT_NE(token, endpoint->admin_token);
    // The client's token reaches the client routes only.
    sidecar::OperatorRequest operator_route{"127.0.0.1", port, endpoint->certificate_fingerprint, "GET", "/v1/pairing/requests", token, "",
                                            std::chrono::seconds(5)};
    // The exchange itself succeeds and the kernel answers 401: the token is genuine but does not
    // open an operator route.
    EXPECT_EQ(sidecar::send_operator_request(operator_route)->status, 401);

    auto models = remote_compute_get_models(store, &f.credentials);
    ASSERT_TRUE(models) << models.error();
    EXPECT_EQ(models->status, 200) << models->body;
    EXPECT_NE(models->body.find(imported.model), std::string::npos) << models->body;

    media_grants::MediaGrantRegistry grants;
    const std::string s1 = grant_file(grants, f.dir.path() / "s1.wav", vestral::testing::read_bytes(*fixture / "samples" / "s1_digits.wav"));
    // Passing the fingerprint ties the request to one server. Here it is the paired one, so the
    // file is transcribed.
    auto text = remote_compute_transcribe_file(store, &f.credentials, grants, transcribe_options(s1, imported.model, "text"),
                                               endpoint->certificate_fingerprint);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->status, 200) << text->body;
    EXPECT_EQ(trim_ascii(text->body), "6 6 8 4 8 3");

    // 64 zeros have the form of a fingerprint but are not the paired server's, so the command
    // refuses instead of sending the file to a different server than the caller expects.
    EXPECT_EQ(remote_compute_transcribe_file(store, &f.credentials, grants, transcribe_options(s1), std::string(64, '0')).error(),
              "The paired server changed. Transcribe again before refining this result.");
    // A grant whose file changed is refused before anything is sent.
    const std::string changed = grant_file(grants, f.dir.path() / "talk.wav", "some bytes");
    // Different content of a different length, written after the grant. The call below names no
    // expected fingerprint, so its error can only concern the file.
    vestral::testing::write_bytes(f.dir.path() / "talk.wav", "other");
    EXPECT_EQ(remote_compute_transcribe_file(store, &f.credentials, grants, transcribe_options(changed), std::nullopt).error(),
              "selected media changed after the grant was issued");

    // A live session through the application's socket: frames of s1 in, its final text out.
    RemoteRealtimeStore realtime;
    EXPECT_EQ(remote_compute_realtime_open(store, &f.credentials, realtime, f.host.emit).value(), 1u);
    // Only one session may be open at a time. The refused attempt still uses up an id, which is
    // why the next session is number 3.
    EXPECT_EQ(remote_compute_realtime_open(store, &f.credentials, realtime, f.host.emit).error(),
              "Vestral remote realtime session is already open.");
    // Opening returns before the connection is reported, so the test waits for the event before it
    // sends anything.
    ASSERT_TRUE(await_event(f, "vestral://remote-realtime/open"));
    ASSERT_TRUE(remote_compute_realtime_send_text(realtime, std::string(kernel::testing::kLiveConfigure)));
    ASSERT_TRUE(remote_compute_realtime_send_text(realtime, kernel::testing::live_session_start(imported.model, "remote-live")));
    const std::string pcm = kernel::testing::wav_pcm16(*fixture / "samples" / "s1_digits.wav");
    // Each frame holds 640 bytes, or 320 samples of 16 bits. A remainder shorter than one frame is
    // not sent.
    for (std::size_t at = 0; at + 640 <= pcm.size(); at += 640) {
        std::vector<std::uint8_t> frame(pcm.begin() + static_cast<std::ptrdiff_t>(at), pcm.begin() + static_cast<std::ptrdiff_t>(at + 640));
        auto queued = remote_compute_realtime_send_audio(realtime, frame);
        ASSERT_TRUE(queued) << queued.error();
        // A short pause spreads the frames out instead of queueing the whole recording at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // This asks the kernel to end the session, so the close event must come from its side, with
    // code 1000. The later session is ended by the application instead.
    ASSERT_TRUE(remote_compute_realtime_send_text(realtime, R"({"type":"session.close"})"));
    auto closed = await_event(f, "vestral://remote-realtime/close");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->find("sessionId")->as_number()->u64(), 1u);
    EXPECT_EQ(closed->find("code")->as_number()->u64(), 1000u);
    std::string finals;
    // A session may deliver its text in several final messages. They are joined with single spaces
    // and have to give the same digits as the file transcription above.
    for (const std::string& message : relayed_texts(f)) {
        auto event = json::parse(message).value();
        if (*event.find("type")->as_string() == "transcript.final") finals += (finals.empty() ? "" : " ") + *event.find("text")->as_string();
    }
    EXPECT_EQ(finals, "6 6 8 4 8 3");

    // Closed by the application: the id skips the refused open.
    // Reported closed by another thread: a generous cap so a loaded machine still gets there.
    for (int i = 0; i < 600 && remote_compute_realtime_send_text(realtime, "").error() != "Vestral remote realtime session is not open."; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(remote_compute_realtime_open(store, &f.credentials, realtime, f.host.emit).value(), 3u);
    // The first session's open event is still in the list, so this waits for the second one.
    ASSERT_TRUE(await_event(f, "vestral://remote-realtime/open", 1));
    ASSERT_TRUE(remote_compute_realtime_close(realtime));
    auto ended = await_event(f, "vestral://remote-realtime/close", 1);
    ASSERT_TRUE(ended);
    // The reason tells a close made by the application from one made by the server. Both the id
    // and the code belong to the second session that opened.
    EXPECT_EQ(json::write(*ended), R"({"code":1000,"reason":"desktop_session_closed","sessionId":3,"wasClean":true})");

    // The token may live only in the credential store. It must not turn up in the document, the
    // log, the server's answers or the state handed back to the caller.
    for (const std::string& t : {vestral::testing::read_bytes(document), f.desktop_log(), models->body, text->body, json::to_text(*paired)}) {
        EXPECT_EQ(t.find(token), std::string::npos);
    }
}

}  // namespace
}  // namespace vestral::remote_compute
