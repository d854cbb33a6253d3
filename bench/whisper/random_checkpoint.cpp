/*
 * Turns a width and a layer count into a list of named tensors, fills them with seeded random half
 * floats and writes them as one safetensors file. The fixture supplies the other files, and its
 * config.json is rewritten so that its sizes agree with the tensors. The tensor list is walked
 * twice in the same order, first for the header and then for the data, so the offsets announced
 * match the bytes that follow.
 */
#include "random_checkpoint.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "fixture_pack.h"
#include "shared/random_values.h"

namespace bench {
namespace {

struct Tensor {
    std::string name;
    std::vector<std::uint64_t> shape;  // outermost first, as PyTorch stores it
    float scale, offset;               // values uniform in offset ± scale
};

// The head count is not used here: heads split the width without changing a tensor's shape, so it
// reaches the checkpoint only through config.json.
std::vector<Tensor> checkpoint_tensors(const CheckpointShape& s) {
    // The factor 4 must stay equal to the one behind the ffn_dim keys in config_text; width 384
    // gives f = 1536 in both.
    const std::uint64_t d = s.width, f = 4 * s.width;
    const float w = 0.02f;
    std::vector<Tensor> t{{"model.encoder.conv1.weight", {d, 80, 3}, w, 0},  {"model.encoder.conv1.bias", {d}, w, 0},
                          {"model.encoder.conv2.weight", {d, d, 3}, w, 0},   {"model.encoder.conv2.bias", {d}, w, 0},
                          {"model.encoder.embed_positions.weight", {1500, d}, 1, 0},
                          {"model.encoder.layer_norm.weight", {d}, w, 1},    {"model.encoder.layer_norm.bias", {d}, w, 0},
                          {"model.decoder.embed_tokens.weight", {51865, d}, w, 0},
                          {"model.decoder.embed_positions.weight", {448, d}, w, 0},
                          {"model.decoder.layer_norm.weight", {d}, w, 1},    {"model.decoder.layer_norm.bias", {d}, w, 0}};
    auto attention = [&](const std::string& at) {
        for (const char* p : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
            t.push_back({fmt::format("{}.{}.weight", at, p), {d, d}, w, 0});
            // Whisper's key projection has no bias, so one attention block adds seven tensors, not
            // eight.
            if (std::strcmp(p, "k_proj") != 0) t.push_back({fmt::format("{}.{}.bias", at, p), {d}, w, 0});
        }
    };
    // The scale is centred on 1, between 0.98 and 1.02, and the bias on 0, so a random norm stays
    // close to a plain normalisation.
    auto norm = [&](const std::string& at) {
        t.push_back({at + ".weight", {d}, w, 1});
        t.push_back({at + ".bias", {d}, w, 0});
    };
    auto feed_forward = [&](const std::string& at) {
        t.push_back({at + ".fc1.weight", {f, d}, w, 0});
        t.push_back({at + ".fc1.bias", {f}, w, 0});
        t.push_back({at + ".fc2.weight", {d, f}, w, 0});
        t.push_back({at + ".fc2.bias", {d}, w, 0});
        norm(at + ".final_layer_norm");
    };
    // Each pass adds 15 encoder and 24 decoder tensors; with the 11 fixed ones, 4 layers give 11 +
    // 4 * 39 = 167.
    for (std::uint64_t l = 0; l < s.layers; ++l) {
        const std::string enc = fmt::format("model.encoder.layers.{}", l), dec = fmt::format("model.decoder.layers.{}", l);
        attention(enc + ".self_attn");
        norm(enc + ".self_attn_layer_norm");
        feed_forward(enc);
        attention(dec + ".self_attn");
        norm(dec + ".self_attn_layer_norm");
        attention(dec + ".encoder_attn");
        norm(dec + ".encoder_attn_layer_norm");
        feed_forward(dec);
    }
    return t;
}

// An empty shape counts as one element, the product's starting value.
std::uint64_t elements(const Tensor& t) {
    std::uint64_t n = 1;
    for (std::uint64_t x : t.shape) n *= x;
    return n;
}

// The tensors as F16, written a tensor at a time.
bool write_safetensors(const std::filesystem::path& path, const std::vector<Tensor>& tensors) {
    // Starting with the metadata entry lets every tensor entry begin with a comma.
    std::string header = R"({"__metadata__":{"format":"pt"})";
    std::uint64_t offset = 0;
    for (const Tensor& t : tensors) {
        // Offsets count bytes from the end of the header, two per element, end exclusive. At width
        // 384 the first tensor has 384 * 80 * 3 = 92160 elements and spans 0 to 184320; the next
        // starts at 184320.
        header += fmt::format(R"(,"{}":{{"dtype":"F16","shape":[{}],"data_offsets":[{},{}]}})", t.name, fmt::join(t.shape, ","),
                              offset, offset + 2 * elements(t));
        offset += 2 * elements(t);
    }
    header += "}";
    std::ofstream out(path, std::ios::binary);
    const std::uint64_t n = header.size();
    // The format wants the header length first, as eight little-endian bytes; this writes the
    // host's byte order.
    out.write(reinterpret_cast<const char*>(&n), 8);
    out << header;
    RandomValues random(17);
    for (const Tensor& t : tensors) {
        std::vector<std::uint16_t> halves;
        halves.reserve(elements(t));
        for (float v : random(elements(t), t.scale, t.offset)) halves.push_back(vestral::ggml_runtime::float_to_half(v));
        out.write(reinterpret_cast<const char*>(halves.data()), static_cast<std::streamsize>(2 * halves.size()));
    }
    // A stream's failed state sticks, so this one test also reports a failed open.
    return static_cast<bool>(out);
}

// The fixture's config with the shape's widths, depths and heads.
std::string config_text(const std::string& fixture_config, const CheckpointShape& s) {
    std::string text = fixture_config;
    const std::pair<const char*, std::uint64_t> keys[] = {
        {"d_model", s.width},        {"encoder_layers", s.layers},          {"decoder_layers", s.layers},
        {"num_hidden_layers", s.layers}, {"encoder_attention_heads", s.heads}, {"decoder_attention_heads", s.heads},
        {"encoder_ffn_dim", 4 * s.width}, {"decoder_ffn_dim", 4 * s.width}};
    for (const auto& [key, value] : keys) {
        // The quotes in the pattern keep a key from matching inside a longer name. It expects one
        // space after the colon and a plain integer; a key not found that way leaves the text as
        // it was. At width 384, "d_model": 192 becomes "d_model": 384.
        text = std::regex_replace(text, std::regex(fmt::format(R"("{}": [0-9]+)", key)), fmt::format(R"("{}": {})", key, value));
    }
    return text;
}

}  // namespace

bool write_random_whisper_checkpoint(const std::filesystem::path& dir, const CheckpointShape& shape) {
    const std::filesystem::path fixture = fixture_dir();
    std::error_code ec;
    // The folder must not exist yet: create_directories returns true only when it has created one.
    if (fixture.empty() || !std::filesystem::create_directories(dir, ec)) return false;
    for (const auto& entry : std::filesystem::directory_iterator(fixture)) {
        const std::string name = entry.path().filename().string();
        // The weights and the config are skipped because they are written below with the new
        // shape.
        if (!entry.is_regular_file() || name == "model.safetensors" || name == "config.json" || name == "README.md") continue;
        if (!std::filesystem::copy_file(entry.path(), dir / name, ec)) return false;
    }
    std::ifstream in(fixture / "config.json");
    const std::string config{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::ofstream(dir / "config.json") << config_text(config, shape);
    return write_safetensors(dir / "model.safetensors", checkpoint_tensors(shape));
}

}  // namespace bench
