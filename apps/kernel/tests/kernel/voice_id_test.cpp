// The Voice ID library of a kernel started without a model, through curl: enrolment with each
// tiny trained embedder pack (WeSpeaker, ReDimNet2), revisions, idempotency, samples, restarts,
// two kernels on one home, the refusals of bad input, and the front end's own record checks on
// the replies.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "common/file_io.h"
#include "curl_exchange.h"
#include "json/writer.h"
#include "kernel_process.h"
#include "pack_import/imported_pack.h"
#include "packs/pack_metadata.h"
#include "arch/builtin_inventory.h"
#include "speaker_fixtures.h"
#include "speaker_packs/embedder_weights.h"
#include "test_support.h"
#include "tiny_speaker_packs.h"
#include "voice_id/store.h"

namespace vestral::kernel {
namespace {

namespace fs = std::filesystem;
using namespace vestral::kernel::testing;
using vestral::testing::TempDir;

const fs::path kSource = VESTRAL_SOURCE_DIR;
// The raw weights that changed_tiny_pack alters and writes out again. The undamaged packs come
// from tiny_embedder_folder instead.
const fs::path kTinyEmbedder = kSource / "libs/vestral-core/tests/wespeaker/tiny_embedder.safetensors";


// The path is placed in the JSON text unescaped, so it must hold no quote or backslash.
Http import(std::uint16_t port, const fs::path& path) { return post_json(port, "/v1/models/local/import", "{\"path\":\"" + path.string() + "\"}"); }

// Defaults describe a first enrolment under "key-1", so a test spells out just what differs.
// Designated initializers must follow the declaration order: path, key, fields, headers.
struct Enrol {
    std::string path = "/v1/voice-id/persons";
    std::string key = "key-1";
    std::vector<std::string> fields;  // -F values
    std::vector<std::string> headers;
};

// An empty key leaves the Idempotency-Key header out altogether instead of sending it blank, which
// is how the missing-header case is made. Two calls with the default key count as the same request
// to the kernel, so independent requests in one test need keys of their own.
Http post_form(std::uint16_t port, const Enrol& e) {
    std::vector<std::string> args{"-X", "POST"};
    if (!e.key.empty()) args.insert(args.end(), {"-H", "Idempotency-Key: " + e.key});
    for (const auto& h : e.headers) args.insert(args.end(), {"-H", h});
    for (const auto& f : e.fields) args.insert(args.end(), {"-F", f});
    return curl(port, args, e.path);
}

// In a curl -F value a leading "@" sends the contents of the named file, while ";filename=" and
// ";type=" set what the part claims to be. The fixture's own path therefore never reaches the
// kernel as the file name.
std::vector<std::string> wav_fields(const std::string& wav, const std::string& name = "Alice") {
    return {"display_name=" + name, "notice_version=voice-id-notice-v1", "capture_method=microphone", "device_class=desktop",
            "input_route=microphone", "wav=@" + speaker_fixture(wav) + ";filename=voice-id.wav;type=audio/wav"};
}
// `intervals` is JSON text: "[]" takes the whole audio, otherwise a list of start and end in
// seconds. There is no display_name here, because samples are also added to people who exist;
// callers that create a person append one.
std::vector<std::string> media_fields(const std::string& file, const std::string& intervals) {
    return {"source_audio=@" + speaker_fixture(file) + ";type=application/octet-stream", "intervals=" + intervals, "sample_label=from a file",
            "notice_version=voice-id-notice-v1", "capture_method=source_audio", "device_class=unknown", "input_route=file"};
}

// `if_match` carries its own double quotes, as an ETag does: pass "\"1\"" for revision 1. When it
// is empty no If-Match header is sent and the change is not tied to a revision.
Http patch(std::uint16_t port, const std::string& path, const std::string& body, const std::string& if_match = "") {
    std::vector<std::string> args{"-X", "PATCH", "-H", "Content-Type: application/json", "-d", body};
    if (!if_match.empty()) args.insert(args.end(), {"-H", "If-Match: " + if_match});
    return curl(port, args, path);
}
Http remove(std::uint16_t port, const std::string& path) { return curl(port, {"-X", "DELETE"}, path); }

// A missing key and a value that is not a number both give 0, so compare the result with a nonzero
// number; an expected 0 would also pass on a reply that lacks the field. The list's revision is a
// JSON string and has to be read with text_at.
std::uint64_t number_at(const json::Value& v, std::string_view key) {
    const json::Value* n = v.find(key);
    return n && n->as_number() ? n->as_number()->u64() : 0;
}

// Returns a reference into `person`, which must outlive its use; a temporary lasts to the end of
// the full expression. Both dereferences are unchecked, so assert the reply's status first.
const json::Value::Array& samples_of(const json::Value& person) { return *person.find("samples")->as_array(); }

class VoiceIdKernel : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running. TearDown still runs, and finds
        // kernels_ empty.
        if (!speaker_fixtures().ready) GTEST_SKIP() << "the modules of " << speaker_fixtures().command << " are not installed";
        ASSERT_FALSE(speaker_fixtures().path.empty());
    }
    void TearDown() override {
        for (auto& k : kernels_) stop(k.child);
    }
    // Every call adds one more kernel on the same home_, so calling it twice gives two kernels
    // sharing a library, and calling it after stop_all gives a restart. The port is checked with
    // EXPECT because ASSERT needs a function that returns void.
    std::uint16_t start() {
        kernels_.push_back(serve_kernel({"--no-model"}, home_.path().string()));
        EXPECT_NE(kernels_.back().port, 0);
        return kernels_.back().port;
    }
    // Clearing the list keeps TearDown from stopping the same children a second time.
    void stop_all() {
        for (auto& k : kernels_) stop(k.child);
        kernels_.clear();
    }
    // home_ belongs to the kernels and outlives each of them within a test, which is what lets a
    // restart find the earlier data. dir_ is for the test's own files, such as packs, replies and
    // logs.
    TempDir home_, dir_;
    std::vector<ServingKernel> kernels_;
};

