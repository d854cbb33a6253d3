/*
 * Reads a pack's metadata into typed records and decides whether the pack can be run. Each reader
 * fills its record through a Failure collector that carries the first error to the end, where
 * result() hands back either the record or that error. The order of the reads and checks therefore
 * decides which problem gets reported. validate_mimo_pack_contract runs the readers, then compares
 * their records with one another, with the tensor index and with the tokenizer.
 * check_mimo_asr_runtime_contract is the entry point that applies it to a runtime source.
 */
#include "models/mimo_asr/import/pack_metadata.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <span>

#include "audio_frontend/mel_filterbank.h"
#include "common/first_failure.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "models/mimo_asr/import/tensor_contract.h"
#include "packs/declared_layer_counts.h"
#include "packs/gguf_size_keys.h"
#include "packs/pack_contract_check.h"
#include "packs/tokenizer_keys.h"
#include "registry/runtime_contracts.h"

namespace vestral::models::mimo_asr {

namespace {

using ggml_runtime::GgufMetadata;
template <class T>
using Read = std::expected<T, MimoMetadataError>;

// An error without a reason is what MimoMetadataError::to_string prints as a missing key; invalid
// fills the reason in.
MimoMetadataError missing(std::string_view key) { return {std::string(key), std::nullopt}; }
MimoMetadataError invalid(std::string_view key, std::string reason) { return {std::string(key), std::move(reason)}; }

// A key that is absent and one that cannot be read as an integer both end up as missing. Zero is
// accepted here, which suits token ids; sizes go through positive instead.
Read<std::uint64_t> count(const GgufMetadata& m, std::string_view key) {
    auto v = ggml_runtime::gguf_tokenizer_u32(m, key, "mimo-asr");
    if (!v || !*v) return std::unexpected(missing(key));
    return **v;
}

// A failed read passes through unchanged, so a missing key is still reported as missing and not as
// a zero value.
Read<std::uint64_t> positive(const GgufMetadata& m, std::string_view key) {
    auto v = count(m, key);
    if (v && *v == 0) return std::unexpected(invalid(key, "value must be greater than 0"));
    return v;
}

Read<float> f32(const GgufMetadata& m, std::string_view key) {
    const float* v = ggml_runtime::find_metadata_value<float>(m, key);
    if (!v) return std::unexpected(missing(key));
    return *v;
}

Read<bool> boolean(const GgufMetadata& m, std::string_view key) {
    const bool* v = ggml_runtime::find_metadata_value<bool>(m, key);
    if (!v) return std::unexpected(missing(key));
    return *v;
}

// The limit itself is allowed: with a limit of 1024, 1024 passes and 1025 is refused.
std::expected<void, MimoMetadataError> ceiling(std::uint64_t value, std::string_view key, std::uint64_t limit) {
    if (value > limit) return std::unexpected(invalid(key, fmt::format("value {} exceeds the architecture ceiling {}", value, limit)));
    return {};
}

// A refused relation between sizes, in this reader's error.
MimoMetadataError refused(const ggml_runtime::MetadataEntryError& e) { return invalid(e.key, e.message); }

std::string listed(const std::vector<std::uint32_t>& values) { return fmt::format("[{}]", fmt::join(values, ", ")); }

// Whether `divisor` is non-zero and divides `value`.
bool divides(std::uint64_t divisor, std::uint64_t value) { return divisor != 0 && value % divisor == 0; }

using Failure = FirstFailure<MimoMetadataError>;

// A positive count and its architecture ceiling.
struct Bounded {
    std::string_view key;
    // Points into the record being filled, so one table serves both the read and the later ceiling
    // check. The record must outlive the table.
    std::uint64_t* field;
    std::uint64_t limit;
};

// Reads the counts in order.
void read_positive(Failure& f, const GgufMetadata& m, std::span<const Bounded> counts) {
    // Every key is looked up even after one has failed, since the argument of take is evaluated
    // first. Table order decides which missing key is named.
    for (const Bounded& b : counts) *b.field = f.take(positive(m, b.key));
}

// Holds the counts to their ceilings, in order.
void check_ceilings(Failure& f, std::span<const Bounded> counts) {
    // Callers run this after reading the whole table, so a missing key is reported ahead of an
    // oversized value that stands earlier in it.
    for (const Bounded& b : counts) f.take(ceiling(*b.field, b.key, b.limit));
}

// The whole pack check: records, the 128-band rule, special ids, speech cross-check, tensors, and
// the tokenizer proof. The failure is the finished text.
std::optional<std::string> validate_mimo_pack_contract(const GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index,
                                                       MimoTokenizerProof prove_tokenizer) {
    // Gives metadata errors the common runtime-contract wording. Tensor and tokenizer failures
    // below use wordings of their own, so the text shows which part of the pack was refused.
    auto wrapped = [](const MimoMetadataError& e) { return registry::runtime_contract_error("mimo-asr", e.to_string()); };
    auto llm = read_mimo_llm_config(metadata);
    if (!llm) return wrapped(llm.error());
    auto local = read_mimo_input_local_config(metadata);
    if (!local) return wrapped(local.error());
    auto tokenizer = read_mimo_audio_tokenizer_config(metadata);
    if (!tokenizer) return wrapped(tokenizer.error());
    auto mel = read_mimo_mel_config(metadata);
    if (!mel) return wrapped(mel.error());
    // read_mimo_mel_config accepts other band counts up to its ceiling, so the fixed width of 128
    // is enforced here and a caller using that reader alone does not get this check.
    if (mel->n_mels != kMimoMelBands) {
        return wrapped(invalid("mimo.mel.n_mels", fmt::format("n_mels {} is unsupported: the audio-tokenizer conv1 input is fixed at {} mel bands", mel->n_mels,
                                                              kMimoMelBands)));
    }
    auto special = read_mimo_special_token_ids(metadata);
    if (!special) return wrapped(special.error());
    if (auto ok = check_mimo_speech_metadata(metadata, *local, *tokenizer); !ok) return wrapped(ok.error());
    // Comes after the readers because the expected tensors depend on the four records, whose
    // counts have by now been held to their ceilings.
    if (auto ok = check_mimo_tensor_contract(index, *llm, *local, *tokenizer, *mel); !ok) {
        return registry::runtime_tensor_contract_error(ok.error().to_string());
    }
    // A returned string means failure here, the reverse of the std::expected checks above. The
    // proof builds a tokenizer and needs the special ids, so it runs last, once the cheaper checks
    // have passed.
    if (auto failed = prove_tokenizer(metadata, *special)) return registry::runtime_contract_error("mimo-asr tokenizer", *failed);
    return std::nullopt;
}

}  // namespace

std::expected<void, MimoMetadataError> check_mimo_speech_metadata(const GgufMetadata& m, const MimoInputLocalConfig& local,
                                                                  const MimoAudioTokenizerConfig& tokenizer) {
    Failure f;
    // Each audio channel carries the codes of one packed codebook, so the two counts, read from
    // different keys, have to agree.
    f.refuse_if(local.channels != tokenizer.num_quantizers_packed, [&] {
        return invalid("mimo.audio.channels",
                       fmt::format("audio channels {} must equal the packed RVQ codebook count {}", local.channels, tokenizer.num_quantizers_packed));
    });
    std::vector<std::uint32_t> expected;
    // One entry beyond the codebook is expected for each channel: sizes {1024, 128} call for a
    // vocabulary of {1025, 129}. The size reader caps each at 1048576, so adding 1 cannot wrap.
    for (std::uint32_t size : tokenizer.codebook_sizes) expected.push_back(size + 1);
    const auto* vocab = ggml_runtime::find_metadata_value<std::vector<std::uint32_t>>(m, "mimo.speech.vocab_size");
    // The key is optional: a null pointer skips the comparison. The message lambda dereferences
    // vocab, which is fine because the refusal condition already requires it to be non-null.
    f.refuse_if(vocab && *vocab != expected, [&] {
        return invalid("mimo.speech.vocab_size", fmt::format("expected codebook sizes + 1 {}, got {}", listed(expected), listed(*vocab)));
    });
    const auto* zero = ggml_runtime::find_metadata_value<std::vector<std::uint32_t>>(m, "mimo.speech.zeroemb_idx");
    // The zero index equals the codebook size, which is the last index of a vocabulary of size +
    // 1. For a codebook of 1024 that is index 1024, just past the real codes 0 to 1023.
    f.refuse_if(zero && *zero != tokenizer.codebook_sizes, [&] {
        return invalid("mimo.speech.zeroemb_idx", fmt::format("expected the packed codebook sizes {}, got {}", listed(tokenizer.codebook_sizes), listed(*zero)));
    });
    return std::move(f).result();
}

std::string MimoMetadataError::to_string() const {
    if (!reason) return fmt::format("mimo-asr GGUF metadata is missing required key '{}'", key);
    return fmt::format("mimo-asr GGUF metadata key '{}' is invalid: {}", key, *reason);
}

Read<MimoLlmConfig> read_mimo_llm_config(const GgufMetadata& m) {
    MimoLlmConfig c;
    Failure f;
    // Each row ties a key to its field and its largest accepted value. The rows are read and
    // checked from top to bottom, so their order is also the order in which errors surface.
    const Bounded counts[] = {{"mimo.llm.block_count", &c.block_count, ggml_runtime::kPackLayerCeiling},
                              {"mimo.llm.embedding_length", &c.embedding_length, 65536},
                              {"mimo.llm.attention.head_count", &c.head_count, 1024},
                              {"mimo.llm.attention.head_count_kv", &c.head_count_kv, 1024},
                              {"mimo.llm.attention.key_length", &c.key_length, 1024},
                              {"mimo.llm.feed_forward_length", &c.feed_forward_length, 262144},
                              {"mimo.llm.vocab_size", &c.vocab_size, decoding::kMaxGgufBpeTokens},
                              {"mimo.llm.context_length", &c.context_length, 1048576}};
    read_positive(f, m, counts);
    c.rms_epsilon = f.take(f32(m, "mimo.llm.attention.layer_norm_rms_epsilon"));
    c.rope_freq_base = f.take(f32(m, "mimo.llm.rope.freq_base"));
    bool qkv_bias = false, qk_norm = false;
    qkv_bias = f.take(boolean(m, "mimo.llm.attention.qkv_bias"));
    qk_norm = f.take(boolean(m, "mimo.llm.attention.qk_norm"));
    // Both flags are judged together and reported under the qkv_bias key, even when qk_norm is the
    // one that differs. The message prints both values so that the cause can still be told.
    f.refuse_if(!qkv_bias || qk_norm, [&] {
        return invalid("mimo.llm.attention.qkv_bias",
                       fmt::format("mimo-asr backbone requires qkv_bias=true, qk_norm=false; got qkv_bias={} qk_norm={}", qkv_bias, qk_norm));
    });
    check_ceilings(f, counts);
    // The head checks combine several counts, so they follow the ceilings; by then head_count and
    // key_length are at most 1024 and their product at most 1048576. They are passed as lambdas so
    // that they can be left out after an earlier failure.
    f.then([&] { return ggml_runtime::check_gguf_head_width("mimo.llm.attention.key_length", c.head_count, c.key_length, c.embedding_length); }, refused);
    f.then([&] { return ggml_runtime::check_gguf_head_groups("mimo.llm.attention.head_count_kv", c.head_count, c.head_count_kv); }, refused);
    return std::move(f).result(c);
}

Read<MimoInputLocalConfig> read_mimo_input_local_config(const GgufMetadata& m) {
    MimoInputLocalConfig c;
    Failure f;
    // The split at index 5 below relies on this order: five transformer counts, then the two for
    // audio grouping. A row added to the first group means changing both first(5) and subspan(5).
    const Bounded counts[] = {{"mimo.inlocal.block_count", &c.block_count, ggml_runtime::kPackLayerCeiling},
                              {"mimo.inlocal.embedding_length", &c.embedding_length, 65536},
                              {"mimo.inlocal.attention.head_count", &c.head_count, 1024},
                              {"mimo.inlocal.attention.head_dim", &c.head_dim, 1024},
                              {"mimo.inlocal.feed_forward_length", &c.feed_forward_length, 262144},
                              {"mimo.audio.group_size", &c.group_size, 64},
                              {"mimo.audio.channels", &c.channels, 64}};
    const std::span<const Bounded> all(counts);
    read_positive(f, m, all.first(5));
    c.rope_freq_base = f.take(f32(m, "mimo.inlocal.rope.freq_base"));
    bool full = false;
    full = f.take(boolean(m, "mimo.inlocal.full_attention"));
    // full starts out false, so a failed read meets this condition as well; the missing key was
    // recorded first and remains the reported error.
    f.refuse_if(!full, [] { return invalid("mimo.inlocal.full_attention", "mimo-asr input-local transformer requires full (non-causal) attention"); });
    read_positive(f, m, all.subspan(5));  // the audio grouping
    // Covers both groups at once, so a missing audio key is reported before any transformer count
    // that is too large.
    check_ceilings(f, all);
    f.then([&] { return ggml_runtime::check_gguf_head_width("mimo.inlocal.attention.head_dim", c.head_count, c.head_dim, c.embedding_length); }, refused);
    return std::move(f).result(c);
}

Read<MimoAudioTokenizerConfig> read_mimo_audio_tokenizer_config(const GgufMetadata& m) {
    MimoAudioTokenizerConfig c;
    Failure f;
    const Bounded widths[] = {{"mimo.tok.block_count", &c.block_count, ggml_runtime::kPackLayerCeiling},
                              {"mimo.tok.embedding_length", &c.embedding_length, 65536},
                              {"mimo.tok.attention.head_count", &c.head_count, 1024}};
    read_positive(f, m, widths);
    check_ceilings(f, widths);
    // divides returns false for a zero divisor, so head_count can be tested here even if its read
    // failed and left it at 0.
    f.refuse_if(!divides(c.head_count, c.embedding_length), [&] {
        return invalid("mimo.tok.attention.head_count", fmt::format("d_model {} is not a multiple of n_heads {}", c.embedding_length, c.head_count));
    });
    // The division is guarded because head_count may still be 0 after a failure. In a valid pack
    // an embedding of 1280 with 20 heads gives 64.
    c.head_dim = f.ok() ? c.embedding_length / c.head_count : 0;
    // head_dim is derived and not read from the pack, so the key in this message only labels the
    // value. The check is needed on top of the others: 65536 with 32 heads passes both ceilings
    // but gives 2048.
    f.take(ceiling(c.head_dim, "mimo.tok.attention.head_dim", 1024));
    c.feed_forward_length = f.take(positive(m, "mimo.tok.feed_forward_length"));
    f.take(ceiling(c.feed_forward_length, "mimo.tok.feed_forward_length", 262144));
    // Read with count and not positive, so that a zero gets the range message below, which also
    // names the number of layers.
    c.skip_layer_id = f.take(count(m, "mimo.tok.encoder.skip_layer_id"));
    // The id counts layers from 1 and may equal the last one: with 32 layers, 1 to 32 are accepted
    // while 0 and 33 are refused.
    f.refuse_if(c.skip_layer_id == 0 || c.skip_layer_id > c.block_count, [&] {
        return invalid("mimo.tok.encoder.skip_layer_id", fmt::format("skip_layer_id {} out of range for {} layers", c.skip_layer_id, c.block_count));
    });
    const Bounded convs[] = {{"mimo.tok.conv.kernel_size", &c.conv_kernel_size, 4096},
                             {"mimo.tok.conv1.stride", &c.conv1_stride, 1024},
                             {"mimo.tok.conv2.stride", &c.conv2_stride, 1024},
                             {"mimo.tok.down_sample.stride", &c.down_sample_stride, 1024}};
    read_positive(f, m, convs);
    check_ceilings(f, convs);
    c.rope_freq_base = f.take(f32(m, "mimo.tok.rope.freq_base"));
    c.num_quantizers_packed = f.take(positive(m, "mimo.tok.rvq.num_quantizers_packed"));
    f.take(ceiling(c.num_quantizers_packed, "mimo.tok.rvq.num_quantizers_packed", 64));
    constexpr std::string_view kSizes = "mimo.tok.rvq.codebook_sizes";
    auto sizes = ggml_runtime::gguf_tokenizer_u32_array(m, kSizes, "mimo-asr");
    // Two failures are folded into one here: the array could not be read, or the key is absent and
    // the pointer is null.
    f.refuse_if(!sizes || *sizes == nullptr, [&] { return missing(kSizes); });
    // The double dereference is valid only when the check above passed, hence the test of f. After
    // any earlier failure the list stays empty.
    if (f) c.codebook_sizes = **sizes;
    // Downstream code pairs the list with the quantizer count, as check_mimo_speech_metadata does,
    // so the lengths must match. This also limits an accepted list to 64 entries.
    f.refuse_if(c.codebook_sizes.size() != c.num_quantizers_packed, [&] {
        return invalid(kSizes, fmt::format("codebook_sizes has {} entries, expected rvq_packed={}", c.codebook_sizes.size(), c.num_quantizers_packed));
    });
    for (std::size_t i = 0; i < c.codebook_sizes.size(); ++i) {
        const std::uint32_t size = c.codebook_sizes[i];
        // The index in the message tells which codebook is at fault, since all sizes share one
        // key.
        f.refuse_if(size == 0 || size > 1048576, [&] { return invalid(kSizes, fmt::format("codebook_sizes[{}]={} must be in 1..={}", i, size, 1048576)); });
    }
    return std::move(f).result(c);
}

Read<MimoMelConfig> read_mimo_mel_config(const GgufMetadata& m) {
    MimoMelConfig c;
    Failure f;
    const Bounded counts[] = {{"mimo.mel.sample_rate", &c.sample_rate, 384000},
                              {"mimo.mel.n_fft", &c.n_fft, 65536},
                              {"mimo.mel.hop_length", &c.hop_length, 65536},
                              {"mimo.mel.win_length", &c.win_length, 65536},
                              {"mimo.mel.n_mels", &c.n_mels, audio_frontend::kMaxMelBands}};
    read_positive(f, m, counts);
    check_ceilings(f, counts);
    // A shorter window is centred in the FFT frame by mimo_logmel, but a longer one does not fit,
    // so equality is the limit.
    f.refuse_if(c.win_length > c.n_fft, [&] { return invalid("mimo.mel.win_length", fmt::format("win_length {} must be <= n_fft {}", c.win_length, c.n_fft)); });
    // A hop longer than the frame would leave samples between frames that no frame covers.
    f.refuse_if(c.hop_length > c.n_fft, [&] { return invalid("mimo.mel.hop_length", fmt::format("hop_length {} must be <= n_fft {}", c.hop_length, c.n_fft)); });
    c.log_clip = f.take(f32(m, "mimo.mel.log_clip"));
    return std::move(f).result(c);
}

Read<MimoSpecialTokenIds> read_mimo_special_token_ids(const GgufMetadata& m) {
    MimoSpecialTokenIds s;
    Failure f;
    // Paired by position with the keys below, and in the same order as
    // MimoSpecialTokenIds::in_order. A new id needs an entry in both arrays and a higher loop
    // bound.
    std::uint32_t* fields[] = {&s.eos, &s.im_start, &s.im_end, &s.sosp, &s.eosp, &s.empty, &s.eot, &s.eostm};
    const char* keys[] = {"mimo.special.eos_id",  "mimo.special.im_start_id", "mimo.special.im_end_id", "mimo.special.sosp_id",
                          "mimo.special.eosp_id", "mimo.special.empty_id",    "mimo.special.eot_id",    "mimo.special.eostm_id"};
    // Uses count because 0 is a legitimate token id. The values were read as 32-bit integers, so
    // narrowing them back loses nothing.
    for (std::size_t i = 0; i < 8; ++i) {
        *fields[i] = static_cast<std::uint32_t>(f.take(count(m, keys[i])));
    }
    return std::move(f).result(s);
}

// Returns nothing when the pack is accepted and the finished failure text otherwise. The proof is
// a plain function pointer, so the lambda captures it by value.
std::optional<std::string> check_mimo_asr_runtime_contract(const ggml_runtime::RuntimeSource& pack, MimoTokenizerProof prove_tokenizer) {
    return ggml_runtime::check_runtime_pack(pack, [prove_tokenizer](const auto& metadata, const auto& index) {
        return validate_mimo_pack_contract(metadata, index, prove_tokenizer);
    });
}

}  // namespace vestral::models::mimo_asr
