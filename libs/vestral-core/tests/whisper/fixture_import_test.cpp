// The trained tiny checkpoint imported in every mode and materialised as a runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "common/half_float.h"
#include "models/whisper/import/checkpoint_import.h"
#include "models/whisper/runtime/prepared_runtime.h"
#include "models/whisper/runtime/runtime_materialization.h"
#include "packs/gguf_tensor_data.h"
#include "packs/gguf_write.h"
#include "test_support.h"
#include "whisper_fixture.h"

namespace vestral::models::whisper {
namespace {

using pack_import::ImportQuantization;

// Requests go through this helper so that they all carry a package id padded with blanks. The id
// read back from the pack is "tiny-whisper:test", so the padding must not reach the model id or
// the "local:tiny-whisper" source name.
pack_import::LocalSourceConverterRequest request_for(const std::filesystem::path& source, const std::filesystem::path& out, ImportQuantization mode) {
    pack_import::LocalSourceConverterRequest r = testing::import_request(source, out, mode);
    r.package_id = " tiny-whisper ";  // the import trims it
    return r;
}

// Flattens a metadata value to text that keeps its stored type visible. Strings come back bare, a
// single u32 gets the prefix "u32:", and arrays are reduced to a kind and an element count. A
// block count stored as the string "3" gives "3", while the number 3 would give "u32:3" and fail
// the comparison. An absent key or another type gives a marker in angle brackets, so it shows up
// as an ordinary mismatch instead of an exception.
std::string metadata_text(const ggml_runtime::GgufMetadata& m, const std::string& key) {
    const auto it = m.values.find(key);
    if (it == m.values.end()) return "<missing>";
    if (const auto* s = std::get_if<std::string>(&it->second.v)) return *s;
    if (const auto* u = std::get_if<std::uint32_t>(&it->second.v)) return "u32:" + std::to_string(*u);
    if (const auto* a = std::get_if<std::vector<std::string>>(&it->second.v)) return "strings:" + std::to_string(a->size());
    if (const auto* a = std::get_if<std::vector<std::uint32_t>>(&it->second.v)) return "u32s:" + std::to_string(a->size());
    return "<other>";
}

TEST(WhisperFixtureImport, WritesTheMetadataAndTensorLayoutsOfAnUnquantizedPack) {
    const auto source = testing::tiny_whisper_dir();
    vestral::testing::TempDir dir;
    const auto out = dir / "tiny.vstr";
    auto imported = convert_local_whisper_hf_source_to_runtime_pack(request_for(source, out, ImportQuantization::None));
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(imported->model_id, "tiny-whisper:test");
    auto pack = load_whisper_pack(out);
    ASSERT_TRUE(pack) << pack.error();

    // The hyperparameters are expected as strings and the special token ids as u32 values, so a
    // change of storage type fails here even when the number stays the same. Token and merge lists
    // are checked by length alone, not by content.
    const std::map<std::string, std::string> expected_metadata{
        {"general.architecture", "whisper"},
        {"vestral.model.architecture", "whisper-encoder-decoder"},
        {"vestral.model.id", "tiny-whisper:test"},
        {"whisper.encoder.block_count", "3"},
        {"whisper.decoder.block_count", "2"},
        {"whisper.encoder.context_length", "1500"},
        {"whisper.encoder.embedding_length", "192"},
        {"whisper.encoder.attention.head_count", "4"},
        {"whisper.decoder.embedding_length", "192"},
        {"whisper.encoder.mels_count", "80"},
        {"whisper.vocab_size", "51865"},
        {"whisper.decoder.attention.head_count", "4"},
        {"whisper.decoder.context_length", "448"},
        {"tokenizer.ggml.model", "gpt2"},
        {"tokenizer.ggml.tokens", "strings:51865"},
        {"tokenizer.ggml.merges", "strings:50000"},
        {"tokenizer.ggml.sot_token_id", "u32:50258"},
        {"tokenizer.ggml.eot_token_id", "u32:50257"},
        {"tokenizer.ggml.transcribe_token_id", "u32:50359"},
        {"tokenizer.ggml.no_timestamps_token_id", "u32:50363"},
        {"vestral.source.name", "local:tiny-whisper"},
        {"vestral.source.revision", "local"},
        {"vestral.license.name", "unspecified"},
        {"vestral.license.source", "unspecified"},
    };
    for (const auto& [key, value] : expected_metadata) EXPECT_EQ(metadata_text(pack->metadata, key), value) << key;

    // The type field holds the numeric ggml tensor type: 0 is F32 and 1 is F16. In the table
    // below, the matrices and the convolution kernel are F16, while the biases and the encoder's
    // position table stay F32.
    struct Expected {
        std::string name;
        std::uint32_t type;
        std::vector<std::uint64_t> dims;
    };
    // The two feed-forward matrices show the axis rule, because their sides differ: the encoder's
    // fc1 is {192, 768} and the decoder's fc1 is {768, 192}. The attention projections are square,
    // 192 by 192, so their dims cannot reveal a swapped axis order.
    const Expected tensors[] = {
        {"model.encoder.conv1.weight", 1, {192, 80, 3}},
        {"model.encoder.conv1.bias", 0, {192}},
        {"model.encoder.embed_positions.weight", 0, {1500, 192}},
        {"model.encoder.layers.0.self_attn.q_proj.weight", 1, {192, 192}},
        {"model.encoder.layers.0.fc1.weight", 1, {192, 768}},  // reversed
        {"model.encoder.layers.0.fc2.weight", 1, {768, 192}},
        {"model.encoder.layers.0.fc1.bias", 0, {768}},
        {"model.decoder.embed_tokens.weight", 1, {192, 51865}},  // reversed
        {"model.decoder.layers.1.fc1.weight", 1, {768, 192}},    // kept
        {"model.decoder.layers.1.encoder_attn.k_proj.weight", 1, {192, 192}},
        {"model.decoder.layer_norm.bias", 0, {192}},
    };
    for (const auto& t : tensors) {
        const auto* entry = ggml_runtime::find_gguf_tensor_entry(*pack->index, t.name);
        // This has to be a fatal check, since the next two lines dereference the entry.
        ASSERT_NE(entry, nullptr) << t.name;
        EXPECT_EQ(entry->ggml_type, t.type) << t.name;
        EXPECT_EQ(entry->dims, t.dims) << t.name;
    }
    // The total catches a dropped, duplicated or additional tensor that the sampled names above
    // would not notice.
    EXPECT_EQ(pack->index->tensors().size(), 104u);
}

TEST(WhisperFixtureImport, LayerCountsAndGeometryOtherThanTheTensorsHoldAreRefusedBeforeConversion) {
    vestral::testing::TempDir dir;
    const auto source = dir / "source";
    std::filesystem::create_directories(source);
    // The test edits config.json, so it works on a copy in the temporary directory and leaves the
    // shared fixture folder as it was.
    for (const auto& entry : std::filesystem::directory_iterator(testing::tiny_whisper_dir())) {
        if (entry.is_regular_file()) std::filesystem::copy_file(entry.path(), source / entry.path().filename());
    }
    // The original text is read once, before any edit. Each case starts again from this string, so
    // exactly one setting is wrong at a time and the edits do not pile up.
    const std::string config = vestral::testing::read_bytes(source / "config.json");
    // Copying a file carries its permissions along, so a read-only fixture yields a read-only
    // copy. Without the added owner write bit, the rewrite of config.json in the loop could fail.
    std::filesystem::permissions(source / "config.json", std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    struct Case {
        std::string from, to, error;
    };
    // The values lie on both sides of the truth: 2 encoder layers is too few for the 3 stored, and
    // 1000000 is too many. 4294967295 is the largest 32-bit unsigned value, so the message must
    // show it whole, neither wrapped nor negative. The layer errors name just a count, while the
    // geometry errors also name the tensor that contradicts the setting.
    const Case cases[] = {
        {"\"encoder_layers\": 3", "\"encoder_layers\": 1000000", "config.encoder_layers (1000000) does not match the 3 layers"},
        {"\"encoder_layers\": 3", "\"encoder_layers\": 2", "config.encoder_layers (2) does not match the 3 layers"},
        {"\"decoder_layers\": 2", "\"decoder_layers\": 4294967295", "config.decoder_layers (4294967295) does not match the 2 layers"},
        {"\"num_mel_bins\": 80", "\"num_mel_bins\": 1000000",
         "config.num_mel_bins (1000000) does not match the 80 input channels of model.encoder.conv1.weight"},
        {"\"max_source_positions\": 1500", "\"max_source_positions\": 1000000",
         "config.max_source_positions (1000000) does not match the 1500 positions of model.encoder.embed_positions.weight"},
        {"\"max_target_positions\": 448", "\"max_target_positions\": 1000000",
         "config.max_target_positions (1000000) does not match the 448 positions of model.decoder.embed_positions.weight"},
    };
    for (const auto& c : cases) {
        std::string text = config;
        // The search text must occur in config.json exactly as written, including the single space
        // after the colon. If it did not, find would return npos and replace would throw
        // std::out_of_range, so a reformatted fixture stops the test instead of passing unedited.
        text.replace(text.find(c.from), c.from.size(), c.to);
        vestral::testing::write_bytes(source / "config.json", text);
        const auto out = dir / "out.vstr";
        auto imported = convert_local_whisper_hf_source_to_runtime_pack(request_for(source, out, ImportQuantization::None));
        ASSERT_FALSE(imported) << c.to;
        EXPECT_NE(imported.error().message.find(c.error), std::string::npos) << imported.error().message;
        // The cases share one output path, which works because a refused import must leave nothing
        // there. A case that did write a pack fails on this line.
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// Pairs an import mode with the ggml type numbers expected for the linear weights on each side: 1
// for F16 and 8 for Q8_0. The two sides have separate fields because their types are chosen by
// separate rules, even though they agree for this fixture.
struct ModeCase {
    ImportQuantization mode;
    std::uint32_t encoder_linear_type;
    std::uint32_t decoder_linear_type;
};

class WhisperFixtureModes : public ::testing::TestWithParam<ModeCase> {};

// Every import mode gives a pack that materialises; d_model 192 is no whole K-block, so the
// decoder's linear weights take Q8_0 in every quantised mode.
TEST_P(WhisperFixtureModes, MaterialisesWithTheLinearWeightsInTheirPackedForm) {
    const auto [mode, encoder_type, decoder_type] = GetParam();
    vestral::testing::TempDir dir;
    const auto out = dir / "tiny.vstr";
    auto imported = convert_local_whisper_hf_source_to_runtime_pack(request_for(testing::tiny_whisper_dir(), out, mode));
    ASSERT_TRUE(imported) << imported.error().message;
    auto pack = load_whisper_pack(out);
    ASSERT_TRUE(pack) << pack.error();
    auto runtime = materialize_whisper_runtime(*pack);
    ASSERT_TRUE(runtime) << runtime.error().to_string();
    // That is 52 tensors: 15 for each of the 3 encoder layers, plus 7 outside the layers. The
    // layer count is the block count that the metadata test expects for this fixture.
    EXPECT_EQ(runtime->resolved_tensor_count, 3u * 15 + 7);
    EXPECT_EQ(runtime->metadata.vocab_size, 51865u);
    const auto& fc1 = runtime->encoder.layers[0].tensors[kEncFc1Weight];
    EXPECT_EQ(fc1.ggml_type, encoder_type);
    // The dims are the same in each mode, so quantising changes the element type but not the
    // input-first axis order of the encoder weights.
    EXPECT_EQ(fc1.dims, (std::vector<std::uint64_t>{192, 768}));
    EXPECT_EQ(runtime->encoder_layout.layers[0].tensors[8].linear_layout, RuntimeLinearWeightLayout::InputOutput);
    // Holds for the unquantised mode alone. The variant access below names 16-bit halves as the
    // stored alternative, which would not suit a quantised tensor.
    if (encoder_type == 1) {
        // The encoder layers' f16 weights are read where the pack maps them: no copy is held.
        EXPECT_TRUE(std::get<std::vector<std::uint16_t>>(fc1.values).empty());
        EXPECT_EQ(f16_halves(fc1).size(), 192u * 768);
        // Equal addresses, and not just equal values, show that the accessor hands out the mapped
        // bytes themselves.
        EXPECT_EQ(f16_halves(fc1).data(), reinterpret_cast<const std::uint16_t*>(fc1.mapped.bytes().data()));
    }
    const std::string decoder_q = "model.decoder.layers.0.self_attn.q_proj.weight";
    // The decoder keeps its tensors in separate maps by form, so the map that holds the name
    // already tells how the weight was stored. The fatal contains check comes first because at()
    // would throw on a missing key.
    if (decoder_type == 1) {
        ASSERT_TRUE(runtime->decoder.f16.contains(decoder_q));
    } else {
        ASSERT_TRUE(runtime->decoder.quantized.contains(decoder_q));
        EXPECT_EQ(runtime->decoder.quantized.at(decoder_q).ggml_type, decoder_type);
    }
    // The tied output projection is the token embedding, read once, in the pack's mapping: the
    // runtime holds no copy of it and counts none.
    EXPECT_EQ(runtime->binding.decoder.output_projection.name, "model.decoder.embed_tokens.weight");
    const SharedHalves& embedding = runtime->decoder.f16.at("model.decoder.embed_tokens.weight");
    // 51865 tokens of 192 values make 9958080 halves, or 19916160 bytes. This figure returns below
    // as the upper limit for the memory counts.
    EXPECT_EQ(embedding.size(), 51865u * 192);
    // A null owner together with the address check on the next line means the halves are borrowed
    // from the mapping. The f32 test further down covers the opposite case, where the owner is
    // set.
    EXPECT_EQ(embedding.held, nullptr);
    EXPECT_EQ(embedding.values().data(), reinterpret_cast<const std::uint16_t*>(embedding.mapped.bytes().data()));
    // Normalisation weights stay in f32 in each mode, including the quantised ones.
    EXPECT_EQ(runtime->decoder.f32.count("model.decoder.layer_norm.weight"), 1u);
    auto retained = quote_whisper_materialized_runtime(*runtime);
    ASSERT_TRUE(retained) << retained.error();
    EXPECT_GT(*retained, 0u);
    // The limit is the size of the embedding alone, 19916160 bytes. A count that included the
    // embedding would reach at least that much and fail, whatever else the runtime holds.
    EXPECT_LT(*retained, 51865u * 192 * 2);
    // Admission's quote, made before the build, leaves the embedding out too and still covers it.
    auto quote = quote_whisper_prepared_runtime(pack->source, *pack->index, "tiny");
    ASSERT_TRUE(quote) << quote.error().detail;
    // The early quote must be an upper estimate: if it fell below what the finished runtime
    // retains, a runtime could be admitted on too small a figure. The next line keeps it from
    // being met trivially by counting the embedding.
    EXPECT_GE(quote->retained_bytes, *retained);
    EXPECT_LT(quote->retained_bytes, 51865u * 192 * 2);
}

// The pack `from` written again at `to` with the f16 tensor `name` stored as f32 (exact, so the
// halves it makes are the pack's own); its old halves are returned.
std::vector<std::uint16_t> rewrite_with_f32_tensor(const LoadedWhisperPack& from, const std::filesystem::path& to, std::string_view name) {
    // The reader and the writer use different metadata value types, so each alternative is
    // unpacked and wrapped again. The stored type of a value is kept, and a u32 does not turn into
    // a string on the way.
    ggml_runtime::PackMetadataMap metadata;
    for (const auto& [key, value] : from.metadata.values) {
        metadata[key] = std::visit([](const auto& v) { return ggml_runtime::PackMetadataValue{v}; }, value.v);
    }
    // The slices taken from this reader point into the mapping of the source pack, so `from` has
    // to stay alive until the new pack has been written.
    const ggml_runtime::GgufTensorReader reader{from.index, from.source.mapping()};
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    std::vector<std::uint16_t> halves;
    // Declared outside the loop because the tensor list refers to these floats until the write at
    // the end. A vector local to the loop body would be gone by then.
    std::vector<float> widened;
    for (const auto& entry : from.index->tensors()) {
        auto slice = ggml_runtime::require_gguf_tensor(reader, entry.name);
        // The fatal gtest assertions need a function that returns void, so a failure is recorded
        // here and an empty result is returned by hand. The caller's check on the number of halves
        // then ends its test.
        EXPECT_TRUE(slice) << entry.name;
        if (!slice) return {};
        auto type = static_cast<ggml_runtime::GgufPackTensorType>(entry.ggml_type);
        std::span<const unsigned char> data = slice->bytes;
        if (entry.name == name) {
            EXPECT_EQ(type, ggml_runtime::GgufPackTensorType::F16);
            // Two bytes make one half, so a 192 by 192 matrix of 73728 bytes gives 36864 halves.
            // They are copied with memcpy because the slice is a plain byte range with no promise
            // about alignment for 16-bit reads.
            halves.resize(data.size() / 2);
            std::memcpy(halves.data(), data.data(), data.size());
            for (std::uint16_t h : halves) widened.push_back(ggml_runtime::half_to_float(h));
            // The span is taken after the last push_back, since growing the vector can move its
            // storage. Four bytes per value double the tensor's size, from 73728 to 147456 bytes
            // for that matrix.
            data = {reinterpret_cast<const unsigned char*>(widened.data()), widened.size() * 4};
            type = ggml_runtime::GgufPackTensorType::F32;
        }
        tensors.push_back({entry.name, entry.dims, data, type});
    }
    auto written = ggml_runtime::write_gguf_pack(to, metadata, tensors);
    EXPECT_TRUE(written) << (written ? "" : written.error().message);
    return halves;
}

// A pack may store a decoder matrix as f32: the decoder's payloads hold it as f16 halves, as they
// hold the matrices of an imported pack, never as f32 values at twice the bytes.
TEST(WhisperFixtureImport, AnF32DecoderMatrixIsHeldAsItsHalves) {
    vestral::testing::TempDir dir;
    ASSERT_TRUE(convert_local_whisper_hf_source_to_runtime_pack(request_for(testing::tiny_whisper_dir(), dir / "tiny.vstr", ImportQuantization::None)));
    auto imported = load_whisper_pack(dir / "tiny.vstr");
    ASSERT_TRUE(imported) << imported.error();
    const std::string q = "model.decoder.layers.0.self_attn.q_proj.weight";
    const std::vector<std::uint16_t> halves = rewrite_with_f32_tensor(*imported, dir / "f32.vstr", q);
    // 36864 halves are expected. An empty vector means that the tensor was not found or that the
    // rewrite stopped early, and the comparison at the end would then prove nothing.
    ASSERT_EQ(halves.size(), 192u * 192);
    auto pack = load_whisper_pack(dir / "f32.vstr");
    ASSERT_TRUE(pack) << pack.error();
    auto runtime = materialize_whisper_runtime(*pack);
    ASSERT_TRUE(runtime) << runtime.error().to_string();
    // The binding still reports the type found in the file, 0 for F32, while the payload below is
    // held as halves. Code that needs the form in memory must look at the payload maps, not at the
    // binding.
    EXPECT_EQ(runtime->binding.decoder.layers[0].self_attn_q_proj_weight.tensor.ggml_type, 0u);
    EXPECT_FALSE(runtime->decoder.f32.contains(q));
    ASSERT_TRUE(runtime->decoder.f16.contains(q));
    const SharedHalves& held = runtime->decoder.f16.at(q);
    // The mapped bytes are floats here and cannot be viewed as halves, so the runtime must own
    // converted storage. This is the counterpart of the null owner seen for the token embedding.
    EXPECT_NE(held.held, nullptr);
    EXPECT_TRUE(std::ranges::equal(held.values(), halves));
}

// K-quant blocks span 256 weights and a row of 192 cannot fill one, which is why the Q3_K and Q4_K
// cases expect type 8 just as Q8_0 does. The K types themselves, 11 and 12, are covered by the
// generated checkpoints with wider rows.
INSTANTIATE_TEST_SUITE_P(Modes, WhisperFixtureModes,
                         ::testing::Values(ModeCase{ImportQuantization::None, 1, 1}, ModeCase{ImportQuantization::Q8_0, 8, 8},
                                           ModeCase{ImportQuantization::Q3_K, 8, 8}, ModeCase{ImportQuantization::Q4_K, 8, 8}));

}  // namespace
}  // namespace vestral::models::whisper