// The library's runs, with each tiny embedder installed.
class VoiceIdLibrary : public VoiceIdKernel, public ::testing::WithParamInterface<TinyEmbedder> {
protected:
    fs::path tiny_embedder() { return tiny_embedder_folder(kSource, dir_.path(), GetParam()); }
};
// The generator puts the embedder's name in the test name in place of an index. googletest accepts
// only letters, digits and underscores there, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(Embedders, VoiceIdLibrary, ::testing::Values(kTinyWespeaker, kTinyRedimnet),
                         [](const ::testing::TestParamInfo<TinyEmbedder>& info) { return info.param.name; });

TEST_P(VoiceIdLibrary, LibraryLifecycle) {
    std::uint16_t port = start();
    Http empty = curl(port, {}, "/v1/voice-id/persons");
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.body, R"({"data":[],"revision":"0"})");
    // No pack is installed yet, so the refusal names the one to get, whichever embedder the test
    // was instantiated with. It also must not use up "key-1": the enrolment after the import sends
    // the same key and body and has to be carried out.
    Http none = post_form(port, {.fields = wav_fields("enrol_a.wav")});
    EXPECT_EQ(none.status, 503u);
    EXPECT_NE(none.body.find("wespeaker-resnet"), std::string::npos) << none.body;
    ASSERT_EQ(import(port, tiny_embedder()).status, 200u);

    Http created = post_form(port, {.fields = wav_fields("enrol_a.wav")});
    ASSERT_EQ(created.status, 201u) << created.body;
    EXPECT_EQ(created.header("ETag"), "\"1\"");
    const json::Value person = created.json();
    const std::string id = text_at(person, "person_id");
    EXPECT_EQ(number_at(person, "revision"), 1u);
    // Holds only if the field is a boolean and false; a value of another type fails the check
    // instead of passing as "not true".
    EXPECT_EQ(person.find("needs_reenrollment")->as_bool() != nullptr && !*person.find("needs_reenrollment")->as_bool(), true);
    // Same key and same body: the first answer comes back with its 201 and the same person_id,
    // marked as a replay. The same key with other audio is a conflict and gets 422, and the list
    // then still holds one person.
    Http again = post_form(port, {.fields = wav_fields("enrol_a.wav")});
    EXPECT_EQ(again.status, 201u);
    EXPECT_EQ(text_at(again.json(), "person_id"), id);
    EXPECT_EQ(again.header("Idempotent-Replay"), "true");
    EXPECT_EQ(post_form(port, {.fields = wav_fields("enrol_b.wav")}).status, 422u);
    EXPECT_EQ(curl(port, {}, "/v1/voice-id/persons").json().find("data")->as_array()->size(), 1u);

    // The front end's own record checks on what the kernel sent.
    const std::string replies = (dir_ / "replies.json").string();
    // The reply bodies are spliced in as raw text, so the front end parses the very bytes the
    // kernel sent, not a re-encoded copy.
    vestral::testing::write_bytes(replies, "{\"person\":" + created.body + ",\"list\":" + curl(port, {}, "/v1/voice-id/persons").body + "}");
    const std::string ui = (kSource / "apps/desktop/ui").string();
    // Straight from the installed packages, not through npx (which starts npm first).
    ASSERT_TRUE(fs::exists(ui + "/node_modules/.bin/vitest")) << "the front end's packages are not installed: run scripts/bootstrap, or npm ci in " << ui;
    // The cd matters because the vitest binary, its config and the test file are given relative to
    // the UI folder. Paths stand in single quotes for the shell and so must not contain one.
    // Output goes to a log, which is printed only if the exit status is not 0.
    EXPECT_EQ(std::system(("cd '" + ui + "' && VESTRAL_VOICE_ID_REPLIES='" + replies + "' node_modules/.bin/vitest run --config vitest.kernel.config.ts tests/kernel/voiceIdKernelReply.test.ts >'" +
                           (dir_ / "vitest.log").string() + "' 2>&1")
                              .c_str()),
              0)
        << read_file(dir_ / "vitest.log").value_or("");

    const std::string at = "/v1/voice-id/persons/" + id;
    // The spaces round the name are trimmed before it is stored. The rename moves the person from
    // revision 1 to 2, so the next patch, still holding "1", must get 409 and change nothing.
    Http renamed = patch(port, at, R"({"display_name":" Alice B ","color_preference":"green"})", "\"1\"");
    ASSERT_EQ(renamed.status, 200u) << renamed.body;
    EXPECT_EQ(number_at(renamed.json(), "revision"), 2u);
    EXPECT_EQ(text_at(renamed.json(), "display_name"), "Alice B");
    EXPECT_EQ(renamed.header("ETag"), "\"2\"");
    Http stale = patch(port, at, R"({"display_name":"Late"})", "\"1\"");
    EXPECT_EQ(stale.status, 409u);
    EXPECT_NE(stale.body.find("revision"), std::string::npos);

    Http whole = post_form(port, {.path = at + "/samples/from-audio", .key = "key-2", .fields = media_fields("enrol_a.wav", "[]"),
                                  .headers = {"If-Match: \"2\""}});
    ASSERT_EQ(whole.status, 200u) << whole.body;
    // The stretches are deliberately out of order and overlap from 9.0 to 9.5 seconds; the kernel
    // must accept them and store one sample. With the enrolment and the whole file that makes
    // three.
    Http stretches = post_form(port, {.path = at + "/samples/from-audio", .key = "key-3",
                                      .fields = media_fields("enrol_a.wav", R"([{"start":9.0,"end":19.0},{"start":0.0,"end":9.5}])")});
    ASSERT_EQ(stretches.status, 200u) << stretches.body;
    const json::Value three = stretches.json();
    ASSERT_EQ(samples_of(three).size(), 3u);
    // Revision by revision: 1 enrolled, 2 renamed, 3 whole file, 4 stretches. The replay and the
    // stale rename added nothing.
    EXPECT_EQ(number_at(three, "revision"), 4u);
    // Adding a recorded sample works without the name, capture method, device class and input
    // route that wav_fields sends. It brings the person to revision 5 and four samples.
    Http recorded = post_form(port, {.path = at + "/samples", .key = "key-4", .fields = {"notice_version=voice-id-notice-v1",
                                                                                     "wav=@" + speaker_fixture("enrol_a.wav") + ";type=audio/wav"}});
    ASSERT_EQ(recorded.status, 200u) << recorded.body;
    // Creating a person from a file answers 201, while adding a sample to an existing one answers
    // 200. The lambda is called on the spot, since media_fields leaves out the display_name that a
    // new person needs.
    Http fresh = post_form(port, {.path = "/v1/voice-id/persons/from-audio", .key = "key-5",
                                  .fields = [] {
                                      auto f = media_fields("enrol_b.wav", "[]");
                                      f.push_back("display_name=Bea");
                                      return f;
                                  }()});
    ASSERT_EQ(fresh.status, 201u) << fresh.body;

    const std::string sample = text_at(samples_of(three)[1], "sample_id");
    // A sample is guarded by its person's revision, so "5" is Alice's. Enrolling Bea in between
    // must not have moved it. The label check below reads index 1 again, so it also relies on the
    // samples keeping their order.
    Http label = patch(port, "/v1/voice-id/samples/" + sample, R"({"sample_label":"desk mic"})", "\"5\"");
    ASSERT_EQ(label.status, 200u) << label.body;
    EXPECT_EQ(text_at(label.json(), "person_id"), id);
    EXPECT_EQ(text_at(samples_of(label.json())[1], "sample_label"), "desk mic");
    Http dropped = remove(port, "/v1/voice-id/samples/" + sample);
    ASSERT_EQ(dropped.status, 200u) << dropped.body;
    // Four samples less the one dropped. The reply to a sample's deletion is the person it
    // belonged to.
    EXPECT_EQ(number_at(dropped.json(), "sample_count"), 3u);
    EXPECT_EQ(text_at(dropped.json(), "person_id"), id);

    // The list is compared as text, so names, revisions, samples and their order must all survive
    // the restart byte for byte. The port is taken anew because the restarted kernel may listen on
    // another one.
    const std::string before = curl(port, {}, "/v1/voice-id/persons").body;
    stop_all();
    port = start();
    EXPECT_EQ(curl(port, {}, "/v1/voice-id/persons").body, before);
    Http gone = remove(port, at);
    ASSERT_EQ(gone.status, 200u) << gone.body;
    const json::Value list = curl(port, {}, "/v1/voice-id/persons").json();
    ASSERT_EQ(list.find("data")->as_array()->size(), 1u);
    EXPECT_EQ(text_at(list.find("data")->as_array()->front(), "display_name"), "Bea");
    EXPECT_EQ(patch(port, at, R"({"display_name":"Back"})").status, 404u);

    // `struct` is required here because stat is also the name of a function. Masking with 0777
    // drops the file type bits and leaves the permissions: the database is readable and writable
    // by its owner alone, and the folder is closed to everyone else.
    struct stat db {}, folder {};
    ASSERT_EQ(::stat((home_ / "voice-id/voice-id.db").c_str(), &db), 0);
    ASSERT_EQ(::stat((home_ / "voice-id").c_str(), &folder), 0);
    EXPECT_EQ(db.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_P(VoiceIdLibrary, BadInputIsRefusedWithItsReason) {
    std::uint16_t port = start();
    // With an embedder in place, a refusal below is due to the input and not to the 503 for a
    // missing pack.
    ASSERT_EQ(import(port, tiny_embedder()).status, 200u);
    const std::string truncated = (dir_ / "truncated.wav").string();
    // Keeps the 44-byte header and 1000 bytes of audio. The header still states the full length,
    // so the data chunk claims more than the file holds.
    std::string head = read_file(speaker_fixture("enrol_a.wav"), 1u << 22).value().substr(0, 44 + 1000);
    vestral::testing::write_bytes(truncated, head);
    // Replaces the value of a field that is already in the list, working on a copy. A field name
    // that isn't there changes nothing, and the case would then send valid input.
    auto with = [](std::vector<std::string> f, const std::string& field, const std::string& value) {
        for (auto& s : f) {
            if (s.starts_with(field + "=")) s = field + "=" + value;
        }
        return f;
    };
    // Well formed but never stored, so it reaches the lookup and gets 404. An id of the wrong
    // shape, such as person_12g, is turned away earlier with 400.
    const std::string person = "/v1/voice-id/persons/person_" + std::string(32, '0');
    struct Case {
        std::string what;
        Enrol request;
        unsigned status;
        std::string text;
    };
    // `text` is matched anywhere in the reply, so it should be a piece peculiar to that refusal:
    // several cases share a status, and the status alone would not show which check answered. The
    // immediately called lambdas add a field that the helpers do not send.
    const std::vector<Case> cases{
        {"too little speech", {.fields = wav_fields("short_a.wav")}, 422, "needs at least 10 seconds of speech; got "},
        {"silence", {.fields = wav_fields("silence.wav")}, 422, "got 0.0 seconds"},
        {"44.1 kHz stereo", {.fields = wav_fields("stereo_44k.wav")}, 415, "must be 16 kHz mono PCM16 WAV"},
        {"a truncated RIFF", {.fields = with(wav_fields("enrol_a.wav"), "wav", "@" + truncated + ";type=audio/wav")}, 400, "extends past the end"},
        {"an unknown notice", {.fields = with(wav_fields("enrol_a.wav"), "notice_version", "voice-id-notice-v0")}, 422, "voice-id-notice-v0"},
        {"an empty notice", {.fields = with(wav_fields("enrol_a.wav"), "notice_version", "")}, 422, "consent notice '' is not one"},
        {"a blank name", {.fields = with(wav_fields("enrol_a.wav"), "display_name", "   ")}, 400, "display name is required"},
        {"an 81-character name", {.fields = with(wav_fields("enrol_a.wav"), "display_name", std::string(81, 'n'))}, 400, "got 81"},
        {"an unknown colour", {.fields = [&] { auto f = wav_fields("enrol_a.wav"); f.push_back("color_preference=teal"); return f; }()}, 400, "teal"},
        {"no Idempotency-Key", {.key = "", .fields = wav_fields("enrol_a.wav")}, 400, "Idempotency-Key"},
        {"an unknown person", {.path = person + "/samples", .fields = wav_fields("enrol_a.wav")}, 404, "was not found"},
        {"a malformed person id", {.path = "/v1/voice-id/persons/person_12g/samples", .fields = wav_fields("enrol_a.wav")}, 400, "invalid shape"},
        {"a negative interval", {.path = "/v1/voice-id/persons/from-audio", .fields = media_fields("enrol_a.wav", R"([{"start":-1.0,"end":2.0}])")}, 400,
         "positive, ordered ranges"},
        {"an interval after the audio", {.path = "/v1/voice-id/persons/from-audio", .fields = [] {
                                             auto f = media_fields("enrol_a.wav", R"([{"start":40.0,"end":50.0}])");
                                             f.push_back("display_name=Late");
                                             return f;
                                         }()},
         422, "starts after the audio"},
        {"a foreign page", {.fields = wav_fields("enrol_a.wav"), .headers = {"Origin: https://example.com"}}, 403, "Origin"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Enrol request = cases[i].request;
        // Each case gets its own key, "case-0", "case-1" and so on. Under a shared key a different
        // body could be answered with the 422 for a reused key, hiding the check under test. The
        // empty key stays empty, as that is the case itself.
        if (!request.key.empty()) request.key = "case-" + std::to_string(i);
        Http reply = post_form(port, request);
        EXPECT_EQ(reply.status, cases[i].status) << cases[i].what << ": " << reply.body;
        EXPECT_NE(reply.body.find(cases[i].text), std::string::npos) << cases[i].what << ": " << reply.body;
    }
    EXPECT_EQ(patch(port, "/v1/voice-id/samples/sample_x", R"({"sample_label":"x"})").status, 400u);
    // Blank to the desktop, which trims byte order marks too.
    Http marked = patch(port, "/v1/voice-id/samples/sample_" + std::string(32, 'a'), R"({"sample_label":"\ufeff "})");
    EXPECT_EQ(marked.status, 400u);
    EXPECT_NE(marked.body.find("Sample name is required"), std::string::npos) << marked.body;
    // The same id got 400 above for its blank label, so the body is checked before the sample is
    // looked up. With no body to fault, the unknown id gives 404.
    EXPECT_EQ(remove(port, "/v1/voice-id/samples/sample_" + std::string(32, 'a')).status, 404u);
    // Likewise for a person: an empty update is 400 even though the person does not exist, and a
    // valid update of the same id is 404.
    Http empty_update = patch(port, person, "{}");
    EXPECT_EQ(empty_update.status, 400u);
    EXPECT_NE(empty_update.body.find("Voice ID update is empty"), std::string::npos);
    EXPECT_EQ(patch(port, person, R"({"display_name":"Nobody"})").status, 404u);
    // Still at revision 0 after every refusal: none of them stored a person or counted as a
    // change.
    EXPECT_EQ(curl(port, {}, "/v1/voice-id/persons").body, R"({"data":[],"revision":"0"})");
}

TEST_P(VoiceIdLibrary, TwoKernelsOnOneHomeBothStore) {
    std::uint16_t first = start(), second = start();
    // The pack is imported through the first kernel alone, after both have started. The second
    // must find it on the shared home, or its enrolment would get 503.
    ASSERT_EQ(import(first, tiny_embedder()).status, 200u);
    Http a, b;
    // The keys differ because a key is held for the whole home, and a shared one would make the
    // two requests collide. Each thread writes just its own reply, and both are read after the
    // joins.
    std::thread one([&] { a = post_form(first, {.key = "one", .fields = wav_fields("enrol_a.wav", "Ann")}); });
    std::thread two([&] { b = post_form(second, {.key = "two", .fields = wav_fields("enrol_b.wav", "Ben")}); });
    one.join();
    two.join();
    EXPECT_EQ(a.status, 201u) << a.body;
    EXPECT_EQ(b.status, 201u) << b.body;
    const json::Value list = curl(first, {}, "/v1/voice-id/persons").json();
    EXPECT_EQ(list.find("data")->as_array()->size(), 2u);
    // Two enrolments give exactly "2": neither kernel overwrote the other's person or its revision
    // step.
    EXPECT_EQ(text_at(list, "revision"), "2");
}

// A child process that claims `key` on `home`, as another kernel of the home would, and holds
// it until it is killed.
struct ChildClaim {
    // `told` carries one byte from the child saying whether the claim succeeded, so the
    // constructor returns only once the claim is held or has failed. `wait` is the pipe the child
    // then blocks on.
    ChildClaim(const fs::path& home, const std::string& key) {
        int told[2], wait[2];
        EXPECT_EQ(::pipe(told), 0);
        EXPECT_EQ(::pipe(wait), 0);
        pid = ::fork();
        if (pid == 0) {
            // The claim is a local of the child and stays in scope during the blocking read.
            // SIGKILL runs no destructors, so its release can come only from the death of the
            // process, which is what the test is about.
            const auto claim = voice_id::VoiceIdStore(home).claim_key(key);
            const char held = claim ? 1 : 0;
            (void)::write(told[1], &held, 1);
            char byte;
            (void)::read(wait[0], &byte, 1);  // no one writes: until killed
            ::_exit(0);
        }
        ::close(told[1]);
        ::close(wait[0]);
        wait_end = wait[1];
        char held = 0;
        // The parent has closed its copy of the write end, so a child that dies before reporting
        // gives end of file: read returns 0 and `holds` is false, where it would otherwise wait
        // for ever.
        holds = ::read(told[0], &held, 1) == 1 && held == 1;
        ::close(told[0]);
    }
    // Waiting for the child makes sure it is gone before the next request is sent. The guard lets
    // the destructor call this again, and it matters after a failed fork too: signalling pid -1
    // would reach every process the user may signal.
    void kill() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(wait_end);
        pid = -1;
    }
    ~ChildClaim() { kill(); }
    pid_t pid = -1;
    int wait_end = -1;
    bool holds = false;
};

// An Idempotency-Key is held on the home, not in one kernel: while another process holds it the
// kernel refuses a request under it; once that process has died the kernel enrols, then replays.
TEST_F(VoiceIdKernel, AKeyHeldElsewhereOnTheHomeIsLetGoWhenItsHolderDies) {
    const std::uint16_t port = start();
    ASSERT_EQ(import(port, tiny_embedder_folder(kSource, dir_.path(), kTinyWespeaker)).status, 200u);
    // Takes the default key of Enrol, so the plain requests below run into it. If an assertion
    // ends the test early, the destructor still kills the child.
    ChildClaim child(home_.path(), "key-1");
    ASSERT_TRUE(child.holds);
    // The kernel answers at once with 409 and does not wait for the holder.
    Http held = post_form(port, {.fields = wav_fields("enrol_a.wav")});
    EXPECT_EQ(held.status, 409u);
    EXPECT_EQ(held.body, R"({"error":{"message":"a request with this Idempotency-Key is in progress"}})");
    child.kill();
    // The 409 was not recorded as the answer for this key, so the same request is now carried out;
    // the next one replays it.
    Http created = post_form(port, {.fields = wav_fields("enrol_a.wav")});
    ASSERT_EQ(created.status, 201u) << created.body;
    Http again = post_form(port, {.fields = wav_fields("enrol_a.wav")});
    EXPECT_EQ(again.status, 201u) << again.body;
    EXPECT_EQ(again.header("Idempotent-Replay"), "true");
    EXPECT_EQ(text_at(again.json(), "person_id"), text_at(created.json(), "person_id"));
}

// The tiny WeSpeaker pack written again with `change` applied to its weights.
fs::path changed_tiny_pack(const fs::path& dir, const std::function<void(speaker_packs::EmbedderWeights&)>& change) {
    auto bytes = read_file(kTinyEmbedder, 16u << 20).value();
    auto weights = speaker_packs::read_raw_safetensors_weights(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())).value();
    change(weights);
    std::vector<std::vector<unsigned char>> payloads;
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    payloads.reserve(weights.size());
    for (const auto& [name, t] : weights) {
        // Four bytes for each float. `payloads` owns these bytes and has to live until the pack is
        // written.
        auto& p = payloads.emplace_back(t.values.size() * 4);
        std::memcpy(p.data(), t.values.data(), p.size());
        // Dropping 7 characters removes "resnet.", so "resnet.layer4.0.conv2.weight" becomes
        // "layer4.0.conv2.weight". The shape is reversed because GGUF lists the fastest-varying
        // dimension first: {8, 1, 3, 3} is written as {3, 3, 1, 8}. The values keep their order.
        tensors.push_back({name.substr(7), std::vector<std::uint64_t>(t.shape.rbegin(), t.shape.rend()), p});
    }
    const fs::path pack = dir / "broken.vstr";
    EXPECT_TRUE(pack_import::write_imported_pack(pack, pack_import::ExplicitArchitecture{"wespeaker-resnet"}, {}, tensors, arch::builtin_inventory()));
    return pack;
}

