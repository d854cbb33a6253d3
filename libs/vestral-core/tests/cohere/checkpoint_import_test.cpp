// The seeded checkpoint folder of make_checkpoint.py imported into a pack, and the pack transcribing
// the clip to the torch reference's text on an owner runtime; the importer's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <tuple>

#include "checkpoint_pack.h"
#include "json/reader.h"
#include "json/value.h"
#include "models/cohere/checkpoint_import.h"
#include "models/cohere/checkpoint_tensors.h"
#include "owner_pair.h"
#include "pack_import/layer_tensor_suffix.h"
#include "packs/gguf_tensor_data.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"
#include "test_support.h"
#include "text_patterns.h"

namespace vestral::models::cohere {
namespace {

namespace fs = std::filesystem;

// Points into the source tree, so the fixtures are shared between tests and must not be modified;
// tests that need a changed checkpoint work on a copy.
const fs::path kDir = VESTRAL_TEST_SOURCE_DIR;

// Gives a request that is ready to convert; tests then override single fields, such as the
// quantization or the output path.
pack_import::LocalSourceConverterRequest request_for(const fs::path& source, const fs::path& output) {
    return vestral::testing::local_import_request("tiny-cohere", source, output);
}

// A clip's PCM16 samples as floats.
audio::AudioBuffer clip_audio(const fs::path& path = kDir / "clip.wav") {
    const std::string wav = vestral::testing::read_bytes(path);
    std::vector<float> samples;
    // Samples are read from byte 44, the size of a plain WAV header, without parsing it, so a clip
    // with extra chunks before its data would be misread. The bound on at + 1 ignores an odd byte
    // at the end.
    for (std::size_t at = 44; at + 1 < wav.size(); at += 2) {
        // The low byte comes first. Going through unsigned char stops a byte of 0x80 or more from
        // spreading its sign into the upper bits; the cast to int16 then restores the sign of the
        // whole sample. Bytes 00 80 give 0x8000, which is -32768 and becomes -1.0.
        const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(wav[at]) | (static_cast<unsigned char>(wav[at + 1]) << 8));
        samples.push_back(static_cast<float>(v) / 32768.0f);
    }
    // The rate and the single channel are stated here, not taken from the file, so any new clip
    // must be 16 kHz mono.
    return {audio::AudioSamples::shared(std::move(samples)), 16000, 1};
}

// A file that does not parse records a failure and yields an empty string, which lets the caller
// go on to its own comparison. The JSON has to hold a string under "text", since the lookup is
// dereferenced without a check.
std::string reference_text() {
    auto v = json::parse(vestral::testing::read_bytes(kDir / "clip.json"));
    EXPECT_TRUE(v);
    return v ? *v->find("text")->as_string() : std::string();
}

TEST(CohereCheckpointImport, TheImportedPackTranscribesTheClipAsTheReference) {
    // Bound to a named local so that the setting lasts for the whole test; an unnamed temporary
    // would be gone at the end of the statement.
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    for (auto quantization : {pack_import::ImportQuantization::None, pack_import::ImportQuantization::Q8_0}) {
        // Declared first in the loop body and therefore destroyed last, after the source and the
        // runtime opened from the pack inside it.
        vestral::testing::TempDir out;
        const fs::path pack = out.path() / "tiny.vstr";
        auto request = request_for(kDir / "checkpoint", pack);
        request.quantization = quantization;
        auto written = convert_local_cohere_source_to_runtime_pack(request);
        ASSERT_TRUE(written) << written.error().message;
        auto source = ggml_runtime::open_runtime_source(pack);
        ASSERT_TRUE(source);
        {
            // A table of rows narrower than a q8_0 block stays f16; the wider matrices quantize.
            auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
            ASSERT_TRUE(reader);
            const bool q8 = quantization == pack_import::ImportQuantization::Q8_0;
            // The numbers are ggml type ids: 1 is f16 and 8 is q8_0. The unquantized import is
            // expected to store both of these tensors as f16.
            EXPECT_EQ(ggml_runtime::find_gguf_tensor_entry(*reader->index, "dec.emb.weight")->ggml_type, 1u);
            EXPECT_EQ(ggml_runtime::find_gguf_tensor_entry(*reader->index, "dec.blk.0.ffn_down.weight")->ggml_type, q8 ? 8u : 1u);
        }
        auto runtime = testing::owner_pair(*source);
        ASSERT_TRUE(runtime) << fmt_cohere_executor_error(runtime.error());
        // The second round uses the same runtime, so state left behind by the first transcription
        // would show up as different text.
        for (int round = 0; round < 2; ++round) {
            auto decoded = runtime->transcribe({clip_audio(), {}, false, std::nullopt});
            ASSERT_TRUE(decoded) << fmt_cohere_executor_error(decoded.error());
            EXPECT_EQ(decoded->text, reference_text()) << static_cast<int>(quantization) << " round " << round;
        }
    }
}

// The model trained on two spoken clips says each of them, from every storage an import gives.
TEST(CohereCheckpointImport, TheOverfitPackSaysItsClips) {
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    for (auto quantization : {pack_import::ImportQuantization::None, pack_import::ImportQuantization::Q8_0}) {
        vestral::testing::TempDir out;
        const fs::path pack = out.path() / "overfit.vstr";
        auto request = request_for(kDir / "overfit", pack);
        request.quantization = quantization;
        auto written = convert_local_cohere_source_to_runtime_pack(request);
        ASSERT_TRUE(written) << written.error().message;
        auto source = ggml_runtime::open_runtime_source(pack);
        ASSERT_TRUE(source);
        auto runtime = testing::owner_pair(*source);
        ASSERT_TRUE(runtime) << fmt_cohere_executor_error(runtime.error());
        // Both clips go through one runtime in turn, so the second also shows that nothing of the
        // first is carried over.
        for (auto [clip, text] : {std::pair{"hello_world.wav", "hello world"}, std::pair{"good_morning.wav", "good morning"}}) {
            auto decoded = runtime->transcribe({clip_audio(kDir / "overfit" / clip), {}, false, std::nullopt});
            ASSERT_TRUE(decoded) << fmt_cohere_executor_error(decoded.error());
            EXPECT_EQ(decoded->text, text) << static_cast<int>(quantization);
        }
    }
}

// Stage lines only under their switch, with the stage's sizes.
TEST(CohereCheckpointImport, StageLinesAppearOnlyUnderTheirSwitches) {
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    vestral::testing::TempDir out;
    const fs::path pack = out.path() / "tiny.vstr";
    ASSERT_TRUE(convert_local_cohere_source_to_runtime_pack(request_for(kDir / "checkpoint", pack)));
    auto source = ggml_runtime::open_runtime_source(pack);
    ASSERT_TRUE(source);
    auto runtime = testing::owner_pair(*source);
    ASSERT_TRUE(runtime);
    // Output is collected before the result is checked, so the capture is closed even when
    // decoding fails; googletest allows just one stderr capture at a time.
    auto run_captured = [&] {
        ::testing::internal::CaptureStderr();
        auto decoded = runtime->transcribe({clip_audio(), {}, false, std::nullopt});
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(decoded);
        return err;
    };
    {
        // Both switches are removed explicitly, since the shell that runs the tests may have them
        // set. The inner scope ends this before they are turned on below.
        const vestral::testing::ScopedEnv off("VESTRAL_COHERE_DEBUG_TIMINGS", std::nullopt);
        const vestral::testing::ScopedEnv quiet("VESTRAL_COHERE_DEBUG_TOKENS", std::nullopt);
        EXPECT_EQ(run_captured().find("vestral cohere"), std::string::npos);
    }
    const vestral::testing::ScopedEnv on("VESTRAL_COHERE_DEBUG_TIMINGS", "");
    const vestral::testing::ScopedEnv tokens("VESTRAL_COHERE_DEBUG_TOKENS", "1");
    // The runtime is the one that just ran silently, so the switches must take effect per
    // transcription and cannot be remembered from its creation or first use.
    const std::string err = run_captured();
    for (const char* line : {"stage=frontend elapsed_ms=", " frames=100 mels=16\n", "stage=encoder elapsed_ms=", " frames=13 hidden=48\n",
                             "stage=decoder elapsed_ms=", " generated_tokens=1 text_len=3\n",
                             "vestral cohere prompt tokens: 7:<|startofcontext|> | 4:<|startoftranscript|>",
                             "vestral cohere generated tokens: 35:\u2581w35\n", "vestral cohere decoded text: w35\n"}) {
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    }
}

// A copy of the folder with one change; nothing may be written for a refused folder.
struct BrokenFolder {
    // Has to come before the two paths, whose initializers read it; it also removes the copied
    // folder when the object goes away.
    vestral::testing::TempDir dir;
    fs::path root = dir.path() / "src";
    fs::path output = dir.path() / "out.vstr";
    BrokenFolder() { fs::copy(kDir / "checkpoint", root, fs::copy_options::recursive); }
    // Changes the first match only. A failed ASSERT leaves just this function, not the calling
    // test, so the folder stays unedited; the import then succeeds and the caller's own check
    // fails as well.
    void rewrite(const char* file, const std::string& from, const std::string& to) {
        std::string text = vestral::testing::read_bytes(root / file);
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        vestral::testing::write_bytes(root / file, text);
    }
};

TEST(CohereCheckpointImport, RefusedFoldersWriteNothing) {
    using Edit = std::function<void(BrokenFolder&, pack_import::LocalSourceConverterRequest&)>;
    // Each expected text is a fragment of the message, as the rest may hold paths or system
    // wording. Edits to model.safetensors must keep the length, because the file begins with the
    // byte count of its header: 1 becomes x, and [1,16,257] becomes [16,257,1]. That shape still
    // has 4112 elements, so the order of dimensions is what gets refused, not the size.
    const std::pair<Edit, std::string> cases[] = {
        {[](BrokenFolder&, auto& r) { r.source_name = "  "; }, "Cohere local-source converter requires non-empty source_name"},
        {[](BrokenFolder&, auto& r) { r.license_source = ""; }, "Cohere local-source converter requires non-empty license_source"},
        {[](BrokenFolder& f, auto&) { fs::remove(f.root / "generation_config.json"); }, "generation_config.json"},
        {[](BrokenFolder& f, auto&) { fs::remove(f.root / "model.safetensors"); }, "model.safetensors"},
        {[](BrokenFolder& f, auto&) { f.rewrite("generation_config.json", "7", "null"); }, "generation_config.decoder_start_token_id is required"},
        {[](BrokenFolder& f, auto&) { f.rewrite("tokenizer.json", "\"<pad>\": 2", "\"<pad>\": 3"); }, "cohere tokenizer has duplicate token id 3"},
        {[](BrokenFolder& f, auto&) { f.rewrite("tokenizer.json", "\"<|en|>\"", "\"<|de|>\""); },
         "cohere tokenizer vocab is missing the special token '<|en|>'"},
        {[](BrokenFolder& f, auto&) { f.rewrite("tokenizer.json", "\"\u2581w63\": 63", "\"\u2581w63\": 2000000"); },
         "cohere tokenizer id 2000000 exceeds the supported vocabulary bound 1048576"},
        {[](BrokenFolder& f, auto&) { f.rewrite("tokenizer.json", ", \"\u2581w63\": 63", ""); }, "tokenizer vocab has 63 entries but model requires 64"},
        {[](BrokenFolder& f, auto&) { f.rewrite("config.json", "\"vocab_size\": 64", "\"vocab_size\": 65"); },
         "config.vocab_size=65 does not match token embedding rows=64"},
        {[](BrokenFolder& f, auto&) { f.rewrite("config.json", "\"n_heads\": 4", "\"n_heads\": 3"); }, "cohere encoder d_model 32 is not a multiple of n_heads 3"},
        {[](BrokenFolder& f, auto&) { f.rewrite("config.json", "\"num_attention_heads\": 4", "\"num_attention_heads\": 5"); },
         "cohere decoder hidden_size 48 is not a multiple of num_attention_heads 5"},
        // Sizes the pack's reader refuses are refused before a tensor is converted, in its words.
        {[](BrokenFolder& f, auto&) { f.rewrite("config.json", "\"conv_kernel_size\": 9", "\"conv_kernel_size\": 8"); },
         "cohere config gives pack metadata the runtime refuses: cohere-transcribe GGUF metadata 'cohere_transcribe.encoder.conv_kernel' is invalid: "
         "depthwise conv kernel 8 must be odd"},
        {[](BrokenFolder& f, auto&) { f.rewrite("config.json", "\"num_layers\": 2", "\"num_layers\": 0"); },
         "cohere_transcribe.decoder.n_layers' is invalid: value must be greater than 0"},
        {[](BrokenFolder& f, auto&) { f.rewrite("config.json", "\"n_fft\": 512", "\"n_fft\": 256"); }, "must satisfy hop <= win <= fft"},
        {[](BrokenFolder& f, auto&) { f.rewrite("model.safetensors", "encoder.layers.1.norm_out.bias", "encoder.layers.x.norm_out.bias"); },
         "invalid numeric layer index in tensor suffix 'x.norm_out.bias': invalid digit found in string"},
        {[](BrokenFolder& f, auto&) { f.rewrite("model.safetensors", "\"shape\":[1,16,257]", "\"shape\":[16,257,1]"); },
         "Cohere featurizer.fb expected shape [1, n_mels, n_fft_bins], got [16, 257, 1]"},
    };
    for (const auto& [edit, text] : cases) {
        BrokenFolder f;
        auto r = request_for(f.root, f.output);
        // Runs after the request is built, since an edit may alter the request instead of the
        // folder.
        edit(f, r);
        auto refused = convert_local_cohere_source_to_runtime_pack(r);
        ASSERT_FALSE(refused) << text;
        EXPECT_NE(refused.error().message.find(text), std::string::npos) << refused.error().message;
        // A refusal must not leave a partial pack behind, whichever stage it came from.
        EXPECT_FALSE(fs::exists(f.output)) << text;
    }
    // This folder is left unedited, so the .gguf ending of the output path is the one thing that
    // differs from a request that converts.
    BrokenFolder f;
    auto r = request_for(f.root, f.output);
    r.output_path = f.dir.path() / "out.gguf";
    EXPECT_FALSE(convert_local_cohere_source_to_runtime_pack(r));
    EXPECT_FALSE(fs::exists(r.output_path));
}

// The folder's checkpoint rewritten in bfloat16 (each f32 cut to its upper half).
std::string bf16_checkpoint(const std::string& f32) {
    std::uint64_t header_len = 0;
    // The header length is stored in 8 bytes, lowest first, so reading from byte 7 down to 0
    // shifts each one into place.
    for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | static_cast<unsigned char>(f32[static_cast<std::size_t>(i)]);
    std::string header = f32.substr(8, header_len);
    std::string rewritten;
    std::size_t at = 0;
    // The captures are the shape and the start and end offsets. Values shrink from 4 bytes to 2,
    // so both offsets are halved: [256,512] becomes [128,256]. Text between matches is copied as
    // it stands.
    for (const vestral::testing::PatternMatch& m : vestral::testing::find_all(header, R"re("dtype":"F32","shape":(\[[^\]]*\]),"data_offsets":\[(\d+),(\d+)\])re")) {
        rewritten.append(header, at, m.position - at);
        rewritten += "\"dtype\":\"BF16\",\"shape\":" + m.str(1) + ",\"data_offsets\":[" + std::to_string(std::stoull(m.str(2)) / 2) + "," +
                     std::to_string(std::stoull(m.str(3)) / 2) + "]";
        at = m.end();
    }
    rewritten.append(header, at);
    while (rewritten.size() % 8 != 0) rewritten += ' ';
    std::string out(8, '\0');
    // Written after the header has been padded with blanks to a multiple of 8, because the stored
    // length has to include that padding.
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((rewritten.size() >> (8 * i)) & 0xFF);
    out += rewritten;
    // Bytes 2 and 3 of a little-endian float are its upper half. 1.0 is stored as 00 00 80 3F and
    // keeps 80 3F. The lower half is cut off without rounding, which the expected values in the
    // test below rely on.
    for (std::size_t i = 8 + header_len; i + 3 < f32.size(); i += 4) out.append(f32, i + 2, 2);
    return out;
}

TEST(CohereCheckpointImport, ABfloat16CheckpointImportsItsValues) {
    BrokenFolder f;
    const std::string f32 = vestral::testing::read_bytes(f.root / "model.safetensors");
    vestral::testing::write_bytes(f.root / "model.safetensors", bf16_checkpoint(f32));
    auto written = convert_local_cohere_source_to_runtime_pack(request_for(f.root, f.output));
    ASSERT_TRUE(written) << written.error().message;
    auto source = ggml_runtime::open_runtime_source(f.output);
    ASSERT_TRUE(source);
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    ASSERT_TRUE(reader);
    EXPECT_EQ(ggml_runtime::find_gguf_tensor_entry(*reader->index, "dec.blk.0.attn_q.weight")->ggml_type, 1u);  // f16
    // One bias value for each of the 64 vocabulary entries.
    const std::uint64_t dims[] = {64};
    auto bias = ggml_runtime::read_named_gguf_f32_tensor(*reader, "dec.head.bias", dims);
    ASSERT_TRUE(bias);
    // The source bias, cut to bfloat16 and widened back.
    auto source_bias = pack_import::open_mapped_safetensors_at(kDir / "checkpoint" / "model.safetensors");
    ASSERT_TRUE(source_bias);
    const auto& entry = *source_bias->by_name().at("log_softmax.mlp.layer0.bias");
    auto payload = pack_import::safetensors_tensor_byte_range(*source_bias, entry);
    ASSERT_TRUE(payload);
    std::vector<float> expected(64);
    for (std::size_t i = 0; i < 64; ++i) {
        // Copied through memcpy because the mapped bytes need not be aligned for a float or an
        // integer.
        std::uint32_t bits = 0;
        std::memcpy(&bits, payload->data() + 4 * i, 4);
        // Clearing the low 16 bits gives the same number as a cut to bfloat16 widened again:
        // 0x3F8CCCCD, about 1.1, becomes 0x3F8C0000, which is 1.09375.
        bits &= 0xFFFF0000u;
        std::memcpy(&expected[i], &bits, 4);
    }
    // Compared without a tolerance, since widening bfloat16 to f32 is exact.
    EXPECT_EQ(*bias, expected);
}

TEST(CohereCheckpointImport, LayerSuffixes) {
    // An empty error column means the suffix must parse. Leading zeros and a plus sign are
    // accepted, as in 03 and +12. Nothing before the dot is reported as an empty string, whereas a
    // lone plus counts as an invalid digit. The long index is 2 to the power of 64, one past the
    // largest 64-bit value.
    const std::tuple<std::string_view, std::string, std::string_view> cases[] = {
        {"03.norm_out.weight", "", "norm_out.weight"},
        {"+12.x", "", "x"},
        {"norm_out", "invalid layer tensor suffix 'norm_out'", ""},
        {".a", "invalid numeric layer index in tensor suffix '.a': cannot parse integer from empty string", ""},
        {"+.a", "invalid numeric layer index in tensor suffix '+.a': invalid digit found in string", ""},
        {"-1.a", "invalid numeric layer index in tensor suffix '-1.a': invalid digit found in string", ""},
        {"18446744073709551616.a", "invalid numeric layer index in tensor suffix '18446744073709551616.a': number too large to fit in target type", ""},
    };
    for (const auto& [text, error, rest] : cases) {
        auto parsed = pack_import::parse_layer_tensor_suffix(text);
        if (!error.empty()) {
            ASSERT_FALSE(parsed) << text;
            EXPECT_EQ(parsed.error(), error);
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->rest, rest);
    }
    auto mapped = map_cohere_tensor_name("encoder.layers.03.norm_out.weight", std::vector<std::uint64_t>{32});
    ASSERT_TRUE(mapped);
    // The layer index is parsed and printed again, so 03 in the source name becomes 3 in the pack
    // name.
    EXPECT_EQ(std::get<MappedCohereTensor>(*mapped).name, "enc.blk.3.out_norm.weight");
    auto dropped = map_cohere_tensor_name("transf_decoder._decoder.layers.0.unknown.weight", std::vector<std::uint64_t>{32});
    ASSERT_TRUE(dropped);
    // An unrecognized tensor inside a known layer is no error: the mapping succeeds and says that
    // the tensor is to be left out.
    EXPECT_TRUE(std::holds_alternative<DroppedCohereTensor>(*dropped));
}

}  // namespace
}  // namespace vestral::models::cohere
