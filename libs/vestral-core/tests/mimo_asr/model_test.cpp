// The tiny model against make_pack.py's float64 reference, stage by stage: log-mel, audio-tokenizer
// rows, RVQ codes, input-local rows, the prompt, and the backbone's logits over the spliced prompt
// and three teacher-forced tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "checkpoint_pack.h"
#include "models/mimo_asr/decoder/backbone.h"
#include "models/mimo_asr/encoder/audio_tokenizer.h"
#include "models/mimo_asr/encoder/input_local.h"
#include "models/mimo_asr/frontend/mel_frontend.h"
#include "models/mimo_asr/tokenizer/tokenizer.h"
#include "pack_fixture.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::mimo_asr::test {
namespace {

using vestral::testing::relative_to_peak;

std::vector<float> speech() { return vestral::testing::float_wav_samples(made_folder().path / "speech.wav"); }

// Members are destroyed in reverse order, so the opened source goes before the folder that holds
// its file. source() dereferences the optional and is valid only once tiny() has filled it.
struct Loaded {
    testing::TempDir dir;
    std::optional<ggml_runtime::RuntimeSource> opened;
    const ggml_runtime::RuntimeSource& source() const { return *opened; }
    ggml_runtime::GgufMetadata metadata;
    MimoLlmConfig llm;
    MimoInputLocalConfig local;
    MimoAudioTokenizerConfig tok;
    MimoMelConfig mel;
};

// Writes, opens and parses the tiny pack on the first call and hands the same object to every
// later test, hence the const reference. The second static exists to run the lambda exactly once.
// Call it only from a fixture that skips when the made folder is not ready, since the weights are
// read from there.
const Loaded& tiny() {
    static Loaded l;
    static const bool made = [] {
        const auto path = write_pack(l.dir.path() / "tiny.gguf", tiny_metadata(), tiny_tensors());
        l.opened = *ggml_runtime::open_runtime_source(path);
        // The parse reads the bytes of the source opened just above, and the four configs below
        // are read from its result, so this order must stay.
        l.metadata = *ggml_runtime::parse_gguf_metadata_bounded(l.opened->path_text(), l.opened->bytes(), ggml_runtime::kRuntimePackParseLimits);
        l.llm = *read_mimo_llm_config(l.metadata);
        l.local = *read_mimo_input_local_config(l.metadata);
        l.tok = *read_mimo_audio_tokenizer_config(l.metadata);
        l.mel = *read_mimo_mel_config(l.metadata);
        return true;
    }();
    EXPECT_TRUE(made);
    return l;
}

// Turns the reference's frame-by-frame codes into the channel-after-channel layout of
// MimoRvqCodes. With 2 channels and 24 frames, channel 1 of frame 3 is read from index 3 * 2 + 1 =
// 7 and written to 1 * 24 + 3 = 27. Frames asked for beyond the reference stay 0.
std::vector<std::int32_t> reference_codes(std::uint64_t frames) {
    const auto& r = reference()["codes"];  // frame after frame, channels fastest
    // Record dimensions are fastest first, so the channel count is dims[0] and the frame count
    // dims[1].
    const std::uint64_t all = static_cast<std::uint64_t>(r.dims[1]), channels = static_cast<std::uint64_t>(r.dims[0]);
    std::vector<std::int32_t> out(channels * frames);
    for (std::uint64_t c = 0; c < channels; ++c) {
        for (std::uint64_t t = 0; t < frames && t < all; ++t) out[c * frames + t] = static_cast<std::int32_t>(r.values[t * channels + c]);
    }
    return out;
}

using MimoModel = MimoPack;

// Device-resident tables look the codes up inside the graph: the rows are those of the host's sums.
TEST_F(MimoModel, DeviceCodesGiveTheRowsOfTheHostSums) {
    const Loaded& l = tiny();
    auto reader = ggml_runtime::open_gguf_tensor_reader(l.source());
    ASSERT_TRUE(reader);
    auto tables = load_mimo_speech_embedding_tables(*reader, l.local, l.tok);
    ASSERT_TRUE(tables);
    // The reference has 25 frames, but the input-local runner takes whole groups of 4, so the last
    // one is left out and 24 frames make 6 groups.
    const MimoRvqCodes codes{reference_codes(24), 24, 2};
    auto sums = sum_mimo_speech_embeddings(*tables, codes);
    ASSERT_TRUE(sums);
    auto host = build_mimo_input_local_runtime(l.source(), l.local, false);
    auto device = build_mimo_input_local_runtime(l.source(), l.local, true);
    ASSERT_TRUE(host && device);
    // The host path is given one summed row per frame, while the device path below is given the
    // codes themselves and gathers the rows from its own tables.
    auto from_sums = run_mimo_input_local(**host, std::span<const float>(*sums), 24, l.llm.embedding_length);
    auto from_codes = run_mimo_input_local(**device, &codes, 24, l.llm.embedding_length);
    ASSERT_TRUE(from_sums && from_codes) << (from_codes ? "" : from_codes.error().to_string());
    // Both sides come from the engine and differ in where the lookup happens, so this bound is
    // tighter than the 1e-4 used against the reference.
    EXPECT_LE(relative_to_peak(*from_codes, *from_sums), 1e-5);
}

// The mel stage feeds the encoder, but later stages start from the reference's own codes and audio
// rows. An error in one of those stages therefore shows up there and does not spread into the next
// comparison.
TEST_F(MimoModel, EveryStageMatchesTheTorchReference) {
    const Loaded& l = tiny();
    EXPECT_EQ(check_mimo_asr_runtime_contract(l.source(), prove_mimo_tokenizer), std::nullopt);
    auto reader = ggml_runtime::open_gguf_tensor_reader(l.source());
    ASSERT_TRUE(reader);

    auto frontend = load_mimo_mel_tensors(*reader, {static_cast<std::uint32_t>(l.mel.sample_rate), l.mel.n_fft, l.mel.hop_length, l.mel.win_length, l.mel.n_mels, l.mel.log_clip});
    ASSERT_TRUE(frontend);
    auto mel = mimo_logmel(speech(), *frontend);
    ASSERT_TRUE(mel);
    EXPECT_LE(relative_to_peak(mel->values, reference()["mel"].values), 1e-4);

    // The stem's kernels are stored in f16.
    auto tokenizer = build_mimo_audiotok_runtime(l.source(), l.tok, false);
    ASSERT_TRUE(tokenizer) << tokenizer.error().to_string();
    // The stem's second convolution and the down-sampling each have stride 2, so one output row
    // stands for about four mel frames.
    auto rows = run_mimo_audiotok_encoder(**tokenizer, {mel->values, mel->n_mels, mel->n_frames});
    ASSERT_TRUE(rows) << rows.error().to_string();
    const auto& hidden = std::get<MimoHiddenRows>(*rows);
    EXPECT_EQ(hidden.frames, 25u);
    EXPECT_LE(relative_to_peak(hidden.values, reference()["hidden"].values), 2e-3);

    // Codes of the reference rows, and of the engine's rows where the top-2 scores stand apart.
    auto books = load_mimo_rvq_codebooks(*reader, l.tok);
    ASSERT_TRUE(books);
    const auto& margin = reference()["margin"].values;
    const std::vector<std::int32_t> expected = reference_codes(25);
    // The first input tests the quantiser alone; the second tests it on rows that carry the
    // encoder's small deviations, where a near tie could tip to the other code.
    for (const auto* input : {&reference()["hidden"].values, &hidden.values}) {
        auto codes = encode_mimo_rvq(*books, *input, 25);
        ASSERT_TRUE(codes);
        ASSERT_EQ(codes->channels, 2u);
        for (std::uint64_t t = 0; t < 25; ++t) {
            // The second channel's residual carries the first's choice.
            if (margin[t * 2] <= 1e-3 || margin[t * 2 + 1] <= 1e-3) continue;
            for (std::uint64_t c = 0; c < 2; ++c) EXPECT_EQ(codes->values[c * 25 + t], expected[c * 25 + t]) << "frame " << t << " channel " << c;
        }
    }

    auto tables = load_mimo_speech_embedding_tables(*reader, l.local, l.tok);
    ASSERT_TRUE(tables);
    // Codes are taken from the reference, not from the encoder above, so frames skipped as near
    // ties cannot disturb the audio rows.
    MimoRvqCodes codes{reference_codes(24), 24, 2};
    auto sums = sum_mimo_speech_embeddings(*tables, codes);
    ASSERT_TRUE(sums);
    auto local = build_mimo_input_local_runtime(l.source(), l.local, false);
    ASSERT_TRUE(local) << local.error().to_string();
    auto audio = run_mimo_input_local(**local, std::span<const float>(*sums), 24, l.llm.embedding_length);
    ASSERT_TRUE(audio) << audio.error().to_string();
    EXPECT_LE(relative_to_peak(*audio, reference()["audio"].values), 1e-4);

    auto text = build_mimo_tokenizer(l.metadata, *read_mimo_special_token_ids(l.metadata));
    ASSERT_TRUE(text) << text.error();
    // Six audio places are asked for, one for each group: 24 frames divided by the group size of
    // 4.
    auto prompt = build_mimo_decode_prompt(*text, 6);
    ASSERT_TRUE(prompt);
    const auto& ids = reference()["prompt"].values;
    // Reference records hold floats, so the ids are converted back to integers before the
    // comparison.
    EXPECT_EQ(prompt->ids, std::vector<std::uint32_t>(ids.begin(), ids.end()));
    EXPECT_EQ(prompt->audio_start, static_cast<std::uint64_t>(reference()["audio_start"].values[0]));

    auto backbone = load_mimo_backbone(l.source(), l.llm, qwen_decoder::BackendClass::Cpu);
    ASSERT_TRUE(backbone) << backbone.error().to_string();
    // A budget of 512 new tokens needs only 511 positions after the prompt, because the last token
    // is produced but never fed back.
    auto kv = allocate_mimo_self_kv(*backbone, prompt->ids.size() + 511);
    ASSERT_TRUE(kv) << kv.error();
    const auto& spliced = reference()["audio"].values;
    // One prompt index per audio row, consecutive from audio_start. The row count, this length and
    // the 6 given to the prompt builder must agree.
    std::vector<std::uint64_t> positions(6);
    std::iota(positions.begin(), positions.end(), prompt->audio_start);
    MimoDecodeState state(*backbone, std::move(kv->cache), {prompt->ids, spliced, positions}, {});
    // Ordinary characters serve as their own token ids here, as 'h' = 104; kImEnd closes the turn.
    const std::uint32_t forced[] = {'h', 'i', kImEnd};
    std::vector<std::uint32_t> generated;
    // Step 0 runs the prompt alone, and step n sees the first n forced tokens, so three tokens
    // give four sets of logits. Feeding fixed tokens instead of the model's choices keeps every
    // step on the reference's path even if an earlier one deviates.
    for (std::size_t step = 0; step <= 3; ++step) {
        auto logits = state.run_decoder_step({prompt->ids, generated, step});
        ASSERT_TRUE(logits) << logits.error().to_string();
        EXPECT_LE(relative_to_peak(logits->logits, reference()["logits." + std::to_string(step)].values), 1e-4) << "step " << step;
        // Nothing is appended after step 3, as forced has just three entries.
        if (step < 3) generated.push_back(forced[step]);
    }
}

// The resident prefill asks the control before its chunk: a cancel there ends the decode as cancelled.
TEST_F(MimoModel, ACancelBeforeThePrefillIsTheCancelledResult) {
    const Loaded& l = tiny();
    auto backbone = load_mimo_backbone(l.source(), l.llm, qwen_decoder::BackendClass::Cpu);
    ASSERT_TRUE(backbone) << backbone.error().to_string();
    const std::vector<std::uint32_t> ids(8, 'a');
    // Room for the eight prompt tokens and one more is enough, since the decode is meant to stop
    // at its first step.
    auto kv = allocate_mimo_self_kv(*backbone, ids.size() + 1);
    ASSERT_TRUE(kv) << kv.error();
    auto control = ggml_runtime::new_job_cancel_token();
    // The request is made before the state is even built, so the first check of the token already
    // sees it and the outcome does not depend on timing.
    ggml_runtime::request_cancel(control);
    // Empty rows and positions make this a text-only prompt with nothing to splice.
    MimoDecodeState state(*backbone, std::move(kv->cache), {ids, {}, {}}, control);
    auto first = state.run_decoder_step({ids, {}, 0});
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().to_string_for("mimo-asr"), "mimo-asr greedy decode canceled by transcription control");
}

}  // namespace
}  // namespace vestral::models::mimo_asr::test

