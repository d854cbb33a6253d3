/*
 * Turns a family's name into a checkpoint to import and a clip to play to it. One table of recipes
 * feeds the lookups, and family_checkpoint takes one of three ways from it: a shared fixture for
 * whisper, a folder kept in the source tree, or a folder that a Python script writes. Scripted
 * folders go through made_folder, which hands the command and its inputs to folder_made_once. A
 * checkpoint that could not be made comes back with empty paths, so callers test for that before
 * they import.
 */
#include "family_checkpoints.h"

#include <algorithm>

#include "test_support.h"

// Defined ahead of the include so that the fixture header sees it. The two literals are joined by
// the compiler, which works only while VESTRAL_SOURCE_DIR is itself a string literal.
#define VESTRAL_MIMO_SCRIPT_DIR VESTRAL_SOURCE_DIR "/libs/vestral-core/tests/mimo_asr"
#include "../../../libs/vestral-core/tests/mimo_asr/pack_fixture.h"

namespace vestral::kernel::testing {
namespace {

namespace fs = std::filesystem;

// Recipes name their files relative to this root, except for what a script writes and the script's
// own path, which starts at the engine's tests.
const fs::path kSource = VESTRAL_SOURCE_DIR;

// Helper scripts that several recipes list among their inputs.
constexpr const char* kVnng = "scripts/vnng.py";
constexpr const char* kFiles = "scripts/checkpoint_files.py";
constexpr const char* kGreedy = "scripts/greedy_steps.py";
constexpr const char* kTraining = "scripts/overfit_training.py";

// One family's row. With a script, an empty `imported` means the made folder itself: joining a
// path with "" adds no more than a trailing separator.
struct Recipe {
    const char* family;
    std::optional<FamilyScript> script;  // none: `imported` and `clip` lie below the source folder
    const char* imported;                // below the script's folder
    const char* clip;
};

// The table behind the lookups below, built anew on each call. A row's inputs must name the files
// its script depends on, since the shared folder is keyed on their content: a helper left out of
// the list could change and the old folder would still be used. Whisper's paths are empty because
// family_checkpoint finds its files another way, but the row is still needed, both to list the
// family and to keep it from being taken for an unknown one.
std::vector<Recipe> recipes() {
    return {
        {"whisper", std::nullopt, "", ""},
        {"cohere", std::nullopt, "libs/vestral-core/tests/cohere/overfit", "libs/vestral-core/tests/cohere/overfit/hello_world.wav"},
        {"qwen",
         FamilyScript{"vestral-qwen3-asr-checkpoint", "qwen3_asr/make_checkpoint.py",
                      {"libs/vestral-core/tests/qwen3_asr/make_checkpoint.py", "libs/vestral-core/tests/qwen3_asr/make_audio_encoder.py",
                       "libs/vestral-core/tests/qwen3_asr/overfit.safetensors", "libs/vestral-core/tests/qwen_decoder/make_decoder.py", "scripts/nn_goldens.py",
                       kVnng, kFiles, "scripts/whisper_log_mel.py", kGreedy, kTraining}},
         "", "chirp_1_0.wav"},
        {"moonshine",
         FamilyScript{"vestral-moonshine-checkpoint", "moonshine/make_checkpoint.py",
                      {"libs/vestral-core/tests/moonshine/make_checkpoint.py", kVnng, kFiles, "libs/vestral-core/tests/moonshine/overfit.safetensors", kGreedy,
                       kTraining}},
         "", "chirp_1_0.wav"},
        {"wav2vec2_ctc",
         FamilyScript{"vestral-wav2vec2-checkpoint", "wav2vec2/make_checkpoint.py",
                      {"libs/vestral-core/tests/wav2vec2/make_checkpoint.py", "libs/vestral-core/tests/wav2vec2/overfit.safetensors", kVnng, kFiles}},
         "", "hello.wav"},
        {"sensevoice",
         // The engine's tests' folder (with the large variant too), so both share one.
         FamilyScript{"vestral-sensevoice-checkpoints", "sensevoice/make_checkpoint.py",
                      {"libs/vestral-core/tests/sensevoice/make_checkpoint.py", "libs/vestral-core/tests/sensevoice/make_encoder_goldens.py",
                       "libs/vestral-core/tests/sensevoice/spm_writer.py", "scripts/nn_goldens.py", kVnng, kFiles},
                      " --large --out"},
         "hello", "hello/clip.wav"},
        {"dolphin", FamilyScript{"vestral-dolphin-checkpoint", "dolphin/make_checkpoint.py", {"libs/vestral-core/tests/dolphin/make_checkpoint.py", kVnng, kFiles}},
         "multilingual", "clip.wav"},
        {"firered_aed",
         FamilyScript{"vestral-firered-aed-checkpoint", "firered_aed/make_aed.py",
                      {"libs/vestral-core/tests/firered_aed/make_aed.py", kVnng, kFiles, "libs/vestral-core/tests/firered_aed/overfit.safetensors", kGreedy,
                       kTraining}},
         "overfit", "overfit/hello.wav"},
        {"firered_llm",
         FamilyScript{"vestral-firered-llm-checkpoint", "firered_llm/make_llm_checkpoint.py",
                      {"libs/vestral-core/tests/firered_llm/make_llm_checkpoint.py", kVnng, kFiles, "libs/vestral-core/tests/firered_aed/make_aed.py",
                       "libs/vestral-core/tests/firered_llm/make_llm.py", kGreedy, kTraining, "libs/vestral-core/tests/firered_aed/overfit.safetensors",
                       "libs/vestral-core/tests/firered_llm/overfit.safetensors"}},
         "chain", "hi.wav"},
        {"funasr_nano",
         FamilyScript{"vestral-funasr-nano-checkpoint", "funasr_nano/make_checkpoint.py",
                      {"libs/vestral-core/tests/funasr_nano/make_checkpoint.py", kVnng, kFiles, "libs/vestral-core/tests/funasr_nano/overfit.safetensors", kGreedy,
                       kTraining}},
         "chain", "hi.wav"},
        {"granite_speech",
         FamilyScript{"vestral-granite-speech-checkpoint", "granite_speech/make_checkpoint.py",
                      {"libs/vestral-core/tests/granite_speech/make_checkpoint.py", kVnng, kFiles, "libs/vestral-core/tests/qwen_decoder/make_decoder.py",
                       "libs/vestral-core/tests/granite_speech/overfit.safetensors", kGreedy, kTraining}},
         "chain", "hi.wav"},
        {"mimo_asr",
         FamilyScript{"vestral-mimo-asr-pack", "mimo_asr/make_pack.py",
                      {"libs/vestral-core/tests/mimo_asr/make_pack.py", kVnng, kFiles, "libs/vestral-core/tests/mimo_asr/overfit.safetensors", kGreedy, kTraining}},
         "", "speech.wav"},
        {"moss_td",
         FamilyScript{"vestral-moss-td-checkpoint", "moss_td/make_checkpoint.py",
                      {"libs/vestral-core/tests/moss_td/make_checkpoint.py", kVnng, kFiles, "scripts/whisper_log_mel.py", kGreedy, kTraining,
                       "libs/vestral-core/tests/moss_td/overfit.safetensors",
                       "libs/vestral-core/tests/moss_td/train_chunks.py", "libs/vestral-core/tests/moss_td/chunks.safetensors"}},
         "scripted", "hi.wav"},
        {"parakeet_ctc", std::nullopt, "libs/vestral-core/tests/parakeet/overfit_ctc", "libs/vestral-core/tests/parakeet/overfit_ctc/hello_world.wav"},
        {"parakeet_tdt", std::nullopt, "libs/vestral-core/tests/parakeet/random_tdt", "libs/vestral-core/tests/parakeet/random_tdt/clip.wav"},
        {"xasr_zipformer",
         FamilyScript{"vestral-zipformer-checkpoint", "zipformer/make_checkpoint.py", {"libs/vestral-core/tests/zipformer/make_checkpoint.py", kVnng, kFiles}}, "",
         "clip.wav"},
    };
}

// The names are matched exactly. The row is moved out because the vector it lies in ends with this
// call; its `const char*` members point to literals and stay valid.
std::optional<Recipe> recipe(std::string_view family) {
    std::vector<Recipe> all = recipes();
    const auto it = std::ranges::find_if(all, [&](const Recipe& r) { return family == r.family; });
    if (it == all.end()) return std::nullopt;
    return std::move(*it);
}

}  // namespace

std::vector<std::string> checkpoint_families() {
    std::vector<std::string> out;
    for (const Recipe& r : recipes()) out.emplace_back(r.family);
    return out;
}

// An unknown family gives none as well, so the answer alone does not tell it from one whose
// checkpoint lies in the tree.
std::optional<FamilyScript> family_script(std::string_view family) {
    auto found = recipe(family);
    return found ? found->script : std::nullopt;
}

// The arguments follow the script's path directly, so a non-empty string must bring its own
// leading space, as " --large --out" does: the command then reads "make_checkpoint.py --large
// --out", ready for the folder's name. One OpenMP thread keeps the script's sums from being split
// differently from one machine to the next.
fs::path made_folder(const FamilyScript& s) {
    const std::string command = "OMP_NUM_THREADS=1 /usr/bin/python3 " + (kSource / "libs/vestral-core/tests" / s.script).string() + s.arguments;
    std::vector<fs::path> inputs;
    for (const std::string& input : s.inputs) inputs.push_back(kSource / input);
    return vestral::testing::folder_made_once(s.prefix, command, inputs);
}

// The first call for a scripted family may run its script and take a while. Only mimo_asr uses
// `scratch`, which must outlive the import because the pack lies in it.
FamilyCheckpoint family_checkpoint(std::string_view family, const fs::path& scratch) {
    const std::optional<Recipe> r = recipe(family);
    // An unknown name keeps the family as asked for and leaves both paths empty.
    if (!r) return {std::string(family), {}, {}};
    FamilyCheckpoint out{r->family, {}, {}};
    if (out.family == "whisper") {
        // The trained fixture shared by the application's tests.
        if (auto found = vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_SOURCE_DIR)) out = {out.family, *found, *found / "samples/s3_sentence.wav"};
        return out;
    }
    // Paths in the tree are joined and returned without a look at the disk, so a missing file
    // shows up only when the caller opens it.
    if (!r->script) return {out.family, kSource / r->imported, kSource / r->clip};
    const fs::path folder = made_folder(*r->script);
    // Returned before the clip is set, so a failed script leaves both paths empty, not a clip
    // without a model.
    if (folder.empty()) return out;
    out.clip = folder / r->clip;
    if (out.family == "mimo_asr") {
        // MiMo-ASR packs come from the catalog: its chain pack is written as one.
        namespace m = models::mimo_asr::test;
        // The pack is written anew on each call, while its clip still comes from the shared folder
        // made above.
        out.imported = m::write_pack(scratch / "tiny-mimo-asr.vstr", m::tiny_metadata(), m::chain_tensors());
    } else {
        out.imported = folder / r->imported;
    }
    return out;
}

}  // namespace vestral::kernel::testing
