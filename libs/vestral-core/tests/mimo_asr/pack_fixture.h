/*
 * Supplies the packs that the MiMo tests load, built from files that a Python script leaves in a
 * folder. Records reads the script's binary output; tiny_tensors copies the weights into an
 * editable map and tiny_metadata builds the matching keys; write_pack turns both into a GGUF file.
 * Tests change the copies before writing, so the shared records stay as they were read. The folder
 * and each record file are loaded once per process, on first use, and MimoPack skips its tests
 * when the folder is not ready, so nothing here should be read outside such a fixture without that
 * check.
 */
#pragma once
// The MiMo-ASR test packs: the seeded weights and reference of make_pack.py (made once per script
// content), written as a GGUF pack with the family's metadata (convolution kernels in F16), with
// optional edits of metadata or tensors; the chain pack whose backbone says "hi"; and the overfit
// pack that says its two espeak-ng clips.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/half_float.h"
#include "execution_scope.h"
#include "packs/gguf_write.h"
#include "script_folder.h"
#include "test_support.h"

namespace vestral::models::mimo_asr::test {

using ggml_runtime::PackMetadataMap;
using ggml_runtime::PackMetadataValue;

// The folder of make_pack.py; other programs name the script's folder before including this.
#ifndef VESTRAL_MIMO_SCRIPT_DIR
#define VESTRAL_MIMO_SCRIPT_DIR VESTRAL_TEST_SOURCE_DIR
#endif
inline const testing::ScriptFolder& made_folder() {
    static const std::filesystem::path here = VESTRAL_MIMO_SCRIPT_DIR;
    // Uses the path initialised on the line above, so the two statics must keep this order.
    static const testing::ScriptFolder made = testing::checked_script_folder("vestral-mimo-asr-pack", here, "make_pack.py",
                                                                            {here / "overfit.safetensors", here / "../../../../scripts/greedy_steps.py",
                                                                             here / "../../../../scripts/overfit_training.py"});
    return made;
}

// With the fastest dimension first, {32, 200} means 200 rows of 32 values, and column c of row r
// is values[r * 32 + c].
struct Record {
    std::vector<std::int64_t> dims;  // fastest first
    std::vector<float> values;
};

// The records of a VNNG file (scripts/vnng.py) by name.
class Records {
public:
    // Reads a magic word and a record count, then for each record the name's length, the name, the
    // rank, the 64-bit dimensions and the 32-bit floats. Bytes go straight into the variables, so
    // the file must have the host's byte order.
    explicit Records(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        char magic[4] = {};
        std::uint32_t count = 0;
        in.read(magic, 4).read(reinterpret_cast<char*>(&count), 4);
        EXPECT_TRUE(in && std::string(magic, 4) == "VNNG") << path;
        // A failed read ends the loop at its next test, and the check after the loop then reports
        // the file as cut short.
        for (std::uint32_t r = 0; in && r < count; ++r) {
            std::uint32_t length = 0, rank = 0;
            in.read(reinterpret_cast<char*>(&length), 4);
            std::string name(length, '\0');
            in.read(name.data(), length).read(reinterpret_cast<char*>(&rank), 4);
            Record record;
            record.dims.resize(rank);
            in.read(reinterpret_cast<char*>(record.dims.data()), rank * 8);
            // Starting from 1 lets a record of rank 0 hold a single value.
            std::size_t n = 1;
            for (std::int64_t d : record.dims) n *= static_cast<std::size_t>(d);
            record.values.resize(n);
            in.read(reinterpret_cast<char*>(record.values.data()), static_cast<std::streamsize>(n * 4));
            records_[name] = std::move(record);
        }
        EXPECT_TRUE(in) << path;
    }
    const Record& operator[](const std::string& name) const {
        auto it = records_.find(name);
        EXPECT_NE(it, records_.end()) << name;
        return it->second;
    }
    const std::map<std::string, Record>& all() const { return records_; }

private:
    std::map<std::string, Record> records_;
};

inline const Records& reference() {
    static const Records records(made_folder().path / "reference.bin");
    return records;
}

inline const Records& weights() {
    static const Records records(made_folder().path / "weights.bin");
    return records;
}

inline const Records& overfit_weights() {
    static const Records records(made_folder().path / "overfit" / "weights.bin");
    return records;
}

// A token's id is its line number counted from 0, so the order of the lines matters and an empty
// line would still take an id.
inline std::vector<std::string> vocabulary() {
    std::ifstream in(made_folder().path / "tokens.txt", std::ios::binary);
    std::vector<std::string> tokens;
    for (std::string line; std::getline(in, line);) tokens.push_back(line);
    return tokens;
}

// The special tokens take consecutive ids from 257, in the order of the name list in
// tiny_metadata.
inline std::uint32_t special_id(std::size_t position) { return 257 + static_cast<std::uint32_t>(position); }

// The metadata of the tiny model, as the pack stores it.
inline PackMetadataMap tiny_metadata() {
    auto u = [](std::uint32_t v) { return PackMetadataValue{v}; };
    auto f = [](float v) { return PackMetadataValue{v}; };
    auto b = [](bool v) { return PackMetadataValue{v}; };
    // The vocabulary size below is counted from this same list, so the key and the list cannot
    // drift apart.
    const std::vector<std::string> tokens = vocabulary();
    PackMetadataMap m{
        {"general.architecture", {std::string("mimo-asr")}}, {"vestral.model.architecture", {std::string("mimo-asr")}},
        {"vestral.model.id", {std::string("tiny-mimo-asr")}}, {"vestral.package.version", {std::string("1")}},
        {"vestral.model.family", {std::string("mimo-asr")}}, {"vestral.audio.frontend", {std::string("mimo-tokenizer-rvq-v0")}},
        {"vestral.decode.policy", {std::string("mimo-asr.greedy.seq2seq.v0")}}, {"vestral.tokenizer.id", {std::string("mimo-asr.gpt2-bpe.v0")}},
        {"mimo.llm.block_count", u(2)}, {"mimo.llm.embedding_length", u(32)}, {"mimo.llm.attention.head_count", u(4)},
        {"mimo.llm.attention.head_count_kv", u(2)}, {"mimo.llm.attention.key_length", u(8)}, {"mimo.llm.feed_forward_length", u(64)},
        {"mimo.llm.vocab_size", u(static_cast<std::uint32_t>(tokens.size()))}, {"mimo.llm.context_length", u(1024)},
        {"mimo.llm.attention.layer_norm_rms_epsilon", f(1e-6f)}, {"mimo.llm.rope.freq_base", f(10000.0f)},
        {"mimo.llm.attention.qkv_bias", b(true)}, {"mimo.llm.attention.qk_norm", b(false)},
        {"mimo.audio.channels", u(2)}, {"mimo.audio.group_size", u(4)},
        {"mimo.inlocal.block_count", u(1)}, {"mimo.inlocal.embedding_length", u(16)}, {"mimo.inlocal.attention.head_count", u(2)},
        {"mimo.inlocal.attention.head_dim", u(8)}, {"mimo.inlocal.feed_forward_length", u(32)}, {"mimo.inlocal.full_attention", b(true)},
        {"mimo.inlocal.rope.freq_base", f(10000.0f)},
        {"mimo.tok.block_count", u(2)}, {"mimo.tok.embedding_length", u(32)}, {"mimo.tok.attention.head_count", u(4)},
        {"mimo.tok.feed_forward_length", u(64)}, {"mimo.tok.encoder.skip_layer_id", u(1)}, {"mimo.tok.conv.kernel_size", u(3)},
        {"mimo.tok.conv1.stride", u(1)}, {"mimo.tok.conv2.stride", u(2)}, {"mimo.tok.down_sample.stride", u(2)},
        {"mimo.tok.rope.freq_base", f(10000.0f)}, {"mimo.tok.rvq.num_quantizers_packed", u(2)},
        {"mimo.tok.rvq.codebook_sizes", {std::vector<std::uint32_t>{16, 16}}},
        {"mimo.mel.sample_rate", u(16000)}, {"mimo.mel.n_fft", u(400)}, {"mimo.mel.hop_length", u(160)}, {"mimo.mel.win_length", u(400)},
        {"mimo.mel.n_mels", u(128)}, {"mimo.mel.log_clip", f(1e-5f)},
        {"tokenizer.ggml.model", {std::string("gpt2")}}, {"tokenizer.ggml.tokens", {tokens}},
        {"tokenizer.ggml.merges", {std::vector<std::string>{"Ġ Ġ"}}},
    };
    // The position of a name in this array decides its id: im_start_id gets 257, im_end_id 258,
    // and eostm_id, the eighth, 264. Reordering the names would change the pack.
    const char* specials[] = {"mimo.special.im_start_id", "mimo.special.im_end_id", "mimo.special.eos_id",  "mimo.special.sosp_id",
                              "mimo.special.eosp_id",     "mimo.special.empty_id",  "mimo.special.eot_id", "mimo.special.eostm_id"};
    for (std::size_t i = 0; i < 8; ++i) m[specials[i]] = u(special_id(i));
    return m;
}

// Must equal special_id(1), the id given to im_end_id.
inline constexpr std::uint32_t kImEnd = 258;

// Values are kept as 32-bit floats whatever the type says; the type only selects how write_pack
// stores them.
struct PackTensorEdit {
    std::vector<std::uint64_t> dims;
    std::vector<float> values;
    ggml_runtime::GgufPackTensorType type = ggml_runtime::GgufPackTensorType::F32;
};
using PackTensors = std::map<std::string, PackTensorEdit>;

// Picks the audio tokenizer's convolution and down-sampling weights. "audiotok.conv2.weight"
// qualifies, while a bias, or a convolution weight under another prefix, stays F32.
inline bool stored_f16(const std::string& name) { return name.find(".weight") != std::string::npos && name.starts_with("audiotok.") &&
                                                          (name.find("conv") != std::string::npos || name.find("down_sample.weight") != std::string::npos); }

// Returns a fresh copy on each call, so a test may change it freely. The default argument is
// evaluated only when no records are passed, so the overfit weights can be used without loading
// the tiny ones.
inline PackTensors tiny_tensors(const Records& records = weights()) {
    PackTensors out;
    for (const auto& [name, t] : records.all()) {
        PackTensorEdit e{{t.dims.begin(), t.dims.end()}, t.values};
        if (stored_f16(name)) e.type = ggml_runtime::GgufPackTensorType::F16;
        out[name] = std::move(e);
    }
    return out;
}

// Encodes every tensor first and builds the descriptors in a second pass. A failed write is
// recorded as a test failure, and the path is returned all the same.
inline std::filesystem::path write_pack(const std::filesystem::path& path, const PackMetadataMap& metadata, const PackTensors& tensors) {
    std::vector<std::vector<unsigned char>> bytes;
    std::vector<ggml_runtime::GgufPackTensor> pack;
    for (const auto& [name, t] : tensors) {
        std::vector<unsigned char> data;
        if (t.type == ggml_runtime::GgufPackTensorType::F16) {
            for (float v : t.values) {
                // Half floats are written low byte first: 1.0 becomes 0x3C00 and is stored as 00
                // 3C.
                const std::uint16_t h = ggml_runtime::float_to_half(v);
                data.push_back(static_cast<unsigned char>(h & 0xFF));
                data.push_back(static_cast<unsigned char>(h >> 8));
            }
        } else {
            data.resize(t.values.size() * 4);
            std::memcpy(data.data(), t.values.data(), data.size());
        }
        bytes.push_back(std::move(data));
    }
    std::size_t i = 0;
    // The map iterates in the same sorted order as in the first pass, which is what pairs bytes[i]
    // with the right name.
    for (const auto& [name, t] : tensors) pack.push_back({name, t.dims, bytes[i++], t.type});
    auto written = ggml_runtime::write_gguf_pack(path, metadata, pack);
    EXPECT_TRUE(written) << (written ? "" : written.error().message);
    return path;
}

// The chain pack: every layer's output and down projection zero, so a position's final row is its
// token's embedding; "\n" (Ċ), "h" and "i" on unit axes; "h" follows "\n", "i" follows "h", the end
// of the turn follows "i", every other output row zero.
inline PackTensors chain_tensors() {
    PackTensors t = tiny_tensors();
    for (auto& [name, e] : t) {
        // With these projections at zero, attention and feed-forward add nothing to the residual
        // stream, so earlier tokens and the audio cannot influence a position's row.
        if (name.starts_with("blk.") && (name.ends_with("attn_output.weight") || name.ends_with("ffn_down.weight"))) std::fill(e.values.begin(), e.values.end(), 0.0f);
    }
    constexpr std::uint64_t d = 32;
    auto& embd = t["token_embd.weight"].values;
    auto& out = t["output.weight"].values;
    // Clearing the whole head first leaves a logit of 0 for every token that does not get an entry
    // in the loop below.
    std::fill(out.begin(), out.end(), 0.0f);
    // Each entry of chain is answered by the entry of next at the same index, on an axis of its
    // own. For axis 0, the embedding of '\n' (id 10) gets 1 at 10 * 32 + 0 and the output row of
    // 'h' (id 104) gets 10 at 104 * 32 + 0, so 'h' alone scores above 0 after a newline.
    const std::uint32_t chain[] = {'\n', 'h', 'i'};
    const std::uint32_t next[] = {'h', 'i', kImEnd};
    for (std::uint32_t axis = 0; axis < 3; ++axis) {
        // The seeded row has to be cleared before its single 1 is set, or its other values would
        // leak onto the other axes and score several successors.
        std::fill(embd.begin() + chain[axis] * d, embd.begin() + (chain[axis] + 1) * d, 0.0f);
        embd[chain[axis] * d + axis] = 1.0f;
        out[next[axis] * d + axis] = 10.0f;
    }
    // Equal scales keep the final norm from favouring one axis over another.
    std::fill(t["output_norm.weight"].values.begin(), t["output_norm.weight"].values.end(), 1.0f);
    return t;
}

class MimoPack : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so no body reaches the record files
        // when the folder is not ready.
        if (!made_folder().ready) GTEST_SKIP() << "torch is not installed";
    }
};

}  // namespace vestral::models::mimo_asr::test
