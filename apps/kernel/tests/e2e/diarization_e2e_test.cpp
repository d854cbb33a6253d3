// Diarized transcription through the kernel executable and curl: the wav2vec2 checkpoint that says
// the speaker fixtures' dialogue as the default model, each tiny trained embedder (WeSpeaker,
// ReDimNet2) and the pyannote segmenter installed from their checkpoint folders; capabilities and
// refusals, the speakers' turns, progress and cancel in the "diarize" stage, the enhanced segmenter
// preferred while installed (a trained DiariZen of the published geometry giving pyannote's turns),
// Voice ID matching, the speaker assignment of the result, and the inputs that must lose nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "checkpoint_pack.h"
#include "diarizen_pack.h"
#include "diarized_transcription.h"
#include "float_twins.h"
#include "models/pyannote_segmentation/import/checkpoint_import.h"
#include "models/pyannote_segmentation/import/tensor_table.h"
#include "paired_server.h"
#include "packs/pack_metadata.h"
#include "scripted_checkpoint.h"
#include "speaker_packs/speaker_pack_import.h"
#include "tiny_speaker_packs.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;
namespace fs = std::filesystem;

// The core library's test folder inside the source tree, a path fixed at compile time. The
// wrong-classifier test reads the segmenter's weights from it directly, so the source tree must be
// in place when that test runs.
const fs::path kTests = fs::path(VESTRAL_SOURCE_DIR) / "libs/vestral-core/tests";
// In seconds, for each end of a segment on its own: where the fixture puts a turn's start at 2.0,
// a reply of 2.05 passes and one of 2.15 fails.
constexpr double kTurnTolerance = 0.1;

// The script is named from the core library's test folder, its inputs from the root of the source
// tree, so the same script appears in both forms. A helper the script comes to read belongs in
// this list too.
CheckpointScript dialogue_script() {
    return {"vestral-dialogue-ctc", "wav2vec2/make_dialogue_checkpoint.py",
            {"libs/vestral-core/tests/wav2vec2/make_dialogue_checkpoint.py", "libs/vestral-core/tests/wav2vec2/make_checkpoint.py",
             "libs/vestral-core/tests/wav2vec2/train_dialogue.py", "libs/vestral-core/tests/wav2vec2/dialogue.safetensors",
             "libs/vestral-core/tests/speaker/make_fixtures.py", "scripts/vnng.py", "scripts/checkpoint_files.py"}};
}

// The seeded DiariZen checkpoint of the published geometry whose trained head segments the dialogue.
// Its inputs are the ones the engine's diarization tests name, so both take one 266 MB folder.
FamilyScript dialogue_diarizen() {
    return {"vestral-diarizen-dialogue", "diarizen/dialogue_segmenter.py",
            {"libs/vestral-core/tests/diarizen/dialogue_segmenter.py", "libs/vestral-core/tests/diarizen/dialogue_head.safetensors",
             "libs/vestral-core/tests/diarizen/diarizen_torch.py", "libs/vestral-core/tests/diarizen/make_reference.py", "scripts/checkpoint_files.py",
             "scripts/vnng.py"}};
}

// A key that is absent or holds no number gives NaN, which compares false with everything, itself
// included. EXPECT_NEAR, EXPECT_EQ, EXPECT_GT and EXPECT_LT then fail in the calling test, and no
// null pointer is followed.
double number(const json::Value& v, std::string_view key) {
    const json::Value* n = v.find(key);
    return n && n->as_number() ? n->as_number()->to_f64() : NAN;
}

// What the diarization tests share. A test first installs an embedder and a segmenter, then posts
// a file with diarized(), which blocks until the whole reply is there. To act on a run while it is
// under way, paused_in_diarize posts from a second thread and hands that thread back once the
// kernel has reported that the run holds; the test resumes or cancels the run, joins the thread,
// and only then reads the reply.
class DiarizationEndToEnd : public ScriptedCheckpointEndToEnd {
protected:
    DiarizationEndToEnd() : ScriptedCheckpointEndToEnd(dialogue_script(), true) {}

    // The audio comes from the generated checkpoint folder, the same place as the dialogue_turns
    // it is compared with, and not from the source tree.
    std::string fixture(const std::string& name) const { return (folder() / "speaker" / name).string(); }
    const json::Value::Array& turns() const { return array_at(transcripts(), "dialogue_turns"); }

