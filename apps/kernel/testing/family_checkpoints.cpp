#include "family_checkpoints.h"

#include <algorithm>
#include <array>

#include "test_support.h"

#define VESTRAL_MIMO_SCRIPT_DIR VESTRAL_SOURCE_DIR "/libs/vestral-core/tests/mimo_asr"
#include "../../../libs/vestral-core/tests/mimo_asr/pack_fixture.h"

namespace vestral::kernel::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = VESTRAL_SOURCE_DIR;
const fs::path kTests = kSource / "libs/vestral-core/tests";

// A folder a script below the engine's tests writes, as the end-to-end tests name it: the shared
// folder's prefix, the script and the inputs its content is keyed on (below the source folder).
struct Script {
    const char* prefix;
    std::string command;
    std::vector<const char*> inputs;
};

Script script(const char* prefix, const char* path, std::vector<const char*> inputs) {
    return {prefix, "OMP_NUM_THREADS=1 /usr/bin/python3 " + (kTests / path).string(), std::move(inputs)};
}

fs::path made(const Script& s) {
    std::vector<fs::path> inputs;
    for (const char* input : s.inputs) inputs.push_back(kSource / input);
    return vestral::testing::folder_made_once(s.prefix, s.command, inputs);
}

struct Recipe {
    const char* family;
    Script folder;            // empty prefix: `imported` lies in the tree
    const char* imported;     // below the folder
    const char* clip;         // below the folder
};

constexpr const char* kVnng = "scripts/vnng.py";
constexpr const char* kFiles = "scripts/checkpoint_files.py";

std::vector<Recipe> recipes() {
    return {
        {"whisper", {}, "", ""},
        {"cohere", {}, "libs/vestral-core/tests/cohere/overfit", "libs/vestral-core/tests/cohere/overfit/hello_world.wav"},
        {"qwen",
         script("vestral-qwen3-asr-checkpoint", "qwen3_asr/make_checkpoint.py",
                {"libs/vestral-core/tests/qwen3_asr/make_checkpoint.py", "libs/vestral-core/tests/qwen3_asr/make_audio_encoder.py",
                 "libs/vestral-core/tests/qwen_decoder/make_decoder.py", "scripts/nn_goldens.py", kVnng, kFiles, "scripts/whisper_log_mel.py"}),
         "", "chirp_1_0.wav"},
        {"moonshine", script("vestral-moonshine-checkpoint", "moonshine/make_checkpoint.py", {"libs/vestral-core/tests/moonshine/make_checkpoint.py", kVnng, kFiles}),
         "", "chirp_1_0.wav"},
        {"wav2vec2_ctc",
         script("vestral-wav2vec2-checkpoint", "wav2vec2/make_checkpoint.py",
                {"libs/vestral-core/tests/wav2vec2/make_checkpoint.py", "libs/vestral-core/tests/wav2vec2/overfit.safetensors", kVnng, kFiles}),
         "", "hello.wav"},
        {"sensevoice",
         {"vestral-sensevoice-checkpoints", "OMP_NUM_THREADS=1 /usr/bin/python3 " + (kTests / "sensevoice/make_checkpoint.py").string() + " --out",
          {"libs/vestral-core/tests/sensevoice/make_checkpoint.py", "libs/vestral-core/tests/sensevoice/make_encoder_goldens.py", "scripts/nn_goldens.py", kVnng}},
         "hello", "hello/clip.wav"},
        {"dolphin", script("vestral-dolphin-checkpoint", "dolphin/make_checkpoint.py", {"libs/vestral-core/tests/dolphin/make_checkpoint.py", kVnng, kFiles}),
         "multilingual", "clip.wav"},
        {"firered_aed",
         script("vestral-firered-aed-checkpoint", "firered_aed/make_aed.py",
                {"libs/vestral-core/tests/firered_aed/make_aed.py", "libs/vestral-core/tests/firered_aed/overfit.safetensors", kVnng, kFiles}),
         "overfit", "overfit/hello.wav"},
        {"firered_llm",
         script("vestral-firered-llm-checkpoint", "firered_llm/make_llm_checkpoint.py",
                {"libs/vestral-core/tests/firered_llm/make_llm_checkpoint.py", kVnng, kFiles, "libs/vestral-core/tests/firered_aed/make_aed.py"}),
         "", "hi.wav"},
        {"funasr_nano", script("vestral-funasr-nano-checkpoint", "funasr_nano/make_checkpoint.py", {"libs/vestral-core/tests/funasr_nano/make_checkpoint.py", kVnng, kFiles}),
         "chain", "hi.wav"},
        {"granite_speech",
         script("vestral-granite-speech-checkpoint", "granite_speech/make_checkpoint.py",
                {"libs/vestral-core/tests/granite_speech/make_checkpoint.py", "libs/vestral-core/tests/qwen_decoder/make_decoder.py", kVnng, kFiles}),
         "chain", "hi.wav"},
        {"mimo_asr", script("vestral-mimo-asr-pack", "mimo_asr/make_pack.py", {"libs/vestral-core/tests/mimo_asr/make_pack.py", kVnng, kFiles}), "",
         "speech.wav"},
        {"moss_td",
         script("vestral-moss-td-checkpoint", "moss_td/make_checkpoint.py",
                {"libs/vestral-core/tests/moss_td/make_checkpoint.py", kVnng, kFiles, "scripts/whisper_log_mel.py"}),
         "scripted", "hi.wav"},
        {"parakeet_ctc", {}, "libs/vestral-core/tests/parakeet/overfit_ctc", "libs/vestral-core/tests/parakeet/overfit_ctc/hello_world.wav"},
        {"parakeet_tdt", {}, "libs/vestral-core/tests/parakeet/random_tdt", "libs/vestral-core/tests/parakeet/random_tdt/clip.wav"},
        {"xasr_zipformer", script("vestral-zipformer-checkpoint", "zipformer/make_checkpoint.py", {"libs/vestral-core/tests/zipformer/make_checkpoint.py", kVnng, kFiles}),
         "", "clip.wav"},
    };
}

}  // namespace

std::vector<std::string> checkpoint_families() {
    std::vector<std::string> out;
    for (const Recipe& r : recipes()) out.emplace_back(r.family);
    return out;
}

FamilyCheckpoint family_checkpoint(std::string_view family, const fs::path& scratch) {
    const std::vector<Recipe> all = recipes();
    const auto it = std::ranges::find_if(all, [&](const Recipe& r) { return family == r.family; });
    if (it == all.end()) return {std::string(family), {}, {}};
    FamilyCheckpoint out{it->family, {}, {}};
    if (out.family == "whisper") {
        // The trained fixture shared by the application's tests.
        if (auto found = vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_SOURCE_DIR)) out = {out.family, *found, *found / "samples/s3_sentence.wav"};
        return out;
    }
    if (it->folder.prefix == nullptr) return {out.family, kSource / it->imported, kSource / it->clip};
    const fs::path folder = made(it->folder);
    if (folder.empty()) return out;
    out.clip = folder / it->clip;
    if (out.family == "mimo_asr") {
        // MiMo-ASR packs come from the catalog: its chain pack is written as one.
        namespace m = models::mimo_asr::test;
        out.imported = m::write_pack(scratch / "tiny-mimo-asr.gguf", m::tiny_metadata(), m::chain_tensors());
    } else {
        out.imported = folder / it->imported;
    }
    return out;
}

}  // namespace vestral::kernel::testing
