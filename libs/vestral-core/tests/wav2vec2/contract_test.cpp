// The pack contract (metadata forms, defaults and cross checks, required tensors, block stack) and
// the checkpoint import of each variant, quantized or not.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "checkpoint_fixture.h"
#include "checkpoint_pack.h"
#include "models/wav2vec2_ctc/encoder/encoder_graph.h"
#include "models/wav2vec2_ctc/executor/request.h"
#include "models/wav2vec2_ctc/frontend/waveform.h"
#include "models/wav2vec2_ctc/import/runtime_contract.h"
#include "nn/wav2vec2.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::models::wav2vec2_ctc {
namespace {

using test::Wav2Vec2Checkpoint;

using Pack = vestral::testing::OpenedPack;

// Turns the parse result into plain text, with an empty string for success, so one equality check
// can cover both accepted and refused metadata in the table below.
std::string config_error(const ggml_runtime::GgufMetadata& m) {
    auto c = parse_wav2vec2_ctc_runtime_config(m);
    return c ? "" : c.error().to_string();
}

// Starts from the metadata of a pack that parses, changes a key or two per row, and compares the
// whole message. A change in the wording of the config parser's errors therefore shows up here as
// well as a change in what it accepts.
TEST_F(Wav2Vec2Checkpoint, MetadataValueFormsDefaultsAndCrossChecks) {
    const Pack pack(test::imported_pack("a"));
    using Edit = void (*)(ggml_runtime::GgufMetadata&);
    // The edits are lambdas without captures, which is what lets them convert to the plain
    // function pointer Edit. An empty error means the edited metadata must still parse.
    struct Case {
        Edit edit;
        std::string error;
    } cases[] = {
        {[](auto& m) { m.values["wav2vec2.n_heads"].v = std::string(" +2 "); }, ""},
        {[](auto& m) { m.values["wav2vec2.n_heads"].v = std::string("2.0"); },
         "metadata 'wav2vec2.n_heads' is invalid: cannot parse '2.0' as u64: invalid digit found in string"},
        {[](auto& m) { m.values["wav2vec2.n_heads"].v = std::string(""); },
         "metadata 'wav2vec2.n_heads' is invalid: cannot parse '' as u64: cannot parse integer from empty string"},
        {[](auto& m) { m.values["wav2vec2.hidden_size"].v = 32.0f; }, "missing required metadata key 'wav2vec2.hidden_size'"},
        {[](auto& m) { m.values["wav2vec2.conv_bias"].v = std::string("true"); },
         "metadata 'wav2vec2.conv_bias' is invalid: cannot parse 'true' as u64: invalid digit found in string"},
        {[](auto& m) { m.values["wav2vec2.feat_extract_norm"].v = std::string("Layer"); },
         "metadata 'wav2vec2.feat_extract_norm' is invalid: unknown feat_extract_norm 'Layer' (want 'group' or 'layer')"},
        {[](auto& m) { m.values["ctc.blank_token_id"].v = std::uint32_t{32}; }, "metadata 'ctc.blank_token_id' is invalid: blank 32 out of range for vocab_size 32"},
        {[](auto& m) { m.values["ctc.blank_token_id"].v = std::uint64_t{1} << 32; }, "metadata 'ctc.blank_token_id' is invalid: value does not fit target u32"},
        {[](auto& m) { m.values["wav2vec2.head_dim"].v = std::uint32_t{8}; }, "metadata 'wav2vec2.head_dim' is invalid: head_dim 8 * n_heads 2 != hidden_size 32"},
        {[](auto& m) {
             // This row sets two keys, so its result does not depend on the positional depth that
             // the imported pack carries. With depth 0 an odd width of 15 is refused.
             m.values["wav2vec2.num_conv_pos_embeddings"].v = std::uint32_t{15};
             m.values["wav2vec2.pos_conv_depth"].v = std::uint32_t{0};
         },
         "metadata 'wav2vec2.num_conv_pos_embeddings' is invalid: num_conv_pos_embeddings 15 must be even for the SamePad crop"},
        {[](auto& m) { m.values["wav2vec2.num_conv_pos_embedding_groups"].v = std::uint32_t{5}; },
         "metadata 'wav2vec2.num_conv_pos_embedding_groups' is invalid: hidden_size 32 not divisible by groups 5"},
        {[](auto& m) { m.values["wav2vec2.ffn_dim"].v = std::uint32_t{0}; }, "metadata 'wav2vec2.ffn_dim' is invalid: value must be greater than 0"},
        {[](auto& m) { m.values["wav2vec2.n_layers"].v = std::uint32_t{100'000}; }, "metadata 'wav2vec2.n_layers' is invalid: value 100000 exceeds the architecture ceiling 512"},
        {[](auto& m) { m.values["wav2vec2.pos_conv_depth"].v = std::uint32_t{513}; },
         "metadata 'wav2vec2.pos_conv_depth' is invalid: value 513 exceeds the architecture ceiling 512"},
        {[](auto& m) {
             // The ceiling itself is allowed: 512 passes for both keys, while the rows above show
             // 513 and 100000 refused.
             m.values["wav2vec2.n_layers"].v = std::uint32_t{512};
             m.values["wav2vec2.pos_conv_depth"].v = std::uint32_t{512};
         },
         ""},
    };
    for (const Case& c : cases) {
        // Each row edits a fresh copy, so no edit leaks into the next row and the opened pack
        // stays as it was imported.
        ggml_runtime::GgufMetadata m = pack.metadata;
        c.edit(m);
        EXPECT_EQ(config_error(m), c.error);
    }
    ggml_runtime::GgufMetadata m = pack.metadata;
    // Spaces around the word are ignored but its case counts: " layer " is read as Layer here,
    // while "Layer" is refused in the table above.
    m.values["wav2vec2.feat_extract_norm"].v = std::string(" layer ");
    // A number serves as a flag, and 2 counts as true just as 1 would. The word "true" is refused
    // above because text is parsed as an integer.
    m.values["wav2vec2.conv_bias"].v = std::uint32_t{2};
    auto config = parse_wav2vec2_ctc_runtime_config(m);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->feat_extract_norm, FeatureExtractorNorm::Layer);
    EXPECT_TRUE(config->conv_bias);
    // Values of a type the key does not take raise no error for these two keys: the integer norm
    // reads as Group and the boolean conv_bias as false. For hidden_size, which is required, the
    // float in the table above is reported as a missing key instead.
    m.values["wav2vec2.feat_extract_norm"].v = std::uint32_t{1};
    m.values["wav2vec2.conv_bias"].v = true;
    config = parse_wav2vec2_ctc_runtime_config(m);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->feat_extract_norm, FeatureExtractorNorm::Group);
    EXPECT_FALSE(config->conv_bias);
}

// Checks metadata and tensor index against each other: first every variant as imported, then
// variant a's index against metadata that no longer describes it.
TEST_F(Wav2Vec2Checkpoint, EveryImportPassesTheContractAndAChangedOneNamesWhatIsMissing) {
    for (const char* variant : {"a", "b", "c5", "c4"}) {
        const Pack pack(test::imported_pack(variant));
        EXPECT_EQ(check_wav2vec2_ctc_pack_contract(pack.metadata, pack.index), std::nullopt) << variant;
    }
    const Pack pack(test::imported_pack("a"));
    ggml_runtime::GgufMetadata m = pack.metadata;
    // Only the flag changes and the index stays, so the contract now asks for convolution biases
    // that this pack does not hold. The first one it misses is that of layer 0.
    m.values["wav2vec2.conv_bias"].v = std::uint32_t{1};
    EXPECT_EQ(check_wav2vec2_ctc_pack_contract(m, pack.index),
              "runtime tensor contract validation failed: wav2vec2-ctc missing required runtime tensor 'enc.fe.0.conv.bias'");
    // m still claims conv_bias, so the missing bias from the step above remains. That the message
    // names vocab_size instead shows that the metadata is checked before the tensors.
    m.values.erase("wav2vec2.vocab_size");
    EXPECT_EQ(check_wav2vec2_ctc_pack_contract(m, pack.index),
              "wav2vec2-ctc runtime metadata contract validation failed: missing required metadata key 'wav2vec2.vocab_size' (this pack was likely "
              "produced by an outdated or incompatible conversion pipeline; re-convert or re-pull the model pack)");
    // Taken from the untouched pack metadata and not from m, whose conv_bias edit and erased key
    // would each be refused first.
    ggml_runtime::GgufMetadata wider = pack.metadata;
    // The tensor is present but was made for a width of 64, so the shape check refuses it. Pack
    // shapes list the input width first: [32, 64] here is [64, 32] in the checkpoint.
    wider.values["wav2vec2.ffn_dim"].v = std::uint32_t{128};
    EXPECT_EQ(check_wav2vec2_ctc_pack_contract(wider, pack.index),
              "runtime tensor contract validation failed: wav2vec2-ctc runtime tensor 'enc.blk.0.ffn.up.weight' has shape [32, 64]: expected shape [32, 128]");
}

TEST_F(Wav2Vec2Checkpoint, QuantizedImportsKeepTheEncoderAtQ80) {
    // Both requests must give the same tensor types in this model, so one set of expectations
    // serves the two passes. Each pass has its own temporary folder, which lets them share a file
    // name.
    for (auto q : {pack_import::ImportQuantization::Q8_0, pack_import::ImportQuantization::Q4_K}) {
        ::vestral::testing::TempDir dir;
        const auto out = dir.path() / "q.vstr";
        auto written = convert_local_wav2vec2_ctc_source_to_runtime_pack(test::import_request(test::checkpoint_folder("a"), out, q));
        ASSERT_TRUE(written) << written.error().message;
        const Pack pack(out);
        EXPECT_EQ(check_wav2vec2_ctc_pack_contract(pack.metadata, pack.index), std::nullopt);
        const auto* proj = ggml_runtime::find_gguf_tensor_entry(pack.index, "enc.blk.0.attn.q.weight");
        const auto* head = ggml_runtime::find_gguf_tensor_entry(pack.index, "ctc.head.weight");
        const auto* kernel = ggml_runtime::find_gguf_tensor_entry(pack.index, "enc.fe.1.conv.weight");
        const auto* bias = ggml_runtime::find_gguf_tensor_entry(pack.index, "enc.blk.0.attn.q.bias");
        // The lookup returns a null pointer for a name it does not find, so all four are checked
        // before they are read.
        ASSERT_TRUE(proj && head && kernel && bias);
        // Width 32 is exactly one q8_0 block of 32 values, but too short for the 256-value blocks
        // of the q4_k type. This is why the Q4_K request is expected to give q8_0 as well.
        EXPECT_EQ(proj->type_name, "q8_0");
        EXPECT_EQ(head->type_name, "q8_0");  // its input width 32 is no multiple of 256
        // Convolution kernels and biases stay out of the quantization under both requests: the
        // kernel is stored as f16 and the bias as f32.
        EXPECT_EQ(kernel->type_name, "f16");
        EXPECT_EQ(bias->type_name, "f32");
    }
}

// A GGUF reader of its own checks the keys, the token list and every name, dims and type of each
// variant's pack, and of variant a's packs written with q8_0 and with q4_k.
TEST_F(Wav2Vec2Checkpoint, AReaderOfItsOwnFindsEveryKeyAndTensorOfEachPack) {
    ::vestral::testing::TempDir dir;
    // This pack is written here and not taken from imported_pack, whose key ends in "-q" for every
    // quantization. A Q4_K request there would share its entry with the Q8_0 one used below.
    const auto q4 = dir.path() / "q4.vstr";
    auto written = convert_local_wav2vec2_ctc_source_to_runtime_pack(test::import_request(test::checkpoint_folder("a"), q4, pack_import::ImportQuantization::Q4_K));
    ASSERT_TRUE(written) << written.error().message;
    // The arguments that follow come in groups of three: the quantization the pack was written
    // with, the checkpoint folder, and the pack. The script has to be given them in this order.
    std::string command = "/usr/bin/python3 " + std::string(VESTRAL_TEST_SOURCE_DIR) + "/check_pack.py";
    for (const char* variant : {"a", "b", "c5", "c4"}) {
        command += fmt::format(" none {} {}", test::checkpoint_folder(variant).string(), test::imported_pack(variant).string());
    }
    command += fmt::format(" q8_0 {} {}", test::checkpoint_folder("a").string(), test::imported_pack("a", pack_import::ImportQuantization::Q8_0).string());
    command += fmt::format(" q4_k {} {}", test::checkpoint_folder("a").string(), q4.string());
    // A status of 0 means the script ran and found nothing to object to. The command is printed on
    // failure so that it can be run again by hand.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// How a copy of a variant's folder differs from it: its weights listed under the names `rename`
// gives each (none: dropped, two: the same payload twice), stored as BF16 when asked; its
// config.json as `edit_config` leaves it; further files beside them.
struct FolderEdit {
    // By default each weight keeps its name. The tests fill this struct with designated
    // initializers, which C++ accepts only in declaration order, so moving a field breaks calls
    // such as the one that sets rename and then variant.
    std::function<std::vector<std::string>(const std::string&)> rename = [](const std::string& n) { return std::vector<std::string>{n}; };
    bool bf16 = false;
    // When this is empty, config.json stays the plain copy. Otherwise the function changes the
    // file's text in place.
    std::function<void(std::string&)> edit_config = nullptr;
    // Pairs of file name and content. A name that is already in the folder replaces that file,
    // which is how a test supplies its own vocab.json.
    std::vector<std::pair<std::string, std::string>> files = {};
    std::string variant = "a";
};

// The edited copy imported into `output` (a temporary file when none): the refusal text, or empty.
std::string import_edited(const FolderEdit& edit, const std::filesystem::path& output = {}) {
    ::vestral::testing::TempDir dir;
    const auto from = test::checkpoint_folder(edit.variant);
    // The made folder is shared by the whole test program and by other test processes, so edits go
    // to a copy. The weights are not copied because they are rebuilt further down.
    for (const char* f : {"config.json", "vocab.json"}) std::filesystem::copy_file(from / f, dir.path() / f);
    if (edit.edit_config) {
        std::string config = ::vestral::testing::read_bytes(dir.path() / "config.json");
        edit.edit_config(config);
        // The copy may have taken over read-only permissions from the source file, so the owner's
        // write permission is added before the new text is written.
        std::filesystem::permissions(dir.path() / "config.json", std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
        ::vestral::testing::write_bytes(dir.path() / "config.json", config);
    }
    // This comes after the copies above, so that a file given by the test wins over the
    // checkpoint's own.
    for (const auto& [name, text] : edit.files) ::vestral::testing::write_bytes(dir.path() / name, text);
    std::ifstream in(from / "model.safetensors", std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    // A safetensors file starts with the length of its JSON header as 8 little-endian bytes, then
    // the header, then the payloads. The length is copied straight into an integer, which relies
    // on a little-endian machine.
    std::uint64_t header = 0;
    std::memcpy(&header, bytes.data(), 8);
    auto table = json::from_text<json::Value>(bytes.substr(8, header));
    EXPECT_TRUE(table);
    // Payloads laid out again, one after the other in the order written.
    std::string text = "{", data;
    // Every header entry is read as a tensor with a dtype, a shape and data_offsets, so the source
    // file must hold nothing else in its header.
    for (const auto& [name, entry] : *table->as_object()) {
        const auto* offsets = entry.find("data_offsets")->as_array();
        // The offsets are a begin and an end past the last byte, counted from the end of the
        // header. This is why 8 + header is added when the payload is cut out.
        const auto begin = static_cast<std::size_t>((*offsets)[0].as_number()->u64()), end = static_cast<std::size_t>((*offsets)[1].as_number()->u64());
        std::string payload = bytes.substr(8 + header + begin, end - begin);
        if (edit.bf16) {  // the upper half of each f32, rounded to nearest even
            std::string halves;
            for (std::size_t at = 0; at + 4 <= payload.size(); at += 4) {
                std::uint32_t bits = 0;
                std::memcpy(&bits, payload.data() + at, 4);
                // Adding 0x7FFF plus the lowest kept bit carries into the upper half only when the
                // value should round up. For the tie 0x3F808000 the kept half is even, and the sum
                // 0x3F80FFFF leaves 0x3F80. For 0x3F818000 it is odd, and the sum 0x3F820000 gives
                // 0x3F82.
                bits += 0x7FFF + ((bits >> 16) & 1);
                // On a little-endian machine the upper half sits in the last two of the four
                // bytes, hence the step of 2.
                halves.append(reinterpret_cast<const char*>(&bits) + 2, 2);
            }
            payload = std::move(halves);
        }
        // An empty list writes neither entry nor payload. With two names the payload is appended
        // twice, and each entry points to its own copy, so offsets never overlap.
        for (const std::string& to : edit.rename(name)) {
            // The text holds only the opening brace until the first entry is written, so a size
            // above 1 means a comma is needed. Counting source tensors would not do, since the
            // first ones may have been dropped.
            if (text.size() > 1) text += ",";
            // data.size() is the begin offset of this entry only as long as its payload has not
            // been appended, so the append has to stay below. The shape is copied unchanged, and
            // the payload size already reflects the halving for BF16.
            text += fmt::format("{}:{{\"dtype\":{},\"shape\":{},\"data_offsets\":[{},{}]}}", json::to_text(json::Value(to)),
                                edit.bf16 ? std::string("\"BF16\"") : json::to_text(*entry.find("dtype")), json::to_text(*entry.find("shape")), data.size(),
                                data.size() + payload.size());
            data += payload;
        }
    }
    text += "}";
    // Spaces bring the header to a multiple of 8 so that the payloads start aligned. A text of 61
    // bytes gets 3 spaces, and one of 64 gets none because of the outer remainder. The length
    // written below includes them.
    text += std::string((8 - text.size() % 8) % 8, ' ');
    std::ofstream out(dir.path() / "model.safetensors", std::ios::binary);
    const std::uint64_t length = text.size();
    out.write(reinterpret_cast<const char*>(&length), 8);
    out << text << data;
    // Closing flushes the stream, so the importer reads a complete file.
    out.close();
    // Without an output path the pack lands in the temporary folder and goes away with it on
    // return. Tests that want to look at the pack must pass a path of their own.
    auto written = convert_local_wav2vec2_ctc_source_to_runtime_pack(test::import_request(dir.path(), output.empty() ? dir.path() / "out.vstr" : output));
    return written ? "" : written.error().message;
}

TEST_F(Wav2Vec2Checkpoint, ImportRefusalsNameTheirTensor) {
    using Names = std::vector<std::string>;
    // Returning no names drops the head's weight and leaves every other tensor in place, so the
    // refusal can only concern that one.
    EXPECT_EQ(import_edited({.rename = [](const std::string& n) { return n == "lm_head.weight" ? Names{} : Names{n}; }}),
              "wav2vec2-ctc checkpoint is missing 'lm_head.weight'");
    // Both spellings lead to the same place in the pack as the original name: "01" is read as
    // layer 1, and the hubert prefix is mapped like the wav2vec2 one. The original is kept beside
    // its twin, so two sources claim one destination.
    for (const char* twin : {"wav2vec2.encoder.layers.01.layer_norm.bias", "hubert.encoder.layers.1.layer_norm.bias"}) {
        EXPECT_EQ(import_edited({.rename = [twin](const std::string& n) { return n == "wav2vec2.encoder.layers.1.layer_norm.bias" ? Names{n, twin} : Names{n}; }}),
                  "wav2vec2-ctc import mapped duplicate destination tensor 'enc.blk.1.attn.norm.bias'");
    }
    // Half of a weight norm pair is not taken for an absent one: the message names the half that
    // was found as well as the one that was not.
    EXPECT_EQ(import_edited({.rename = [](const std::string& n) { return n.ends_with("weight_g") ? Names{} : Names{n}; }}),
              "wav2vec2-ctc checkpoint holds 'wav2vec2.encoder.pos_conv_embed.conv.weight_v' but not 'wav2vec2.encoder.pos_conv_embed.conv.weight_g'");
    // A HuBERT checkpoint's names are its own.
    EXPECT_EQ(import_edited({.rename = [](const std::string& n) { return n.find("pos_conv_embed") != std::string::npos ? Names{} : Names{n}; }, .variant = "b"}),
              "wav2vec2-ctc checkpoint holds neither 'hubert.encoder.pos_conv_embed.conv.weight_g' and 'hubert.encoder.pos_conv_embed.conv.weight_v' nor "
              "'hubert.encoder.pos_conv_embed.conv.parametrizations.weight.original0' and "
              "'hubert.encoder.pos_conv_embed.conv.parametrizations.weight.original1'");
    EXPECT_EQ(import_edited({.rename = [](const std::string& n) { return n.ends_with("layers.1.final_layer_norm.bias") ? Names{} : Names{n}; }, .variant = "b"}),
              "wav2vec2-ctc checkpoint is missing 'hubert.encoder.layers.1.final_layer_norm.bias'");
}

// The positional convolution's tensors are checked where they are converted, and a vocab.json with
// a gap is refused at the first id it leaves out.
TEST_F(Wav2Vec2Checkpoint, PositionalAndTokenRefusalsSayWhatIsWrong) {
    using Names = std::vector<std::string>;
    // `from`'s payload also stands in for the tensor whose name ends in `as`, whose own one is dropped.
    auto standing_in = [](std::string from, std::string as) {
        // The strings are captured by value because the returned function outlives this call. The
        // name to replace is tested first, so its own payload is dropped; the donor is then listed
        // under both names, with the same prefix in front of each.
        return [from, as](const std::string& n) {
            if (n.ends_with(as)) return Names{};
            if (n.ends_with(from)) return Names{n, n.substr(0, n.size() - from.size()) + as};
            return Names{n};
        };
    };
    // Builds a vocabulary of 31 tokens with the ids 0 to 31 except 7, against a vocab_size of 32.
    // The comma depends on the text so far and not on id.
    std::string gap = "{";
    for (int id = 0; id < 32; ++id) {
        if (id != 7) gap += fmt::format("{}\"t{}\": {}", gap.size() > 1 ? ", " : "", id, id);
    }
    gap += "}";
    const std::pair<FolderEdit, std::string> cases[] = {
        {{.rename = standing_in("pos_conv_embed.conv.bias", "pos_conv_embed.conv.weight_v")}, "wav2vec2-ctc pos-conv weight_v rank 1 != 3"},
        {{.rename = [](const std::string& n) {
              // The kernel of feature layer 1 has rank 3, so it gets past the rank check that
              // stops the bias in the row above. It then fails on its 512 output channels against
              // a hidden size of 32.
              if (n.ends_with("pos_conv_embed.conv.weight_v")) return Names{};
              if (n.ends_with("feature_extractor.conv_layers.1.conv.weight")) return Names{n, "wav2vec2.encoder.pos_conv_embed.conv.weight_v"};
              return Names{n};
          }},
         "wav2vec2-ctc pos-conv out_channels 512 != hidden_size 32"},
        {{.rename = standing_in("pos_conv_embed.conv.bias", "pos_conv_embed.conv.weight_g")}, "pos-conv weight_g has 32 elements, expected kernel 16"},
        {{.rename = [](const std::string& n) { return n.ends_with("pos_conv_embed.layers.1.conv.weight") ? Names{} : Names{n}; }, .variant = "c5"},
         "data2vec pos-conv source missing 'data2vec_audio.encoder.pos_conv_embed.layers.1.conv.weight'"},
        {{.rename = standing_in("pos_conv_embed.layers.1.conv.bias", "pos_conv_embed.layers.1.conv.weight"), .variant = "c5"},
         "data2vec pos-conv 'data2vec_audio.encoder.pos_conv_embed.layers.1.conv.weight' rank 1 != 3"},
        {{.files = {{"vocab.json", gap}}}, "wav2vec2-ctc tokenizer is missing token for id 7"},
    };
    for (const auto& [edit, text] : cases) EXPECT_EQ(import_edited(edit), text);
}

// The checkpoint's geometry is checked before anything is written: each refusal quotes config.json's
// key and value, never the pack being written, and gives no advice to convert again.
TEST_F(Wav2Vec2Checkpoint, ConfigRefusalsQuoteTheCheckpointsKeyAndValue) {
    // Builds an edit that swaps the first occurrence of a piece of config.json. The assertion
    // keeps a row from passing through unedited if the fixture's formatting changes; it leaves
    // only the inner function, so the import still runs and its comparison fails too.
    auto replaced = [](std::string from, std::string to) {
        return [from, to](std::string& config) {
            const auto at = config.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            config.replace(at, from.size(), to);
        };
    };
    // The last row differs from the others: a width of 128 is acceptable as a config value, and it
    // is refused only because the checkpoint's weight has 64 rows.
    const std::pair<FolderEdit, std::string> cases[] = {
        {{.edit_config = replaced("\"num_conv_pos_embeddings\": 16", "\"num_conv_pos_embeddings\": 15")},
         "wav2vec2-ctc checkpoint config.json \"num_conv_pos_embeddings\": 15 is odd: this engine's positional convolution takes an even width"},
        {{.edit_config = replaced("\"num_attention_heads\": 2", "\"num_attention_heads\": 3")},
         "wav2vec2-ctc checkpoint config.json \"num_attention_heads\": 3 does not divide hidden_size 32"},
        {{.edit_config = replaced("\"num_conv_pos_embedding_groups\": 4", "\"num_conv_pos_embedding_groups\": 5")},
         "wav2vec2-ctc checkpoint config.json \"num_conv_pos_embedding_groups\": 5 does not divide hidden_size 32"},
        {{.edit_config = replaced("\"pad_token_id\": 0", "\"pad_token_id\": 32")},
         "wav2vec2-ctc checkpoint config.json \"pad_token_id\": 32 is not below vocab_size 32"},
        {{.edit_config = replaced("\"intermediate_size\": 64", "\"intermediate_size\": 0")},
         "wav2vec2-ctc checkpoint config.json \"intermediate_size\": 0 must be greater than 0"},
        {{.edit_config = replaced("\"feat_extract_norm\": \"group\"", "\"feat_extract_norm\": \"batch\"")},
         "wav2vec2-ctc checkpoint config.json \"feat_extract_norm\": \"batch\" is neither \"group\" nor \"layer\""},
        {{.edit_config = replaced("\"intermediate_size\": 64", "\"intermediate_size\": 128")},
         "wav2vec2-ctc checkpoint tensor 'wav2vec2.encoder.layers.0.feed_forward.intermediate_dense.weight' has shape [64, 32], its config.json "
         "geometry needs [128, 32]"},
    };
    ::vestral::testing::TempDir out;
    for (const auto& [edit, text] : cases) {
        SCOPED_TRACE(text);
        // All rows use the same path, since none of them may leave a file there. A pack written by
        // one row would make the existence check fail.
        const std::filesystem::path pack = out.path() / "refused.vstr";
        const std::string refusal = import_edited(edit, pack);
        EXPECT_EQ(refusal, text);
        EXPECT_EQ(refusal.find(out.path().string()), std::string::npos);
        EXPECT_EQ(refusal.find("re-convert"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(pack));
    }
}

// The positional kernel's weight norm saved in the parametrization form imports to the pack its
// weight_g / weight_v form gives, byte for byte; both forms at once are refused.
TEST_F(Wav2Vec2Checkpoint, AParametrizedWeightNormImportsToTheSamePack) {
    using Names = std::vector<std::string>;
    ::vestral::testing::TempDir out;
    for (const std::string variant : {"a", "b"}) {
        SCOPED_TRACE(variant);
        const auto plain = out.path() / (variant + "-plain.vstr"), parametrized = out.path() / (variant + "-parametrized.vstr");
        // The plain pack is also made through import_edited, and not taken from imported_pack.
        // Both sides then come from folders rebuilt in the same way, and the spelling of the names
        // is the only difference a byte comparison can see.
        ASSERT_EQ(import_edited({.variant = variant}, plain), "");
        // The magnitude, ending in _g, becomes original0 and the direction original1. So
        // "pos_conv_embed.conv.weight_g" turns into
        // "pos_conv_embed.conv.parametrizations.weight.original0". The underscore in the searched
        // text keeps ordinary names ending in conv.weight untouched.
        auto spelled = [](const std::string& n) {
            const auto at = n.find("conv.weight_");
            if (at == std::string::npos) return Names{n};
            return Names{n.substr(0, at) + "conv.parametrizations.weight.original" + (n.ends_with("_g") ? "0" : "1")};
        };
        ASSERT_EQ(import_edited({.rename = spelled, .variant = variant}, parametrized), "");
        EXPECT_EQ(::vestral::testing::read_bytes(parametrized), ::vestral::testing::read_bytes(plain));
    }
    // Only the magnitude is listed a second time, under its other name. That single overlap is
    // enough for the refusal, without a second direction.
    auto both = [](const std::string& n) {
        if (!n.ends_with("conv.weight_g")) return Names{n};
        return Names{n, n.substr(0, n.size() - std::string("weight_g").size()) + "parametrizations.weight.original0"};
    };
    EXPECT_EQ(import_edited({.rename = both}),
              "wav2vec2-ctc checkpoint holds the positional convolution's weight norm twice, as 'wav2vec2.encoder.pos_conv_embed.conv.weight_g' and as "
              "'wav2vec2.encoder.pos_conv_embed.conv.parametrizations.weight.original0'");
}

// preprocessor_config.json's do_normalize goes into the pack; without the file, or without the
// key, the waveform is normalised.
TEST_F(Wav2Vec2Checkpoint, ThePreprocessorsNormalisationIsRecordedInThePack) {
    ::vestral::testing::TempDir out;
    // Each row pairs the extra files with the number expected in the pack. The first has no
    // preprocessor file, and the second has one that lacks the key.
    const std::pair<std::vector<std::pair<std::string, std::string>>, std::uint32_t> cases[] = {
        {{}, 1},
        {{{"preprocessor_config.json", R"({"feature_size": 1, "sampling_rate": 16000})"}}, 1},
        {{{"preprocessor_config.json", R"({"do_normalize": true})"}}, 1},
        {{{"preprocessor_config.json", R"({"do_normalize": false, "return_attention_mask": false})"}}, 0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const auto path = out.path() / fmt::format("{}.vstr", i);
        ASSERT_EQ(import_edited({.files = cases[i].first}, path), "");
        const Pack pack(path);
        const auto it = pack.metadata.values.find("wav2vec2.do_normalize");
        ASSERT_NE(it, pack.metadata.values.end());
        // The flag is stored as a 32-bit number, 1 or 0. Reading it as that exact type makes the
        // test fail if the importer ever writes it as another type.
        EXPECT_EQ(std::get<std::uint32_t>(it->second.v), cases[i].second);
        auto config = parse_wav2vec2_ctc_runtime_config(pack.metadata);
        ASSERT_TRUE(config);
        EXPECT_EQ(config->do_normalize, cases[i].second == 1);
    }
    // A value that is not a boolean stops the import and does not fall back to the default. Only
    // the refusal is checked here, not its wording.
    EXPECT_NE(import_edited({.files = {{"preprocessor_config.json", R"({"do_normalize": "no"})"}}}), "");
}

// A pack whose preprocessor does not normalise hands its encoder the waveform as it is: the
// reference's logits of the raw clip; the usual pack those of the normalised one.
TEST_F(Wav2Vec2Checkpoint, APackThatDoesNotNormaliseEncodesTheWaveformAsItIs) {
    ::vestral::testing::TempDir out;
    // The second entry of each row is both the key of the reference logits and the stem of the
    // pack's file name.
    const std::pair<std::vector<std::pair<std::string, std::string>>, std::string> cases[] = {
        {{{"preprocessor_config.json", R"({"do_normalize": false})"}}, "logits.b.raw"}, {{}, "logits.b"}};
    for (const auto& [files, reference] : cases) {
        SCOPED_TRACE(reference);
        const auto path = out.path() / (reference + ".vstr");
        ASSERT_EQ(import_edited({.files = files, .variant = "b"}, path), "");
        auto source = ggml_runtime::open_runtime_source(path);
        ASSERT_TRUE(source);
        auto prepared = build_wav2vec2_ctc_prepared_runtime(*source, false);
        ASSERT_TRUE(prepared) << prepared.error();
        // The samples passed in are the same for both packs. The config read from the pack decides
        // whether they are normalised on the way to the encoder, so a lost flag would show in the
        // logits.
        auto logits = compute_wav2vec2_ctc_logits(*prepared->runtime, wav2vec2_encoder_input(prepared->config, test::clip_samples()));
        ASSERT_TRUE(logits) << logits.error().to_string();
        // The bound is relative to the largest value, so small rounding differences between the
        // two implementations pass, while a wrong choice of normalisation should not.
        EXPECT_LT(nn::test::relative_to_largest(logits->values, test::reference()[reference].values), 2e-3);
    }
}

TEST_F(Wav2Vec2Checkpoint, ABf16SourceImportsIntoTheSamePack) {
    ::vestral::testing::TempDir out;
    const auto path = out.path() / "bf16.vstr";
    ASSERT_EQ(import_edited({.bf16 = true}, path), "");
    const Pack bf16(path), f32(test::imported_pack("a"));
    EXPECT_EQ(check_wav2vec2_ctc_pack_contract(bf16.metadata, bf16.index), std::nullopt);
    // Shapes and types are compared, but not values, because BF16 keeps only the upper half of
    // each f32. The names cover a convolution kernel, a feed-forward matrix, the folded positional
    // kernel and a bias.
    for (const char* name : {"enc.fe.0.conv.weight", "enc.blk.1.ffn.up.weight", "enc.posconv.weight", "ctc.head.bias"}) {
        const auto* a = ggml_runtime::find_gguf_tensor_entry(bf16.index, name);
        const auto* b = ggml_runtime::find_gguf_tensor_entry(f32.index, name);
        ASSERT_TRUE(a && b) << name;
        EXPECT_EQ(a->dims, b->dims) << name;
        EXPECT_EQ(a->type_name, b->type_name) << name;
    }
}

// Each weight becomes g * v / norm, where the norm is taken over all output and input channels at
// one kernel position. In the first case the norms are 3 and 4, giving 1 * 3 / 3 = 1 and 2 * 4 / 4
// = 2.
TEST(Wav2Vec2Blocks, TheWeightNormFoldScalesEachKernelPositionToItsMagnitude) {
    // v [O 1, I 1, K 2] = (3, 4): each position has its own norm, so w = g.
    auto folded = nn::normalize_pos_conv_weight(std::vector<float>{1, 2}, std::vector<float>{3, 4}, std::vector<std::uint64_t>{1, 1, 2});
    ASSERT_TRUE(folded) << folded.error();
    EXPECT_EQ(*folded, (std::vector<float>{1, 2}));
    // Here two output channels share a single kernel position, so their norm is sqrt(9 + 16) = 5.
    // The results are 10 * 3 / 5 = 6 and 10 * 4 / 5 = 8.
    auto shared = nn::normalize_pos_conv_weight(std::vector<float>{10}, std::vector<float>{3, 4}, std::vector<std::uint64_t>{2, 1, 1});
    ASSERT_TRUE(shared);
    EXPECT_EQ(*shared, (std::vector<float>{6, 8}));
}

// The fold's refusals: the direction's size is checked before the magnitude's, and a kernel
// position whose directions are all zero, or not finite, is named.
TEST(Wav2Vec2Blocks, TheWeightNormFoldRefusesWhatItCannotScale) {
    // g is the magnitude per kernel position and v the direction, laid out as shape says: outputs,
    // inputs, kernel positions.
    struct Case {
        std::vector<float> g, v;
        std::vector<std::uint64_t> shape;
        const char* message;
    };
    // In the first row both sizes are wrong, 3 directions for 2 and 1 magnitude for 2, so its
    // message proves the order of the checks. In the third, position 1 takes the second and fifth
    // directions, both 0, while position 0 has 3 and 4.
    for (const Case& k : {Case{{1}, {3, 4, 5}, {1, 1, 2}, "pos-conv weight_v has 3 elements, expected 1x1x2=2"},
                          Case{{1}, {3, 4}, {1, 1, 2}, "pos-conv weight_g has 1 elements, expected kernel 2"},
                          Case{{1, 2, 3}, {3, 0, 4, 4, 0, 1}, {2, 1, 3}, "pos-conv weight_v norm at kernel pos 1 is zero"}}) {
        auto folded = nn::normalize_pos_conv_weight(k.g, k.v, k.shape);
        ASSERT_FALSE(folded) << k.message;
        EXPECT_EQ(folded.error(), k.message);
    }
    // A NaN or infinite direction is refused as such, not taken for an empty position.
    for (const float bad : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
        // Position 0 holds a plain 3, so the message has to name position 1, where the bad value
        // sits.
        auto folded = nn::normalize_pos_conv_weight(std::vector<float>{1, 1}, std::vector<float>{3, bad}, std::vector<std::uint64_t>{1, 1, 2});
        ASSERT_FALSE(folded) << bad;
        EXPECT_EQ(folded.error(), "pos-conv weight_v norm at kernel pos 1 is not finite");
    }
}

TEST(Wav2Vec2Blocks, TheBlockStackMustMatchTheLayersBound) {
    // Equal counts are accepted; the call below differs by one layer and must be refused.
    EXPECT_TRUE(check_wav2vec2_ctc_block_stack(2, 2));
    auto mismatch = check_wav2vec2_ctc_block_stack(2, 1);
    ASSERT_FALSE(mismatch);
    // A reverse search limited to position 0 tests whether the text starts with this prefix. What
    // follows it may vary.
    EXPECT_EQ(mismatch.error().rfind("wav2vec2-ctc encoder block-stack descriptor mismatch: LayerCountMismatch", 0), 0u) << mismatch.error();
    // These numbers are the role codes the classifier returns. An encoder weight gives 0, a weight
    // outside the encoder 1, and a bias 5.
    EXPECT_EQ(classify_wav2vec2_tensor_role("enc.fp.proj.weight"), 0);
    EXPECT_EQ(classify_wav2vec2_tensor_role("ctc.head.weight"), 1);
    EXPECT_EQ(classify_wav2vec2_tensor_role("ctc.head.bias"), 5);
    // The suffix includes its dot: ".weight" alone already counts as a weight, while "weight"
    // without the dot falls to 5 like the bias.
    EXPECT_EQ(classify_wav2vec2_tensor_role(".weight"), 1);
    EXPECT_EQ(classify_wav2vec2_tensor_role("weight"), 5);
}

}  // namespace
}  // namespace vestral::models::wav2vec2_ctc

namespace vestral::models::wav2vec2_ctc {
namespace {

// The inside of a JSON object without its braces, so that tests can add keys after it. The
// hidden_size pair must stay first and keep its length: with its comma and space it takes 19
// characters, and the tests below cut exactly that many to leave it out.
constexpr std::string_view kRequired =
    R"("hidden_size": 32, "num_hidden_layers": 2, "num_attention_heads": 2, "intermediate_size": 64, "vocab_size": 32, "pad_token_id": 0,
       "num_conv_pos_embeddings": 16, "num_conv_pos_embedding_groups": 4)";

TEST(Wav2Vec2Config, DefaultsUnknownKeysAndTheData2VecTreatment) {
    // Doubled braces stand for single ones in the format string, and the lone pair takes the
    // required keys. The nested object checks that an unknown key is skipped with everything
    // inside it, including arrays and null.
    auto plain = json::from_text<Wav2Vec2ConfigJson>(fmt::format(R"({{{}, "conv_dim": [512, 512], "nested": {{"a": [1, {{"b": null}}]}}}})", kRequired));
    ASSERT_TRUE(plain) << plain.error().to_string();
    EXPECT_EQ(plain->model_type, "wav2vec2");
    EXPECT_EQ(plain->feat_extract_norm, "group");
    EXPECT_FALSE(plain->do_stable_layer_norm);
    EXPECT_FALSE(plain->conv_bias);
    // With the key absent the field is 0, which a reader can tell apart from a given width.
    EXPECT_EQ(plain->conv_pos_kernel_size, 0u);
    EXPECT_FALSE(plain->data2vec());
    for (auto [type, data2vec] : {std::pair{"hubert", false}, {"data2vec-audio", true}}) {
        auto typed = json::from_text<Wav2Vec2ConfigJson>(fmt::format(R"({{{}, "model_type": "{}"}})", kRequired, type));
        ASSERT_TRUE(typed);
        EXPECT_EQ(typed->data2vec(), data2vec) << type;
    }
    // This check needs nothing but model_type, so it can sort checkpoints before the required keys
    // are demanded.
    EXPECT_TRUE(is_wav2vec2_checkpoint_config(R"({"model_type": "hubert"})"));
    EXPECT_FALSE(is_wav2vec2_checkpoint_config(R"({"model_type": "whisper"})"));
    EXPECT_FALSE(json::from_text<Wav2Vec2ConfigJson>(R"({"hidden_size": 32})"));
    // The cut removes the valid hidden_size, so 768.0 is the only one given. It is refused
    // although its value is whole, because an integer may not be written with a fraction.
    EXPECT_FALSE(json::from_text<Wav2Vec2ConfigJson>(fmt::format(R"({{{}, "hidden_size": 768.0}})", std::string(kRequired).substr(19))));
}

// Keys match byte for byte: a near miss is an unknown key, skipped whatever it holds.
TEST(Wav2Vec2Config, KeysMatchExactly) {
    // Three near misses carry the value 7: one differs in case, one has a trailing space, and one
    // lacks the final s. If any were matched loosely, the 32 or 16 expected below would become 7.
    auto read = json::from_text<Wav2Vec2ConfigJson>(
        fmt::format(R"({{{}, "Hidden_Size": 7, "hidden_size ": 7, "num_conv_pos_embedding": 7, "layer_norm_eps": 1e-5,
                        "conv_pos_kernel_size": 12, "model_type": "hubert"}})",
                    kRequired));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->hidden_size, 32u);
    EXPECT_EQ(read->num_conv_pos_embeddings, 16u);
    EXPECT_EQ(read->conv_pos_kernel_size, 12u);
    EXPECT_EQ(read->model_type, "hubert");
    // With the real hidden_size cut off, the capitalised key holds a fitting value but does not
    // stand in for it, so the required key counts as missing.
    EXPECT_FALSE(json::from_text<Wav2Vec2ConfigJson>(std::string("{") + std::string(kRequired).substr(19) + R"(, "Hidden_Size": 32})"));
}

}  // namespace
}  // namespace vestral::models::wav2vec2_ctc