    // A failed assert leaves only this function: the segmenter is then not tried if the embedder
    // failed, and the calling test goes on to its own checks with the failure already recorded.
    void install_both(const TinyEmbedder& embedder) {
        ASSERT_FALSE(install(embedder).empty());
        ASSERT_FALSE(install("pyannote/tiny_segmenter.safetensors").empty());
    }
    // Word timestamps are asked for because the tests compare replies word by word through
    // words_of. The fields in extra come last, after the two that every diarized request carries.
    std::vector<std::string> diarized_form(const std::string& file, std::vector<std::string> extra = {}) const {
        std::vector<std::string> fields{"-F", "diarize=true", "-F", "timestamp_granularities[]=word"};
        fields.insert(fields.end(), extra.begin(), extra.end());
        return transcription_form(file, "verbose_json", fields);
    }
    Http diarized(const std::string& file, std::vector<std::string> extra = {}) {
        return curl(port(), diarized_form(file, std::move(extra)), "/v1/audio/transcriptions");
    }
    // The choice is pasted into the JSON unescaped, so it must be a plain name without quotes or
    // backslashes. It stays in the kernel's configuration for the requests that follow, until
    // another call replaces it.
    void prefer_segmenter(const std::string& choice) {
        Http saved = curl(port(), {"-X", "PUT", "-H", "Content-Type: application/json", "-d", R"({"preferences":{"voice_id_segmenter":")" + choice + "\"}}"},
                          "/v1/config");
        ASSERT_EQ(saved.status, 200u) << saved.body;
    }
    // A "supported" entry that is missing or is not a boolean counts as false, so the tests that
    // expect true need it to be really there.
    bool diarization_supported() {
        const json::Value caps = curl(port(), {}, "/v1/capabilities").json();
        const json::Value* d = caps.find("transcription")->find("diarization")->find("supported");
        return d && d->as_bool() && *d->as_bool();
    }
    // Starts a diarized transcription of `file` under `id` on its own thread, paused while it
    // diarizes: the run stops before its first windows or between them, and the progress shows
    // the stage and the windows expected.
    std::thread paused_in_diarize(const std::string& file, const std::string& id, Http& reply) {
        // The file and id are copied because the thread outlives this call; the reply is held by
        // reference. The caller's Http must therefore live until the join and must not be read
        // before it.
        std::thread run([this, file, id, &reply] { reply = diarized(file, {"-F", "transcription_id=" + id}); });
        const std::string job = "/v1/audio/transcriptions/" + id;
        bool paused = false;
        // The request may not have reached the kernel yet, so a pause that is not answered with
        // 200 is tried again: up to 400 times with 10 ms between, which is 4 s of waiting plus the
        // time of the curl runs.
        for (int i = 0; i < 400 && !paused; ++i) {
            paused = curl(port(), {"-X", "POST"}, job + "/pause").status == 200u;
            if (!paused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The checks in this function are EXPECTs, since it returns a value and the caller must
        // get the thread back to join it even after a failure; destroying a thread that was never
        // joined ends the whole test process.
        EXPECT_TRUE(paused);
        // The tests' kernel prints when the run holds: only then has the count stopped moving (a
        // pause that came just after a check holds once the batch under way is counted).
        const std::string holds = "vestral-test: " + id + " holds at ";
        std::optional<std::string> line;
        // Other output of the kernel is read and dropped until the line for this id appears. The
        // two minutes apply to each line, not to the whole wait. If no line comes, the optional is
        // empty, the loop ends and the next check reports it.
        while ((line = read_line_within(kernel_output(), std::chrono::minutes(2))) && !line->starts_with(holds)) {
        }
        EXPECT_TRUE(line) << "the run never held";
        const json::Value progress = curl(port(), {}, job + "/progress").json();
        if (line) {
            // For a line "vestral-test: d1 holds at 2 of 5" the part after the prefix is "2 of 5".
            // The progress reply must give the same two counts; they are read as doubles, and
            // whole ones print without a fraction.
            EXPECT_EQ(line->substr(holds.size()), fmt::format("{} of {}", number(progress, "completed_units"), number(progress, "total_units")));
        }
        EXPECT_EQ(text_at(progress, "stage"), "diarize");
        EXPECT_GT(number(progress, "total_units"), 0);
        EXPECT_EQ(text_at(progress, "state"), "paused");
        last_progress_ = progress;
        return run;
    }
    // The progress at which the last paused run held. The cancel test reads the progress again
    // later and compares it with this to show that nothing moved in between.
    json::Value last_progress_;
};

// Each word is followed by one space and segment borders leave no mark, so two replies that cut
// the same words into different segments compare equal: "hi there" + "you" and "hi" + "there you"
// both give "hi there you ". A reply without words gives an empty string.
std::string words_of(const json::Value& reply) {
    std::string out;
    for (const json::Value& s : array_at(reply, "segments")) {
        for (const json::Value& w : array_at(s, "words")) out += text_at(w, "word") + " ";
    }
    return out;
}

// The diarization runs, with each tiny embedder installed beside the segmenter.
class DiarizedWith : public DiarizationEndToEnd, public ::testing::WithParamInterface<TinyEmbedder> {
protected:
    // This overload hides the base class's one of the same name, so the call has to be qualified
    // to reach it.
    void install_both() { DiarizationEndToEnd::install_both(GetParam()); }
};
// The embedder's name becomes part of the test's name, so a new entry needs a unique one made of
// letters, digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Embedders, DiarizedWith, ::testing::Values(kTinyWespeaker, kTinyRedimnet),
                         [](const ::testing::TestParamInfo<TinyEmbedder>& info) { return info.param.name; });