// A pack file that passes the store's check but lacks a tensor fails at its first use.
TEST_F(VoiceIdKernel, APackMissingATensorIsRefusedWhenFirstUsed) {
    // The name is erased with its "resnet." prefix but reported without it, as the pack stores it.
    // Erasing a name that isn't there does nothing, so a misspelt one would leave the pack whole.
    const fs::path pack = changed_tiny_pack(dir_.path(), [](speaker_packs::EmbedderWeights& w) { w.erase("resnet.layer4.0.conv2.weight"); });
    std::uint16_t port = start();
    ASSERT_EQ(import(port, pack).status, 200u);
    Http refused = post_form(port, {.fields = wav_fields("enrol_a.wav")});
    EXPECT_EQ(refused.status, 503u);
    EXPECT_NE(refused.body.find("missing tensor 'layer4.0.conv2.weight'"), std::string::npos) << refused.body;
}

// A pack with a NaN among its weights embeds every voice as NaN, one whose last layer is zero
// embeds it as zeros: the enrolment is refused, telling the user to install the pack again, and no
// person is stored whose signature could never match.
struct DamagedEmbedder {
    // `change` is a plain function pointer, so the lambdas given for it must capture nothing.
    // `refusal` is looked for as part of the reply.
    const char* name;
    void (*change)(speaker_packs::EmbedderWeights&);
    const char* refusal;
};
// googletest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const DamagedEmbedder& d, std::ostream* out) { *out << d.name; }
// A separate fixture because a parameterised one has a single parameter type, and VoiceIdLibrary's
// is TinyEmbedder.
class VoiceIdDamagedEmbedder : public VoiceIdKernel, public ::testing::WithParamInterface<DamagedEmbedder> {};