namespace vestral::models::mimo_asr::test {
namespace {

TEST_F(MimoModel, EncoderRefusalsCarryTheirTexts) {
    const Loaded& l = tiny();
    auto tokenizer = build_mimo_audiotok_runtime(l.source(), l.tok, false);
    ASSERT_TRUE(tokenizer);
    // Exactly one frame of 128 bands. The three calls below pass the same values and change only
    // the claimed frame count, to 0, 4 and 1.
    const std::vector<float> one_frame(128, 0.0f);
    EXPECT_EQ(run_mimo_audiotok_encoder(**tokenizer, {one_frame, 128, 0}).error().to_string(), "mimo-asr audiotok encoder input mel features are invalid: zero mel frames");
    EXPECT_EQ(run_mimo_audiotok_encoder(**tokenizer, {one_frame, 128, 4}).error().to_string(),
              "mimo-asr audiotok encoder input mel features are invalid: 128 mel values are fewer than 4 frames of 128 bands");
    // One frame stays one through the stem; the kernel-2 down-sampling needs two.
    EXPECT_EQ(run_mimo_audiotok_encoder(**tokenizer, {one_frame, 128, 1}).error().to_string(),
              "mimo-asr audiotok encoder input mel features are invalid: audio too short: produces 0 frames after down-sample");
    // The stem's kernels are read as the pack stores them, which must be f16.
    PackTensors f32_kernel = tiny_tensors();
    // Only the storage type changes; shape and values stay as they were. write_pack follows the
    // type when it lays out the bytes, so the file is well formed and the refusal is about the
    // kernel's type alone.
    f32_kernel["audiotok.conv2.weight"].type = ggml_runtime::GgufPackTensorType::F32;
    testing::TempDir dir;
    auto f32_source = ggml_runtime::open_runtime_source(write_pack(dir.path() / "f32-kernel.gguf", tiny_metadata(), f32_kernel));
    ASSERT_TRUE(f32_source);
    auto refused = build_mimo_audiotok_runtime(*f32_source, l.tok, false);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("audiotok.conv2.weight"), std::string::npos) << refused.error().to_string();
    EXPECT_NE(refused.error().to_string().find("convolution kernel is stored as f32, expected f16"), std::string::npos) << refused.error().to_string();