// Goes through the four states in turn: no pack, embedder only, segmenter only, both. In each of
// them the capability reported and the answer to a real request must agree.
TEST_F(DiarizationEndToEnd, CapabilitiesAndRefusalsFollowTheInstalledPacks) {
    // Every call sends a new request, so the message always belongs to the packs installed at that
    // moment.
    auto refusal = [this] {
        Http refused = diarized(fixture("dialogue.wav"));
        EXPECT_EQ(refused.status, 400u) << refused.body;
        return text_at(*refused.json().find("error"), "message");
    };
    EXPECT_FALSE(diarization_supported());
    // The first flag stands for a missing segmenter and the second for a missing embedder: with
    // only the embedder installed the expected text is the one for (true, false).
    EXPECT_EQ(refusal(), missing_diarization_packs_text(true, true));
    // The check before this one takes its text from the kernel's own function and would follow any
    // change of wording; the literal here pins what the user reads.
    EXPECT_NE(refusal().find("install pyannote-segmentation-3.0 and redimnet2-b6-cn or a wespeaker-resnet pack"), std::string::npos);
    const std::string embedder = install("wespeaker/tiny_embedder.safetensors");
    EXPECT_FALSE(diarization_supported());
    EXPECT_EQ(refusal(), missing_diarization_packs_text(true, false));
    EXPECT_TRUE(refusal().ends_with("install pyannote-segmentation-3.0")) << refusal();
    // The embedder has to go before the segmenter comes, or the state with a segmenter alone would
    // never be seen.
    ASSERT_EQ(curl(port(), {"-X", "DELETE"}, "/v1/models/" + embedder).status, 200u);
    install("pyannote/tiny_segmenter.safetensors");
    EXPECT_FALSE(diarization_supported());
    EXPECT_TRUE(refusal().ends_with("install redimnet2-b6-cn or a wespeaker-resnet pack")) << refusal();
    install("wespeaker/tiny_embedder.safetensors");
    EXPECT_TRUE(diarization_supported());
}

