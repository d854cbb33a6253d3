// The whole diarization on the trained tiny pyannote segmenter and WeSpeaker embedder: the speaker
// fixtures' dialogue, interjection and overlap come back in their turns, each speaker alone as long
// as it speaks alone; and the dialogue on the trained DiariZen segmenter of the published geometry.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "diarization/diarize.h"
#include "execution_scope.h"
#include "json/reader.h"
#include "models/diarizen_segmentation/import/checkpoint_import.h"
#include "models/diarizen_segmentation/import/tensor_table.h"
#include "models/pyannote_segmentation/import/checkpoint_import.h"
#include "models/wespeaker_resnet/import/checkpoint_import.h"
#include "reference_fixture.h"
#include "registry/auxiliary_inventory.h"
#include "samples_run.h"
#include "script_folder.h"

namespace vestral::diarization::test {
namespace {

namespace fs = std::filesystem;

// In seconds, for turn starts, turn ends and the longest stretch alone. It leaves room for a
// boundary to fall a few frames off: five of DiariZen's 20 ms frames make 0.1 s.
constexpr double kTurnTolerance = 0.1;

// Either pointer is null when its network did not open, so a test asserts the ones it needs before
// anything dereferences them.
struct Networks {
    std::shared_ptr<registry::SpeakerSegmenter> segmenter;
    std::shared_ptr<registry::SpeakerEmbedder> embedder;
};

// The committed tiny networks, imported once per test program.
const Networks& networks() {
    // Declared before the networks so that it is destroyed after them: the packs they were opened
    // from lie in this folder.
    static testing::TempDir dir;
    static const Networks made = [] {
        // Generic because the two converters are different functions. The file's stem names both
        // the source folder and the pack, so "pyannote/tiny_segmenter.safetensors" becomes
        // tiny_segmenter/model.safetensors and tiny_segmenter.vstr; two weights with the same stem
        // would collide in the shared folder.
        auto import = [](const std::string& weights, auto convert) {
            const fs::path folder = dir / fs::path(weights).stem().string();
            fs::create_directories(folder);
            fs::copy_file(fs::path(VESTRAL_TEST_SOURCE_DIR) / ".." / weights, folder / "model.safetensors");
            const fs::path pack = dir / (fs::path(weights).stem().string() + ".vstr");
            auto written = convert(testing::local_import_request(fs::path(weights).stem().string(), folder, pack));
            EXPECT_TRUE(written) << written.error().message;
            return ggml_runtime::open_runtime_source(pack).value();
        };
        auto segmenter = registry::open_speaker_segmenter(
            "pyannote-segmentation", import("pyannote/tiny_segmenter.safetensors", models::pyannote_segmentation::convert_local_pyannote_source_to_pack));
        auto embedder = registry::open_speaker_embedder(
            "wespeaker-resnet", import("wespeaker/tiny_embedder.safetensors", models::wespeaker_resnet::convert_local_wespeaker_source_to_pack));
        EXPECT_TRUE(segmenter && embedder);
        // A network that failed to open is kept as null rather than dereferenced, and the static
        // holds that result for the rest of the program.
        return Networks{segmenter ? *segmenter : nullptr, embedder ? *embedder : nullptr};
    }();
    return made;
}

// The seeded DiariZen checkpoint whose trained head segments the dialogue, written by its script
// and imported once per test program.
std::shared_ptr<registry::SpeakerSegmenter> diarizen_segmenter() {
    namespace dz = models::diarizen_segmentation;
    static testing::TempDir dir;
    // The lambda names its return type because its returns mix nullptr and a shared_ptr. A null
    // result is kept too: a failed import is not tried again, and each caller gets null.
    static const std::shared_ptr<registry::SpeakerSegmenter> made = []() -> std::shared_ptr<registry::SpeakerSegmenter> {
        const fs::path here = fs::path(VESTRAL_TEST_SOURCE_DIR) / "../diarizen";
        const testing::ScriptFolder folder = testing::checked_script_folder(
            "vestral-diarizen-dialogue", here, "dialogue_segmenter.py",
            {here / "dialogue_head.safetensors", here / "diarizen_torch.py", here / "make_reference.py"}, {"torch", "torchaudio"});
        // No folder means no checkpoint to import; the null reaches the test, whose assertion
        // fails there.
        if (folder.path.empty()) return nullptr;
        auto written = dz::convert_local_diarizen_source_to_pack(testing::local_import_request("diarizen-dialogue", folder.path, dir / "diarizen.vstr"));
        EXPECT_TRUE(written) << (written ? "" : written.error().message);
        if (!written) return nullptr;
        auto segmenter = registry::open_speaker_segmenter(std::string(dz::kArchitecture), ggml_runtime::open_runtime_source(dir / "diarizen.vstr").value());
        EXPECT_TRUE(segmenter) << (segmenter ? "" : segmenter.error().text);
        return segmenter ? *segmenter : nullptr;
    }();
    return made;
}

struct Turn {
    std::string speaker;
    double start, end;
};

// Reads the array under the name with "_turns" added, so "dialogue" reads "dialogue_turns". The
// entry must exist and each turn must hold a speaker, a start and an end, as the lookups are
// dereferenced directly. The turns keep the file's order, which expect_turns relies on to pair
// them by index.
std::vector<Turn> fixture_turns(const std::string& name) {
    auto meta = json::parse(testing::read_bytes(made_folder().path / "speaker/fixtures.json"));
    EXPECT_TRUE(meta);
    std::vector<Turn> out;
    for (const json::Value& t : *meta->find(name + "_turns")->as_array()) {
        out.push_back({std::string(*t.find("speaker")->as_string()), t.find("start")->as_number()->to_f64(), t.find("end")->as_number()->to_f64()});
    }
    return out;
}

// The default argument is evaluated at each call that omits it and dereferences the shared
// segmenter, so such a caller must have asserted that it is not null. The embedder is the shared
// one in either case.
Diarization diarized(const std::string& name, registry::SpeakerSegmenter& segmenter = *networks().segmenter) {
    const std::vector<float> x = testing::pcm16_wav_samples(made_folder().path / "speaker" / (name + ".wav"));
    auto found = diarize(segmenter, *networks().embedder, run_over(x, calibration_of("wespeaker-resnet")));
    EXPECT_TRUE(found) << (found ? "" : found.error().text);
    // A failed run gives an empty result, which expect_turns then reports as a wrong number of
    // turns.
    return found ? std::move(*found) : Diarization{};
}

// Each fixture turn matched by one diarized turn of its speaker's label, within the tolerance.
void expect_turns(const Diarization& d, const std::vector<Turn>& want) {
    // Must stop here on a mismatch, since the loop indexes the found turns by the fixture's count.
    // It leaves this function only; the calling test goes on.
    ASSERT_EQ(d.turns.size(), want.size());
    std::map<std::string, std::uint32_t> speaker_of;
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        const SpeakerTurn& got = d.turns[i];
        // emplace keeps the number first paired with a name. For fixture speakers A, B, A found as
        // 0, 1, 0, the third turn looks up A's 0 and agrees; found as 0, 1, 2 it fails.
        const auto [it, fresh] = speaker_of.emplace(want[i].speaker, got.speaker);
        EXPECT_EQ(it->second, got.speaker);
        EXPECT_NEAR(got.start, want[i].start, kTurnTolerance);
        EXPECT_NEAR(got.end, want[i].end, kTurnTolerance);
    }
    // The loop alone would accept two names sharing one number: A and B both found as 0 agree with
    // their own entries, but make two entries against one speaker found.
    EXPECT_EQ(d.speakers.size(), speaker_of.size());
}

TEST_F(DiarizationReference, TheFixturesComeBackInTheirTurns) {
    ASSERT_TRUE(networks().segmenter && networks().embedder);
    for (const char* name : {"dialogue", "interjection", "overlap"}) {
        SCOPED_TRACE(name);
        const Diarization d = diarized(name);
        expect_turns(d, fixture_turns(name));
        EXPECT_EQ(d.labels().front(), "SPEAKER_00");
    }
    const Diarization interjection = diarized("interjection");
    ASSERT_EQ(interjection.speakers.size(), 2u);
    const auto turns = fixture_turns("interjection");
    // Speaker 1 is expected to be the one who interjects, with the fixture's second turn as its
    // longest stretch alone.
    EXPECT_NEAR(interjection.speakers[1].longest_alone_seconds, turns[1].end - turns[1].start, kTurnTolerance);
}

// DiariZen's frames are 20 ms apart, each speaking from 2.5 ms past its step: every turn boundary
// inside the file lies on that grid (pyannote's 16.875 ms frames do not).
TEST_F(DiarizationReference, TheEnhancedSegmenterFindsTheDialoguesTurnsOnItsFrameGrid) {
    // The shared segmenter is not asserted because this test passes its own.
    ASSERT_TRUE(networks().embedder);
    const auto segmenter = diarizen_segmenter();
    ASSERT_TRUE(segmenter);
    const Diarization d = diarized("dialogue", *segmenter);
    expect_turns(d, fixture_turns("dialogue"));
    EXPECT_EQ(d.labels().front(), "SPEAKER_00");
    for (const SpeakerTurn& t : d.turns) {
        for (const double at : {t.start, t.end}) {
            // At 16 kHz, 2.5 ms is 40 samples and 20 ms is 320, so a boundary on the grid gives a
            // whole number: 1.0025 s is sample 16040, and (16040 - 40) / 320 = 50. One at 1.01 s
            // would give 50.375 and fail. The tolerance is in frames and covers rounding alone.
            const double frames = (at * 16000 - 40) / 320;
            EXPECT_NEAR(frames, std::round(frames), 1e-6) << at;
        }
    }
}

}  // namespace
}  // namespace vestral::diarization::test