    auto reader = ggml_runtime::open_gguf_tensor_reader(l.source());
    auto tables = load_mimo_speech_embedding_tables(*reader, l.local, l.tok);
    ASSERT_TRUE(tables);
    // A code at the zero index, a negative one and one past the table add nothing.
    auto empty = sum_mimo_speech_embeddings(*tables, {{16, -1, 17, 16, 16, 16}, 3, 2});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, std::vector<float>(3 * 16, 0.0f));
    // Works on a copy, so the third table does not reach the checks that follow.
    auto three = *tables;
    three.tables.push_back(three.tables[0]);
    EXPECT_EQ(sum_mimo_speech_embeddings(three, {{0, 0}, 1, 2}).error().to_string(), "mimo-asr speech-embedding table count 3 does not match RVQ channel count 2");

    auto local = build_mimo_input_local_runtime(l.source(), l.local, false);
    ASSERT_TRUE(local);
    // Nine full rows of width 16: the value count fits the frame count, and only the grouping by 4
    // is broken.
    const std::vector<float> nine(9 * 16, 0.0f);
    EXPECT_EQ(run_mimo_input_local(**local, std::span<const float>(nine), 9, 32).error().to_string(),
              "mimo-asr input-local RVQ code count 9 is not a multiple of group_size 4");
    // Four frames of two channels form one complete group with valid codes. The call fails because
    // this runtime was built for the host and has no tables on the device.
    const MimoRvqCodes codes{std::vector<std::int32_t>(8, 0), 4, 2};
    EXPECT_EQ(run_mimo_input_local(**local, &codes, 4, 32).error().to_string(),
              "mimo-asr input-local graph execution failed: device RVQ codes require device speech-embedding handles");
    // Two groups of the same frames give the same rows: positions restart in every group.
    std::vector<float> twice(8 * 16);
    // One group is 4 frames of 16 values, so taking i % 64 makes the second group repeat the
    // first: i = 70 gives 6, the same as i = 6, and both become 0.3. The values run from -0.3 to
    // 0.3.
    for (std::size_t i = 0; i < twice.size(); ++i) twice[i] = static_cast<float>((i % 64) % 7) * 0.1f - 0.3f;
    auto rows = run_mimo_input_local(**local, std::span<const float>(twice), 8, 32);
    ASSERT_TRUE(rows);
    // The comparison is exact, with no tolerance. Each group yields one row of 32 values, the
    // backbone's embedding length.
    EXPECT_EQ(std::vector<float>(rows->begin(), rows->begin() + 32), std::vector<float>(rows->begin() + 32, rows->end()));
}