TEST_P(DiarizedWith, TheDialogueComesBackInItsSpeakersTurns) {
    install_both();
    Http reply;
    // The run is held once and resumed before its result is checked, so the turns below also show
    // that a pause in this stage costs nothing.
    std::thread run = paused_in_diarize(fixture("dialogue.wav"), "d1", reply);
    EXPECT_EQ(curl(port(), {"-X", "POST"}, "/v1/audio/transcriptions/d1/resume").status, 200u);
    run.join();
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const json::Value body = reply.json();
    const auto& segments = array_at(body, "segments");
    ASSERT_EQ(segments.size(), 3u) << reply.body;
    EXPECT_EQ(labels_of(body), (std::vector<std::string>{"SPEAKER_00", "SPEAKER_01", "SPEAKER_00"}));
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(text_at(segments[i], "text"), text_at(turns()[i], "text"));
        EXPECT_NEAR(number(segments[i], "start"), number(turns()[i], "start"), kTurnTolerance);
        EXPECT_NEAR(number(segments[i], "end"), number(turns()[i], "end"), kTurnTolerance);
        EXPECT_FALSE(array_at(segments[i], "words").empty());
        // Nobody is enrolled in this test, so the segments carry only the anonymous labels and the
        // person field must be absent, not empty.
        EXPECT_EQ(segments[i].find("speaker_person_id"), nullptr);
    }
    const auto& unnamed = array_at(body, "unnamed_speakers");
    ASSERT_EQ(unnamed.size(), 2u) << reply.body;
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(text_at(unnamed[i], "label"), i == 0 ? "SPEAKER_00" : "SPEAKER_01");
        EXPECT_EQ(text_at(unnamed[i], "reason"), "no-match-in-library");
        ASSERT_NE(unnamed[i].find("library_empty"), nullptr);
        EXPECT_TRUE(*unnamed[i].find("library_empty")->as_bool());
    }
    const auto history = reply.header("X-Vestral-History-Id");
    ASSERT_TRUE(history);
    // The stored result is fetched by the id from the reply's header, to see that the history also
    // knows the run was diarized.
    const json::Value detail = curl(port(), {}, "/v1/history/" + *history).json();
    ASSERT_NE(detail.find("diarization_active"), nullptr) << detail.find("id");
    EXPECT_TRUE(*detail.find("diarization_active")->as_bool());
}

// With the enhanced segmenter installed beside pyannote, "auto" runs it: a DiariZen pack whose
// weights are all zero hears no speaker, so the dialogue keeps its words and gets no labels;
// removed, the dialogue comes back in pyannote's turns.
TEST_F(DiarizationEndToEnd, AutoRunsTheEnhancedSegmenterAndFallsBackOnceItIsRemoved) {
    install_both(kTinyWespeaker);
    const fs::path pack = scratch() / "diarizen.vstr";
    vestral::testing::write_zero_diarizen_pack(pack);
    Http imported = post_json(port(), "/v1/models/local/import", "{\"path\":\"" + pack.string() + "\"}");
    ASSERT_EQ(imported.status, 200u) << imported.body;
    Http enhanced = diarized(fixture("dialogue.wav"));
    ASSERT_EQ(enhanced.status, 200u) << enhanced.body;
    // Checked first because the loop over the labels would pass on a reply with no segments at
    // all, and the comparison of words at the end would then prove little.
    EXPECT_FALSE(words_of(enhanced.json()).empty());
    for (const std::string& label : labels_of(enhanced.json())) EXPECT_EQ(label, "");
    // The standard segmenter chosen by name runs pyannote although DiariZen is installed.
    prefer_segmenter("segmentation_3_0");
    Http chosen = diarized(fixture("dialogue.wav"));
    ASSERT_EQ(chosen.status, 200u) << chosen.body;
    EXPECT_EQ(labels_of(chosen.json()), (std::vector<std::string>{"SPEAKER_00", "SPEAKER_01", "SPEAKER_00"}));
    // The preference goes back before the pack is removed, so that the last run shows what "auto"
    // picks by itself and not what was chosen by name.
    prefer_segmenter("auto");
    ASSERT_EQ(curl(port(), {"-X", "DELETE"}, "/v1/models/diarizen-large-s80-v2").status, 200u);
    Http standard = diarized(fixture("dialogue.wav"));
    ASSERT_EQ(standard.status, 200u) << standard.body;
    EXPECT_EQ(labels_of(standard.json()), (std::vector<std::string>{"SPEAKER_00", "SPEAKER_01", "SPEAKER_00"}));
    EXPECT_EQ(words_of(standard.json()), words_of(enhanced.json()));
}