TEST_P(VoiceIdDamagedEmbedder, ItsEmbeddingIsRefused) {
    const fs::path pack = changed_tiny_pack(dir_.path(), GetParam().change);
    std::uint16_t port = start();
    // The damage is in the values and not in the pack's structure, so the import succeeds and the
    // enrolment is the first to notice.
    ASSERT_EQ(import(port, pack).status, 200u);
    Http refused = post_form(port, {.fields = wav_fields("enrol_a.wav")});
    EXPECT_EQ(refused.status, 503u) << refused.body;
    EXPECT_NE(refused.body.find(GetParam().refusal), std::string::npos) << refused.body;
    EXPECT_EQ(curl(port, {}, "/v1/voice-id/persons").body, R"({"data":[],"revision":"0"})");
}
INSTANTIATE_TEST_SUITE_P(
    Damages, VoiceIdDamagedEmbedder,
    ::testing::Values(
        DamagedEmbedder{"NotANumber",
                        [](speaker_packs::EmbedderWeights& w) { w.at("resnet.seg_1.weight").values.front() = std::numeric_limits<float>::quiet_NaN(); },
                        "the speaker-embedding pack wespeaker-resnet may be damaged: the embedding holds values that are not finite numbers; install the pack again"},
        DamagedEmbedder{"Zeros",
                        [](speaker_packs::EmbedderWeights& w) {
                            // Both tensors have to be cleared: with zero weights alone the layer
                            // would still give out its bias, the same nonzero embedding for every
                            // voice. at() throws on an unknown name, so a renamed tensor fails the
                            // test instead of leaving the pack undamaged.
                            for (const char* name : {"resnet.seg_1.weight", "resnet.seg_1.bias"}) std::ranges::fill(w.at(name).values, 0.0f);
                        },
                        "the speaker-embedding pack wespeaker-resnet may be damaged: the embedding holds only zeros; install the pack again"}),
    [](const ::testing::TestParamInfo<DamagedEmbedder>& info) { return info.param.name; });

}  // namespace
}  // namespace vestral::kernel