// A graph step that fails is named by its label: an input given more values than it holds fails its upload.
TEST_F(MimoModel, AFailedGraphStepIsNamedByItsLabel) {
    const Loaded& l = tiny();
    auto tokenizer = build_mimo_audiotok_runtime(l.source(), l.tok, false);
    auto device = build_mimo_input_local_runtime(l.source(), l.local, true);
    ASSERT_TRUE(tokenizer && device);
    // One frame more than the 40 claimed below. The check on the input refuses too few values, not
    // too many, so the surplus gets as far as the upload, where 5248 values meet an input made for
    // 5120.
    const std::vector<float> mel(41 * 128, 0.0f);
    auto long_mel = run_mimo_audiotok_encoder(**tokenizer, {mel, 128, 40});
    ASSERT_FALSE(long_mel);
    EXPECT_TRUE(long_mel.error().to_string().starts_with("mimo-asr audiotok encoder graph construction failed at 'audiotok_mel_upload': "))
        << long_mel.error().to_string();
    // Nine codes where 4 frames of 2 channels make 8, the same kind of surplus on the device path.
    const MimoRvqCodes nine{std::vector<std::int32_t>(9, 0), 4, 2};
    auto long_codes = run_mimo_input_local(**device, &nine, 4, l.llm.embedding_length);
    ASSERT_FALSE(long_codes);
    EXPECT_TRUE(long_codes.error().to_string().starts_with("mimo-asr input-local graph construction failed at 'inlocal_rvq_codes_upload': "))
        << long_codes.error().to_string();
}

}  // namespace
}  // namespace vestral::models::mimo_asr::test