// The trained DiariZen checkpoint of the published geometry, imported from its folder beside
// pyannote, gives the dialogue pyannote's speakers and texts; alone it still does, so the labels
// are its own.
TEST_F(DiarizationEndToEnd, TheEnhancedSegmenterGivesTheDialoguePyannotesTurns) {
    const fs::path checkpoint = made_folder(dialogue_diarizen());
    ASSERT_FALSE(checkpoint.empty());
    ASSERT_FALSE(install("wespeaker/tiny_embedder.safetensors").empty());
    const std::string pyannote = install("pyannote/tiny_segmenter.safetensors");
    ASSERT_FALSE(pyannote.empty());
    // Taken before the import, while pyannote is the only segmenter, so this reply is the
    // reference for both later runs.
    Http standard = diarized(fixture("dialogue.wav"));
    ASSERT_EQ(standard.status, 200u) << standard.body;
    const std::vector<std::string> speakers{"SPEAKER_00", "SPEAKER_01", "SPEAKER_00"};
    ASSERT_EQ(labels_of(standard.json()), speakers) << standard.body;
    Http imported = post_json(port(), "/v1/models/local/import", "{\"path\":\"" + checkpoint.string() + "\"}");
    ASSERT_EQ(imported.status, 200u) << imported.body;
    Http enhanced = diarized(fixture("dialogue.wav"));
    ASSERT_EQ(enhanced.status, 200u) << enhanced.body;
    EXPECT_EQ(labels_of(enhanced.json()), speakers) << enhanced.body;
    EXPECT_EQ(words_of(enhanced.json()), words_of(standard.json()));
    const json::Value body = enhanced.json();
    const auto& segments = array_at(body, "segments");
    ASSERT_EQ(segments.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(text_at(segments[i], "text"), text_at(turns()[i], "text")) << i;
    ASSERT_EQ(curl(port(), {"-X", "DELETE"}, "/v1/models/" + pyannote).status, 200u);
    Http alone = diarized(fixture("dialogue.wav"));
    ASSERT_EQ(alone.status, 200u) << alone.body;
    EXPECT_EQ(labels_of(alone.json()), speakers) << alone.body;
    EXPECT_EQ(words_of(alone.json()), words_of(standard.json()));
}

TEST_P(DiarizedWith, AnEnrolledSpeakerIsNamedAndTheAssignmentApplies) {
    install_both();
    const std::string ann = enrol("Ann", fixture("enrol_a.wav"));
    ASSERT_FALSE(ann.empty());
    Http reply = diarized(fixture("dialogue.wav"));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const json::Value body = reply.json();
    const auto& segments = array_at(body, "segments");
    ASSERT_EQ(labels_of(body), (std::vector<std::string>{"SPEAKER_00", "SPEAKER_01", "SPEAKER_00"})) << reply.body;
    // The first and third turns are Ann's voice, so both must carry her id and her name as it was
    // at the time; the second turn stays anonymous.
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ(text_at(segments[i], "speaker_person_id"), ann) << i;
        EXPECT_EQ(text_at(segments[i], "speaker_snapshot_label"), "Ann") << i;
    }
    EXPECT_EQ(segments[1].find("speaker_person_id"), nullptr);
    const auto& unnamed = array_at(body, "unnamed_speakers");
    ASSERT_EQ(unnamed.size(), 1u) << reply.body;
    EXPECT_EQ(text_at(unnamed[0], "label"), "SPEAKER_01");
    EXPECT_EQ(text_at(unnamed[0], "reason"), "no-match-in-library");
    // Same reason as with nobody enrolled, but this flag tells the cases apart: here the library
    // holds Ann and the second voice did not match her.
    EXPECT_FALSE(*unnamed[0].find("library_empty")->as_bool());

    // The user matches the second speaker to Ann as well, on the stored result.
    const std::string id = reply.header("X-Vestral-History-Id").value_or("");
    // If-Match carries the ETag of the transcription's reply, so the change is meant for exactly
    // the result that was received. A missing header becomes an empty string and shows up as a
    // failed status check.
    Http assigned = curl(port(), {"-X", "PUT", "-H", "Content-Type: application/json", "-H", "If-Match: " + reply.header("ETag").value_or(""), "-d",
                                  R"({"assignments":[{"speaker_label":"SPEAKER_01","person_id":")" + ann + "\"}]}"},
                         "/v1/history/" + id + "/speaker-assignments");
    ASSERT_EQ(assigned.status, 200u) << assigned.body;
    const json::Value detail = assigned.json();
    // One assignment covers every segment with its label, and two labels may point to the same
    // person: the second turn now joins the first and third under Ann's id.
    for (const json::Value& s : array_at(detail, "segments")) EXPECT_EQ(text_at(s, "speaker_person_id"), ann);
}

