/*
 * Checks that a GGUF pack holds a coherent moss-transcribe-diarize model before its tensors are
 * used. Control enters through validate_moss_td_runtime_contract, which hands
 * check_moss_td_pack_contract to the shared pack checker. That function first turns the metadata
 * into typed records for encoder, adaptor and language model, then derives from those records the
 * shape required of each tensor, and finally compares the token list with the vocabulary size. The
 * order matters: the tensor rules are built from sizes that the metadata step has already bounded
 * and cross-checked. Failures travel as typed errors and become text only at the outermost step.
 */
#include "models/moss_td/import/runtime_contract.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "audio_frontend/mel_filterbank.h"
#include "common/checked_math.h"
#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "common/overloaded.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "packs/declared_layer_counts.h"
#include "packs/gguf_size_keys.h"
#include "packs/pack_contract_check.h"
#include "registry/runtime_contracts.h"
#include "registry/tensor_shape_contract.h"

namespace vestral::models::moss_td {

namespace {

using ggml_runtime::GgufMetadata;
using ggml_runtime::GgufSizeKey;
using ggml_runtime::GgufTokenIdKey;
using ggml_runtime::MetadataEntryError;
using ContractError = MossTdContractError;
using registry::ExactDims;
using registry::VectorLen;

// Upper bound on the number of tensor rules one pack may ask for; it is tested before the rule
// list is reserved, so the metadata cannot demand an arbitrarily large allocation.
constexpr std::uint64_t kMaxObligations = 1'000'000;

MetadataEntryError invalid_entry(std::string_view key, std::string message) { return {MetadataEntryError::Kind::Invalid, std::string(key), std::move(message)}; }

// Reads a float that may also be stored as decimal text. Text counts only if from_chars consumes
// all of it and the result is finite and above zero: "1e6" gives 1000000, while "1e6x" or "0"
// gives nullopt. An absent key or another value type also gives nullopt, which the caller takes as
// leave the default alone.
std::optional<float> read_f32_text(const GgufMetadata& metadata, std::string_view key) {
    auto it = metadata.values.find(std::string(key));
    if (it == metadata.values.end()) return std::nullopt;
    if (const auto* v = std::get_if<float>(&it->second.v)) return *v;
    if (const auto* text = std::get_if<std::string>(&it->second.v)) {
        float value = 0;
        const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
        if (ec == std::errc() && end == text->data() + text->size() && std::isfinite(value) && value > 0) return value;
    }
    return std::nullopt;
}

// Joins the parts with dots: prefix "moss.enc.blk", layer 3 and suffix "attn_q.weight" give
// "moss.enc.blk.3.attn_q.weight".
std::string moss_layer_name(std::string_view prefix, std::uint64_t layer, std::string_view suffix) { return fmt::format("{}.{}.{}", prefix, layer, suffix); }

// A plain function rather than a lambda at each call, because both the contract builder and the
// tensor check pass it as their error mapper.
ContractError geometry_rejected(std::string message) { return ContractError{ContractError::DecoderGeometryRejected{std::move(message)}}; }

// Carries a reader's error into this model's error type. Missing stays a kind of its own and keeps
// just the key; every other kind becomes InvalidMetadata with its message.
ContractError metadata_error(const MetadataEntryError& e) {
    if (e.kind == MetadataEntryError::Kind::Missing) return ContractError{ContractError::MissingMetadata{e.key}};
    return ContractError{ContractError::InvalidMetadata{e.key, e.message}};
}

}  // namespace

// The visit has no catch-all handler, so a new alternative in kind does not compile until it gets
// its own message here.
std::string MossTdContractError::to_string() const {
    return std::visit(
        Overloaded{[](const MissingMetadata& e) { return fmt::format("moss-transcribe-diarize missing required GGUF metadata key '{}'", e.key); },
                   [](const InvalidMetadata& e) { return fmt::format("moss-transcribe-diarize GGUF metadata '{}' is invalid: {}", e.key, e.message); },
                   [](const ArchitectureMismatch& e) {
                       return fmt::format("moss-transcribe-diarize expected general.architecture='{}', got '{}'", e.expected, e.got);
                   },
                   [](const MissingTensor& e) { return fmt::format("moss-transcribe-diarize missing required GGUF tensor '{}'", e.tensor); },
                   [](const InvalidTensorShape& e) {
                       return fmt::format("moss-transcribe-diarize GGUF tensor '{}' has invalid shape {}: {}", e.tensor, e.shape, e.expectation);
                   },
                   [](const DecoderGeometryRejected& e) {
                       return fmt::format("moss-transcribe-diarize decoder geometry rejected by shared Qwen contract: {}", e.message);
                   },
                   [](const TooManyObligations& e) {
                       return fmt::format("moss-transcribe-diarize geometry constructs {} tensor obligations, exceeding the ceiling {}", e.count, e.ceiling);
                   }},
        kind);
}

// Reads the encoder sizes, each with its ceiling in the third column, then checks how they relate.
// The ceilings agree with one another: the largest d_model, 65536, times 4 is exactly the ffn_dim
// ceiling of 262144.
std::expected<MossTdEncoderMetadata, MetadataEntryError> read_moss_td_encoder_metadata(const GgufMetadata& metadata) {
    MossTdEncoderMetadata m;
    const GgufSizeKey sizes[] = {{"moss_td.encoder.n_layers", &m.n_layers, ggml_runtime::kPackLayerCeiling},  {"moss_td.encoder.d_model", &m.d_model, 65536},
                                 {"moss_td.encoder.n_heads", &m.n_heads, 1024},   {"moss_td.encoder.ffn_dim", &m.ffn_dim, 262144},
                                 {"moss_td.encoder.n_mels", &m.n_mels, audio_frontend::kMaxMelBands},     {"moss_td.encoder.max_source_positions", &m.max_source_positions, 1048576}};
    FirstFailure<MetadataEntryError> read;
    read.take(ggml_runtime::read_gguf_sizes(metadata, sizes));
    // Once read, every size is above zero.
    read.refuse_if(read && m.d_model % m.n_heads != 0, [&] {
        return invalid_entry("moss_td.encoder.n_heads", fmt::format("d_model {} is not a multiple of n_heads {}", m.d_model, m.n_heads));
    });
    // For d_model 1024 the one accepted ffn_dim is 4096. Unlike the head check above, this
    // condition divides by nothing, so it can be evaluated even when the read has failed.
    read.refuse_if(m.ffn_dim != 4 * m.d_model, [&] {
        return invalid_entry("moss_td.encoder.ffn_dim",
                             fmt::format("ffn_dim {} is unsupported: the encoder FFN width is fixed at {} * d_model {}", m.ffn_dim, 4, 4 * m.d_model));
    });
    // The window's 3000 mel frames leave 1500 positions after the stride-2 conv, and whole adaptor groups of them.
    read.refuse_if(m.max_source_positions != kMossTdEncoderPositions, [&] {
        return invalid_entry("moss_td.encoder.max_source_positions",
                             fmt::format("value {} is unsupported: a 30 s window yields exactly {} encoder positions", m.max_source_positions, kMossTdEncoderPositions));
    });
    return std::move(read).result(m);
}

// Applies range limits alone; how these two sizes fit the encoder is checked in
// read_moss_td_pack_metadata, where both records are at hand. The input_dim ceiling is the largest
// d_model times the largest merge_size, 65536 * 64 = 4194304.
std::expected<MossTdAdaptorMetadata, MetadataEntryError> read_moss_td_adaptor_metadata(const GgufMetadata& metadata) {
    MossTdAdaptorMetadata m;
    const GgufSizeKey sizes[] = {{"moss_td.adaptor.merge_size", &m.merge_size, 64}, {"moss_td.adaptor.input_dim", &m.input_dim, 4194304}};
    if (auto read = ggml_runtime::read_gguf_sizes(metadata, sizes); !read) return std::unexpected(read.error());
    return m;
}

// Sizes and token ids are required, whereas rope_theta and rms_norm_eps are optional. head_dim has
// a key of its own, and this reader does not require it to equal d_model / n_heads.
std::expected<MossTdLlmMetadata, MetadataEntryError> read_moss_td_llm_metadata(const GgufMetadata& metadata) {
    MossTdLlmMetadata m;
    const GgufSizeKey sizes[] = {{"moss_td.llm.n_layers", &m.n_layers, ggml_runtime::kPackLayerCeiling},         {"moss_td.llm.d_model", &m.d_model, 65536},
                                 {"moss_td.llm.ffn_dim", &m.ffn_dim, 262144},        {"moss_td.llm.n_heads", &m.n_heads, 1024},
                                 {"moss_td.llm.n_kv_heads", &m.n_kv_heads, 1024},    {"moss_td.llm.head_dim", &m.head_dim, 1024},
                                 {"moss_td.llm.vocab_size", &m.vocab_size, decoding::kMaxGgufBpeTokens}, {"moss_td.llm.max_positions", &m.max_positions, 1048576}};
    const GgufTokenIdKey ids[] = {{"moss_td.llm.audio_start_token_id", &m.audio_start_token_id},
                                  {"moss_td.llm.audio_end_token_id", &m.audio_end_token_id},
                                  {"moss_td.llm.audio_pad_token_id", &m.audio_pad_token_id}};
    // The ceilings in geometry order.
    constexpr std::size_t order[] = {0, 1, 3, 4, 5, 2, 6, 7};
    FirstFailure<MetadataEntryError> read;
    // The entries of order are indexes into sizes, placing the three head sizes (3, 4, 5) ahead of
    // ffn_dim (2). Inserting or moving a row in sizes means renumbering order as well.
    read.take(ggml_runtime::read_gguf_sizes(metadata, sizes, ids, order));
    if (!read) return std::move(read).failure();
    // Both checks compare fields with one another, so they must come after the read has filled the
    // record: the head groups need both head counts, and the token ids need vocab_size.
    read.then([&] { return ggml_runtime::check_gguf_head_groups("moss_td.llm.n_kv_heads", m.n_heads, m.n_kv_heads); });
    read.then([&] { return ggml_runtime::check_gguf_token_ids(ids, m.vocab_size); });
    if (!read) return std::move(read).failure();
    // No error is raised when either value is absent or its text is unusable; the record keeps the
    // default from its declaration.
    if (auto theta = read_f32_text(metadata, "moss_td.llm.rope_theta")) m.rope_theta = *theta;
    if (auto eps = read_f32_text(metadata, "moss_td.llm.rms_norm_eps")) m.rms_norm_eps = *eps;
    return m;
}

// Identifies the architecture first, then reads the three records, then checks the rules that span
// encoder and adaptor.
std::expected<MossTdPackMetadata, MossTdContractError> read_moss_td_pack_metadata(const GgufMetadata& metadata) {
    const auto* architecture = ggml_runtime::metadata_string_value(metadata, "general.architecture");
    // A view into the string owned by metadata, so trimming copies nothing. A null pointer becomes
    // an empty view, which lets the lines below run without a separate branch.
    std::string_view arch = architecture == nullptr ? std::string_view() : std::string_view(*architecture);
    while (!arch.empty() && std::isspace(static_cast<unsigned char>(arch.front()))) arch.remove_prefix(1);
    while (!arch.empty() && std::isspace(static_cast<unsigned char>(arch.back()))) arch.remove_suffix(1);
    FirstFailure<ContractError> read;
    // The tests go from basic to specific so that the first failure is the most telling one: an
    // absent key is reported as missing, a blank value as empty, and just a real but different
    // name as a mismatch.
    read.require(architecture != nullptr, ContractError{ContractError::MissingMetadata{"general.architecture"}});
    read.require(!arch.empty(), ContractError{ContractError::InvalidMetadata{"general.architecture", "value must be non-empty"}});
    read.refuse_if(arch != kMossTdArchitecture,
                   [&] { return ContractError{ContractError::ArchitectureMismatch{std::string(kMossTdArchitecture), std::string(arch)}}; });
    // Braces read the three parts in order.
    const MossTdPackMetadata m{read.then([&] { return read_moss_td_encoder_metadata(metadata); }, metadata_error),
                               read.then([&] { return read_moss_td_adaptor_metadata(metadata); }, metadata_error),
                               read.then([&] { return read_moss_td_llm_metadata(metadata); }, metadata_error)};
    // Has to return before the arithmetic below: after a failed read the sizes may be unset, and
    // merge_size is used as a divisor.
    if (!read) return std::move(read).failure();
    // The adaptor takes merge_size neighbouring encoder positions as one input, so d_model 1024
    // with merge_size 4 requires input_dim 4096. The ceilings on both factors keep the product far
    // from overflow.
    const std::uint64_t product = m.encoder.d_model * m.adaptor.merge_size;
    read.refuse_if(product != m.adaptor.input_dim, [&] {
        return ContractError{ContractError::InvalidMetadata{"moss_td.adaptor.input_dim",
                                                            fmt::format("{}={} must equal {}={} * {}={} ({})", "moss_td.adaptor.input_dim", m.adaptor.input_dim,
                                                                        "moss_td.encoder.d_model", m.encoder.d_model, "moss_td.adaptor.merge_size",
                                                                        m.adaptor.merge_size, product)}};
    });
    // A window must split into whole groups: merge_size 4 turns 1500 positions into 375 groups,
    // while 8 would leave 4 positions over and is refused.
    read.refuse_if(kMossTdEncoderPositions % m.adaptor.merge_size != 0, [&] {
        return ContractError{ContractError::InvalidMetadata{
            "moss_td.adaptor.merge_size",
            fmt::format("merge_size {} does not divide the {} encoder positions of a window", m.adaptor.merge_size, kMossTdEncoderPositions)}};
    });
    return std::move(read).result(m);
}

// The order is part of the contract: check_moss_td_tensor_contract pairs these names by index with
// its table of shapes. The k projection has a weight but no bias, which is why there are 15 names
// and not 16. Adding a name means adding a row to that table and raising the 15 in the obligation
// count.
std::vector<std::string> moss_td_encoder_layer_tensor_names(std::uint64_t layer) {
    constexpr std::string_view suffixes[] = {"attn_norm.weight", "attn_norm.bias", "attn_q.weight",   "attn_q.bias",    "attn_k.weight",
                                             "attn_v.weight",    "attn_v.bias",    "attn_out.weight", "attn_out.bias",  "ffn_norm.weight",
                                             "ffn_norm.bias",    "ffn_up.weight",  "ffn_up.bias",     "ffn_down.weight", "ffn_down.bias"};
    std::vector<std::string> names;
    for (std::string_view s : suffixes) names.push_back(moss_layer_name("moss.enc.blk", layer, s));
    return names;
}

// Given to the Qwen contract builder as a callback that names the tensors of a layer. The
// decoder's output projection is "attn_output", whereas the encoder's is "attn_out", so suffixes
// cannot be shared between the two lists.
qwen_decoder::QwenLayerNameSet moss_td_decoder_layer_names(std::uint64_t layer) {
    auto n = [layer](std::string_view suffix) { return moss_layer_name("moss.llm.blk", layer, suffix); };
    qwen_decoder::QwenLayerNameSet set{n("attn_norm.weight"), n("attn_q.weight"), n("attn_k.weight"),   n("attn_v.weight"), n("attn_output.weight"),
                                       n("ffn_norm.weight"),  n("ffn_gate.weight"), n("ffn_up.weight"), n("ffn_down.weight")};
    // The query and key norms belong to the Qwen3 attention layout, which normalizes both before
    // the dot product; they are set by name, after the nine positional fields.
    set.q_norm_name = n("attn_q_norm.weight");
    set.k_norm_name = n("attn_k_norm.weight");
    return set;
}

std::expected<qwen_decoder::QwenDecoderContract, MossTdContractError> build_moss_td_decoder_contract(const MossTdLlmMetadata& llm) {
    // Filled by position from fields that share one integer type, so swapping two of them would
    // still compile. Note that ffn_dim comes after the head sizes here.
    const qwen_decoder::QwenDecoderContractGeometry geometry{llm.n_layers, llm.d_model, llm.n_heads, llm.n_kv_heads, llm.head_dim, llm.ffn_dim, llm.vocab_size};
    return transform_error(
        qwen_decoder::build_qwen_decoder_contract(geometry, moss_td_decoder_layer_names, kMossTdDecoderTail, qwen_decoder::QwenDecoderFamily::Qwen3),
        geometry_rejected);
}

// Builds one list of name, shape and explanation for the whole model, then compares it with the
// index in a single call. Expects metadata that read_moss_td_pack_metadata has accepted, since the
// shapes are taken from it without checking the sizes again.
std::expected<void, MossTdContractError> check_moss_td_tensor_contract(const ggml_runtime::GgufTensorIndex& index, const MossTdPackMetadata& m) {
    FirstFailure<ContractError> check;
    const auto contract = check.value([&] { return build_moss_td_decoder_contract(m.llm); });
    const std::uint64_t decoder_count = check.then([&] { return qwen_decoder::plan_qwen_decoder_obligations(contract->geometry, contract->family, 2); },
                                                   geometry_rejected);
    const std::uint64_t L = m.encoder.n_layers, d = m.encoder.d_model, F = m.encoder.ffn_dim, M = m.encoder.n_mels, P = m.encoder.max_source_positions;
    const std::uint64_t I = m.adaptor.input_dim, D = m.llm.d_model;
    // The 13 covers the tensors outside the encoder layers: 7 in the encoder (two convolutions
    // with biases, the positions, the output norm pair) and 6 in the adaptor. An encoder of 24
    // layers thus adds 15 * 24 + 13 = 373 to the decoder's count. The sum is empty on overflow,
    // and the error then reports the largest 64-bit value.
    const auto total = checked_add(decoder_count, 15 * L + 13);
    check.refuse_if(!total || *total > kMaxObligations, [&] {
        return ContractError{ContractError::TooManyObligations{total.value_or(std::numeric_limits<std::uint64_t>::max()), kMaxObligations}};
    });
    // Must stay ahead of the reserve, which dereferences total and allocates for that many
    // entries.
    if (!check) return std::move(check).failure();

    std::vector<registry::TensorShapeContract> list;
    list.reserve(*total);
    // Dimensions are in ggml order, fastest-varying first: kernel width, input channels, output
    // channels.
    list.push_back({"moss.enc.conv1.weight", ExactDims{{3, M, d}}, "expected kernel-3 conv1 over the mel band into the encoder hidden size"});
    list.push_back({"moss.enc.conv1.bias", VectorLen{d}, "expected conv1 bias with the encoder hidden size"});
    list.push_back({"moss.enc.conv2.weight", ExactDims{{3, d, d}}, "expected kernel-3 stride-2 conv2 over the encoder hidden size"});
    list.push_back({"moss.enc.conv2.bias", VectorLen{d}, "expected conv2 bias with the encoder hidden size"});
    // As the importer writes it: d values per position, positions outermost.
    list.push_back({"moss.enc.pos_embd.weight", ExactDims{{d, P}}, "expected the fixed positional embedding table for max_source_positions"});
    list.push_back({"moss.enc.out_norm.weight", VectorLen{d}, "expected encoder output norm weight"});
    list.push_back({"moss.enc.out_norm.bias", VectorLen{d}, "expected encoder output norm bias"});
    // Each layer's rules, in the order of its tensor names.
    const VectorLen vector{d};
    // Query, key, value and output matrices are stored for all heads together, hence d by d
    // whatever the head count.
    const ExactDims square{{d, d}};
    auto matrix = [](std::string_view what) { return fmt::format("expected ggml [d_model, d_model] encoder attention {} matrix", what); };
    const std::string hidden = "expected encoder hidden-size vector", bias = "expected encoder hidden-size bias";
    // One row per name from moss_td_encoder_layer_tensor_names, in the same order. The fifth and
    // sixth rows are two matrices in a row because k has no bias between them.
    const std::pair<registry::TensorShapeRule, std::string> layer[] = {
        {vector, hidden}, {vector, bias}, {square, matrix("q")}, {vector, bias}, {square, matrix("k")}, {square, matrix("v")}, {vector, bias},
        {square, matrix("output")}, {vector, bias}, {vector, hidden}, {vector, hidden},
        {ExactDims{{d, F}}, "expected ggml [d_model, ffn_dim] encoder FFN up matrix"}, {VectorLen{F}, "expected encoder FFN up bias with the FFN size"},
        {ExactDims{{F, d}}, "expected ggml [ffn_dim, d_model] encoder FFN down matrix"}, {vector, "expected encoder FFN down bias with the hidden size"}};
    for (std::uint64_t i = 0; i < L; ++i) {
        const std::vector<std::string> n = moss_td_encoder_layer_tensor_names(i);
        // The bound comes from the name list, so the table above must have at least as many rows.
        for (std::size_t s = 0; s < n.size(); ++s) list.push_back({n[s], layer[s].first, layer[s].second});
    }
    // The first linear layer maps a merged group of encoder positions to the decoder's hidden
    // size; everything after it in the adaptor has width D.
    list.push_back({"moss.adaptor.linear1.weight", ExactDims{{I, D}}, "expected ggml [input_dim, decoder d_model] adaptor linear1"});
    list.push_back({"moss.adaptor.linear1.bias", VectorLen{D}, "expected adaptor linear1 bias with the decoder hidden size"});
    list.push_back({"moss.adaptor.linear2.weight", ExactDims{{D, D}}, "expected ggml [decoder d_model, decoder d_model] adaptor linear2"});
    list.push_back({"moss.adaptor.linear2.bias", VectorLen{D}, "expected adaptor linear2 bias with the decoder hidden size"});
    list.push_back({"moss.adaptor.norm.weight", VectorLen{D}, "expected adaptor norm weight with the decoder hidden size"});
    list.push_back({"moss.adaptor.norm.bias", VectorLen{D}, "expected adaptor norm bias with the decoder hidden size"});
    // The shared Qwen code supplies the decoder's rules from the same contract that was counted
    // above.
    auto decoder = check.then([&] { return qwen_decoder::qwen_decoder_contract_obligations(*contract); }, geometry_rejected);
    if (!check) return std::move(check).failure();
    // Move iterators hand over the strings inside each rule instead of copying them; decoder is
    // not used again.
    list.insert(list.end(), std::make_move_iterator(decoder.begin()), std::make_move_iterator(decoder.end()));

    auto failure = registry::check_tensor_shape_contract(index, list);
    // An empty result means that every rule in the list was met.
    if (!failure) return {};
    // The handlers take non-const references so that the strings can be moved out of failure,
    // which is why it is not declared const.
    return std::unexpected(std::visit(Overloaded{[](registry::MissingContractTensor& f) { return ContractError{ContractError::MissingTensor{std::move(f.tensor)}}; },
                                                 [](registry::TensorShapeMismatch& f) {
                                                     return ContractError{ContractError::InvalidTensorShape{std::move(f.tensor), std::move(f.actual), std::move(f.requirement)}};
                                                 }},
                                      *failure));
}

// Returns nullopt when the pack passes, otherwise the text of the first failure. Metadata errors
// and tensor errors go through different wrappers, so the two stay distinguishable to the reader
// of the message. The vocabulary check comes last because it needs the vocab_size read in the
// first step.
std::optional<std::string> check_moss_td_pack_contract(const GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index) {
    auto m = read_moss_td_pack_metadata(metadata);
    if (!m) return registry::runtime_contract_error("moss-transcribe-diarize", m.error().to_string());
    if (auto ok = check_moss_td_tensor_contract(index, *m); !ok) return registry::runtime_tensor_contract_error(ok.error().to_string());
    return registry::token_list_short_of_vocabulary(metadata, "moss_td.llm.vocab_size", m->llm.vocab_size);
}

std::optional<std::string> validate_moss_td_runtime_contract(const ggml_runtime::RuntimeSource& pack) {
    return ggml_runtime::check_runtime_pack(pack, check_moss_td_pack_contract);
}

}  // namespace vestral::models::moss_td