// The library is this computer's: on a server, the operator's diarized transcript names the enrolled
// speaker, and a paired device's has the same speakers with no name, nor a word of the library.
TEST_F(DiarizationEndToEnd, APairedDeviceHearsTheSpeakersButNoNamesFromTheLibrary) {
    install_both(kTinyWespeaker);
    const std::string ann = enrol("Ann", fixture("enrol_a.wav"));
    ASSERT_FALSE(ann.empty());
    // The server starts on the same home folder after the packs are installed and Ann is enrolled,
    // so it finds both there.
    const PairedServer server({"--model-pack", pack()}, home());
    ASSERT_FALSE(server.base().empty());
    const std::string device = server.pair_device("phone");
    ASSERT_FALSE(device.empty());
    for (const bool paired : {false, true}) {
        SCOPED_TRACE(paired ? "paired device" : "operator");
        // Built anew in each pass, so the authorization header of the operator is not still in the
        // form when the device's turn comes.
        std::vector<std::string> form = diarized_form(fixture("dialogue.wav"));
        form.insert(form.begin(), {"-H", paired ? device : PairedServer::admin_bearer()});
        const Http reply = server.https(form, "/v1/audio/transcriptions");
        ASSERT_EQ(reply.status, 200u) << reply.body;
        const json::Value body = reply.json();
        EXPECT_EQ(labels_of(body), (std::vector<std::string>{"SPEAKER_00", "SPEAKER_01", "SPEAKER_00"})) << reply.body;
        for (const json::Value& s : array_at(body, "segments")) {
            // For the operator this is true for the first and third segments and false for the
            // second; for the device it is false for all three, and both name fields must then
            // read as empty.
            const bool named = !paired && text_at(s, "speaker_label") == "SPEAKER_00";
            EXPECT_EQ(text_at(s, "speaker_person_id"), named ? ann : "") << reply.body;
            EXPECT_EQ(text_at(s, "speaker_snapshot_label"), named ? "Ann" : "") << reply.body;
        }
        // The device gets an empty list although both of its speakers are unnamed: a reason such
        // as "no-match-in-library" would already say something about the library.
        const UnnamedSpeakers unnamed = paired ? UnnamedSpeakers{} : UnnamedSpeakers{{"SPEAKER_01", "no-match-in-library"}};
        EXPECT_EQ(unnamed_of(body), unnamed) << reply.body;
    }
}

// A Voice ID library that cannot be read names nobody, and the transcript is kept.
TEST_F(DiarizationEndToEnd, AnUnreadableLibraryLeavesTheSpeakersUnnamed) {
    install_both(kTinyWespeaker);
    fs::create_directories(home() / "voice-id");
    // The file is 4096 bytes of one letter, put where the library is kept before any diarized
    // request of this test, so the run meets it when it looks for a match.
    vestral::testing::write_bytes(home() / "voice-id" / "voice-id.db", std::string(4096, 'v'));
    Http reply = diarized(fixture("dialogue.wav"));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const json::Value body = reply.json();
    EXPECT_EQ(labels_of(body), (std::vector<std::string>{"SPEAKER_00", "SPEAKER_01", "SPEAKER_00"})) << reply.body;
    const auto& unnamed = array_at(body, "unnamed_speakers");
    ASSERT_EQ(unnamed.size(), 2u) << reply.body;
    for (const json::Value& u : unnamed) EXPECT_EQ(text_at(u, "reason"), "no-match-in-library");
    EXPECT_TRUE(reply.header("X-Vestral-History-Id"));
}

TEST_P(DiarizedWith, AShortTurnIsNotEnoughSpeechToName) {
    install_both();
    Http reply = diarized(fixture("interjection.wav"));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const json::Value body = reply.json();
    const auto& unnamed = array_at(body, "unnamed_speakers");
    ASSERT_EQ(unnamed.size(), 2u) << reply.body;
    EXPECT_EQ(text_at(unnamed[1], "label"), "SPEAKER_01");
    EXPECT_EQ(text_at(unnamed[1], "reason"), "not-enough-speech");
    // The interjection may measure 0.45 to 0.75 s, far below the 2 s of continuous speech a match
    // needs. The other speaker talks long enough to be looked up and so gets the different reason
    // below.
    EXPECT_NEAR(number(unnamed[1], "seconds"), 0.6, 0.15);
    EXPECT_EQ(number(unnamed[1], "required_continuous_seconds"), 2.0);
    EXPECT_EQ(text_at(unnamed[0], "reason"), "no-match-in-library");
}

TEST_P(DiarizedWith, ShortSilentAndOverlappingAudioLoseNothing) {
    install_both();
    // 0.2 s of the first turn.
    const std::vector<float> dialogue = vestral::testing::pcm16_wav_samples(fixture("dialogue.wav"));
    std::string pcm;
    // At 16 kHz, 3200 samples are 0.2 s, and starting at sample 8000 skips the first half second
    // of the file.
    for (std::size_t i = 8000; i < 8000 + 3200; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(dialogue[i] * 32768.0f));
        // WAV stores 16-bit samples low byte first: a sample of 0.5 becomes 16384, or 0x4000, and
        // is written as 00 then 40.
        pcm += static_cast<char>(v & 0xff);
        pcm += static_cast<char>((v >> 8) & 0xff);
    }
    write_wav_pcm16(scratch() / "short.wav", pcm);
    for (const std::string& file : {(scratch() / "short.wav").string(), fixture("silence.wav")}) {
        SCOPED_TRACE(file);
        Http reply = diarized(file);
        ASSERT_EQ(reply.status, 200u) << reply.body;
        const json::Value body = reply.json();
        // Holds both for a reply without segments and for one whose segments have no speaker;
        // either is right for audio in which no turn was found.
        for (const std::string& label : labels_of(body)) EXPECT_EQ(label, "");
        EXPECT_TRUE(array_at(body, "unnamed_speakers").empty()) << reply.body;
    }
    // The same file and word timestamps without diarization give the reference: splitting
    // overlapped speech among speakers may move segment borders but must not drop, repeat or
    // reorder a word.
    Http plain = transcribe(fixture("overlap.wav"), "verbose_json", {"-F", "timestamp_granularities[]=word"});
    ASSERT_EQ(plain.status, 200u) << plain.body;
    Http overlapped = diarized(fixture("overlap.wav"));
    ASSERT_EQ(overlapped.status, 200u) << overlapped.body;
    EXPECT_FALSE(words_of(plain.json()).empty());
    EXPECT_EQ(words_of(overlapped.json()), words_of(plain.json()));
    EXPECT_EQ(text_at(overlapped.json(), "text"), text_at(plain.json(), "text"));
    for (const std::string& label : labels_of(overlapped.json())) EXPECT_FALSE(label.empty());
}

// A float file with NaN, infinities and the float range's ends among its speech transcribes and
// diarizes as its twin that holds 0 in their places.
TEST_F(DiarizationEndToEnd, DamagedSamplesInAFloatFileAreSilence) {
    install_both(kTinyWespeaker);
    const FloatTwins twins = float_twins(vestral::testing::read_bytes(fixture("dialogue.wav")), 7919);
    std::string replies[2];
    for (int i = 0; i < 2; ++i) {
        const fs::path file = scratch() / (i == 0 ? "damaged.wav" : "silenced.wav");
        vestral::testing::write_bytes(file, i == 0 ? twins.damaged : twins.silenced);
        Http reply = diarized(file.string());
        ASSERT_EQ(reply.status, 200u) << reply.body;
        EXPECT_EQ(labels_of(reply.json()), (std::vector<std::string>{"SPEAKER_00", "SPEAKER_01", "SPEAKER_00"})) << reply.body;
        replies[i] = reply.body;
    }
    // The whole bodies are compared, not only the words, so times and speakers must agree too.
    // This works only while the body holds nothing that differs between requests, such as the
    // file's name. The labels are checked in the loop so that two equally wrong replies cannot
    // pass.
    EXPECT_EQ(replies[0], replies[1]);
}

TEST_F(DiarizationEndToEnd, ASegmenterPackWithAWrongClassifierIsNamedWithItsShapes) {
    // With an embedder in place the request gets past the refusal for missing packs and reaches
    // the segmenter.
    install("wespeaker/tiny_embedder.safetensors");
    namespace ps = models::pyannote_segmentation;
    auto weights = speaker_packs::read_raw_safetensors_weights([] {
        // The reader is given only a view of these bytes; being static, they stay alive after the
        // lambda has returned.
        static const std::string bytes = vestral::testing::read_bytes(kTests / "pyannote/tiny_segmenter.safetensors");
        return std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }());
    ASSERT_TRUE(weights);
    for (const char* name : {"classifier.weight", "classifier.bias"}) {
        auto& t = weights->at(name);
        // Keeps the first 5 of 7 rows, so values and shape still agree and the pack can be
        // written: the weight of shape [7, 32] goes from 224 values to 224 / 7 * 5 = 160, the bias
        // from 7 to 5. The division needs the old shape[0], so the shape is changed afterwards.
        t.values.resize(t.values.size() / t.shape[0] * 5);
        t.shape[0] = 5;
    }
    std::erase_if(*weights, [](const auto& e) { return ps::is_filterbank_buffer(e.first); });
    ggml_runtime::PackMetadataMap m;
    ggml_runtime::put_pack_metadata_u32(m, ps::kWindowSamplesKey, ps::kWindowSamples);
    // Three speakers with at most two at once make 1 + 3 + 3 = 7 classes: silence, each speaker
    // alone, each pair. That is the 7 in the expected shape, which the cut classifier with its 5
    // rows contradicts.
    ggml_runtime::put_pack_metadata_u32(m, ps::kSpeakersKey, 3);
    ggml_runtime::put_pack_metadata_u32(m, ps::kSpeakersPerFrameKey, 2);
    auto written = speaker_packs::write_speaker_pack(vestral::testing::local_import_request("bad-segmenter", scratch(), scratch() / "bad-segmenter.vstr"),
                                                     {ps::kFamily, ps::kArchitecture}, *weights, m);
    ASSERT_TRUE(written) << written.error().message;
    // The import succeeds: the wrong shape comes to light only when a request runs the segmenter,
    // and is then answered with 503 and not with the 400 of missing packs.
    ASSERT_EQ(post_json(port(), "/v1/models/local/import", "{\"path\":\"" + written->string() + "\"}").status, 200u);
    Http reply = diarized(fixture("dialogue.wav"));
    EXPECT_EQ(reply.status, 503u);
    EXPECT_EQ(text_at(*reply.json().find("error"), "message"), "tensor 'classifier.weight' has shape [5, 32], expected [7, 32]");
}

TEST_P(DiarizedWith, ACancelWhileDiarizingRecordsNothing) {
    install_both();
    // The dialogue twice over: more windows than one batch runs, so the pause holds the run
    // before all are done.
    const std::vector<float> once = vestral::testing::pcm16_wav_samples(fixture("dialogue.wav"));
    std::string pcm;
    for (int twice = 0; twice < 2; ++twice) {
        for (float v : once) {
            const auto sample = static_cast<std::int16_t>(std::lround(v * 32768.0f));
            pcm += static_cast<char>(sample & 0xff);
            pcm += static_cast<char>((sample >> 8) & 0xff);
        }
    }
    write_wav_pcm16(scratch() / "twice.wav", pcm);
    Http reply;
    std::thread run = paused_in_diarize((scratch() / "twice.wav").string(), "d2", reply);
    // Long enough for a run that does not hold to finish its windows.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const json::Value still = curl(port(), {}, "/v1/audio/transcriptions/d2/progress").json();
    EXPECT_EQ(text_at(still, "stage"), "diarize");
    // The same count as when the run reported its hold, after a wait in which a running job would
    // have moved on.
    EXPECT_EQ(number(still, "completed_units"), number(last_progress_, "completed_units"));
    // Windows are still left, so the cancel below reaches a run in the middle of the stage and not
    // one that has finished.
    EXPECT_LT(number(still, "completed_units"), number(still, "total_units"));
    EXPECT_EQ(curl(port(), {"-X", "POST"}, "/v1/audio/transcriptions/d2/cancel").status, 200u);
    // The run is never resumed: the cancel alone must end a held run, or this join would not
    // return.
    run.join();
    EXPECT_EQ(reply.status, 409u) << reply.body;
    EXPECT_EQ(text_at(*reply.json().find("error"), "message"), "the transcription was canceled");
    // The canceled run is the only transcription this test has started, so a single entry here
    // would be its trace.
    const json::Value history = curl(port(), {}, "/v1/history").json();
    EXPECT_TRUE(array_at(history, "data").empty());
}

}  // namespace
}  // namespace vestral::kernel
