/*
 * Joins a read adapter to its base pack and accounts for the memory this takes. A family rule
 * decides which tensor names may be targeted; binding checks each target against the base index,
 * scales B and sorts the table that find_lora_target searches. The quote bounds memory from header
 * figures before anything is loaded, while the retained count measures the finished binding.
 */
#include "models/lora_adapter/lora_binding.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/retained_bytes.h"
#include "packs/gguf_metadata.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::lora {
namespace {

using ResolutionKind = AdapterResolutionError::Kind;

std::unexpected<AdapterResolutionError> fail(ResolutionKind kind, std::string message) { return std::unexpected(AdapterResolutionError{kind, std::move(message)}); }

// Keeps empty parts, so "a..b" gives "a", "", "b" and an empty name gives one empty part. The
// parts are views into the argument and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = name.find('.', start);
        parts.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

bool is_number(std::string_view s) { return ggml_runtime::parse_decimal_u64(s).has_value(); }

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), s) != names.end();
}

std::unexpected<AdapterResolutionError> admission(std::string reason) {
    ggml_runtime::note_stage_failure(reason, "lora_memory_quote");
    return fail(ResolutionKind::AdmissionFailed, fmt::format("adapter system-memory admission failed: lora_memory_quote: {}", reason));
}

// Rank, alpha and the target names in manifest order all enter the text: rank 8 and alpha 16 give
// "...:r8:a16:" followed by the names joined with commas.
std::string lora_adapter_fingerprint(const AdapterPack& pack) {
    const AdapterManifest& m = pack.manifest;
    return fmt::format("lora:{}:{}:r{}:a{}:{}", m.id, pack.content_digest, m.rank, m.alpha, fmt::join(m.target_tensors, ","));
}

}  // namespace

LoraTargetRule moonshine_lora_rule() {
    return {"moonshine-lora-v1", "moonshine",
            "{enc,dec}.blk.<n>.{attn_q,attn_k,attn_v,attn_o,ffn_up,ffn_down}.weight and dec.blk.<n>.cross_{q,k,v,o}.weight",
            [](std::string_view name) {
                const auto p = split_dots(name);
                // The size test comes first because the later tests index up to p[4].
                if (p.size() != 5 || (p[0] != "enc" && p[0] != "dec") || p[1] != "blk" || !is_number(p[2]) || p[4] != "weight") return false;
                constexpr std::array<std::string_view, 6> self{"attn_q", "attn_k", "attn_v", "attn_o", "ffn_up", "ffn_down"};
                constexpr std::array<std::string_view, 4> cross{"cross_q", "cross_k", "cross_v", "cross_o"};
                // Cross-attention names pass for the decoder alone: "dec.blk.3.cross_q.weight" is
                // accepted, "enc.blk.3.cross_q.weight" is not.
                return one_of(p[3], self) || (p[0] == "dec" && one_of(p[3], cross));
            }};
}

LoraTargetRule qwen3_asr_lora_rule() {
    return {"qwen3-asr-lora-v1", "qwen3-asr LLM", "blk.<n>.{attn_q,attn_k,attn_v,attn_output,ffn_gate,ffn_up,ffn_down}.weight",
            [](std::string_view name) {
                const auto p = split_dots(name);
                constexpr std::array<std::string_view, 7> names{"attn_q", "attn_k", "attn_v", "attn_output", "ffn_gate", "ffn_up", "ffn_down"};
                // Names here have four parts and spell the output projection in full, so
                // "blk.0.attn_output.weight" passes while "blk.0.attn_o.weight" is refused.
                return p.size() == 4 && p[0] == "blk" && is_number(p[1]) && one_of(p[2], names) && p[3] == "weight";
            }};
}

std::expected<LoraAdapterBinding, AdapterResolutionError> bind_lora_adapter(AdapterPack pack, std::string_view base_path,
                                                                           const ggml_runtime::GgufTensorIndex& base_index,
                                                                           const LoraTargetRule& rule) {
    LoraAdapterBinding binding;
    binding.fingerprint = lora_adapter_fingerprint(pack);
    binding.targets.reserve(pack.targets.size());
    // Both operands are converted before dividing, since integer division would turn alpha 4 over
    // rank 8 into 0 instead of 0.5.
    const float scale = static_cast<float>(pack.manifest.alpha) / static_cast<float>(pack.manifest.rank);
    for (auto& t : pack.targets) {
        if (!rule.accepts(t.name)) {
            return fail(ResolutionKind::NotALoraTarget, fmt::format("adapter target tensor '{}' is not a {} LoRA target (allowed: {}); fail-closed", t.name, rule.label, rule.allowed));
        }
        const auto* base = ggml_runtime::find_gguf_tensor_entry(base_index, t.name);
        if (base == nullptr) {
            return fail(ResolutionKind::TargetMissingFromBase, fmt::format("adapter target tensor '{}' is missing from base pack '{}'; fail-closed", t.name, base_path));
        }
        // A base tensor that is not two-dimensional is refused with its dims shown as [0, 0],
        // which avoids indexing a shorter dims list.
        const bool two_d = base->dims.size() == 2;
        const std::uint64_t ne0 = two_d ? base->dims[0] : 0;
        const std::uint64_t ne1 = two_d ? base->dims[1] : 0;
        if (!two_d || ne0 != t.input_dim || ne1 != t.output_dim) {
            return fail(ResolutionKind::TargetDimsMismatch,
                        fmt::format("adapter target '{}' dims mismatch base tensor (fail-closed): base is [{}, {}], adapter A is [{}, rank={}], adapter B is [rank={}, {}]",
                                    t.name, ne0, ne1, t.input_dim, t.rank, t.rank, t.output_dim));
        }
        // The factor is baked into B once, so code using b_scaled_values must not apply alpha /
        // rank again.
        for (float& v : t.b_values) v *= scale;
        // Moves the strings and values out of the pack, so t.name must not be used in messages
        // after this point.
        binding.targets.push_back({std::move(t.name), std::move(t.a_values), std::move(t.b_values), t.rank, t.input_dim, t.output_dim});
    }
    // find_lora_target does a binary search and depends on this order; anything that adds or
    // renames targets later has to sort again.
    std::stable_sort(binding.targets.begin(), binding.targets.end(), [](const LoraTarget& a, const LoraTarget& b) { return a.name < b.name; });
    return binding;
}

// Returns null when the name is absent. The pointer refers into binding.targets and is valid as
// long as that vector is neither changed nor destroyed.
const LoraTarget* find_lora_target(const LoraAdapterBinding& binding, std::string_view name) {
    auto it = std::lower_bound(binding.targets.begin(), binding.targets.end(), name, [](const LoraTarget& t, std::string_view n) { return t.name < n; });
    if (it == binding.targets.end() || it->name != name) return nullptr;
    return &*it;
}

std::expected<LoraMemoryQuote, AdapterResolutionError> lora_memory_quote(const ggml_runtime::GgufHeaderQuote& q) {
    constexpr std::uint64_t kMaxI64 = 0x7FFF'FFFF'FFFF'FFFFull;
    // Half the tensor count rounded up, as each target has an A and a B: 7 tensors count as 4
    // targets. Written this way it cannot overflow, unlike (n + 1) / 2.
    const std::uint64_t targets = q.tensor_count - q.tensor_count / 2;
    std::uint64_t table = 0;
    if (__builtin_mul_overflow(std::uint64_t{96}, targets, &table)) return admission("LoRA target table byte count overflowed");
    std::uint64_t retained_base = 0;
    // The first test keeps 2 * file_bytes from wrapping, and the last leaves room for the 128
    // added at the end. Doubling the file size covers F16 values, two bytes each in the file,
    // growing to four-byte floats.
    if (q.file_bytes > kMaxI64 || __builtin_add_overflow(table, 2 * q.file_bytes, &retained_base) || retained_base > UINT64_MAX - 128) {
        return admission("LoRA retained byte bound overflowed");
    }
    // Makes the later payload_wire_multiplier + 8 fit.
    if (q.payload_wire_multiplier > UINT64_MAX - 8) return admission("GGUF wire byte ratio overflowed");
    std::uint64_t descriptor = 0;
    // The two count limits keep their sum from wrapping; the product with 4096 can still overflow,
    // hence the checked multiply.
    if (q.tensor_count >= (1ull << 52) || q.metadata_count >= (1ull << 52) ||
        __builtin_mul_overflow(std::uint64_t{4096}, q.tensor_count + q.metadata_count, &descriptor) ||
        __builtin_add_overflow(descriptor, table, &descriptor)) {
        return admission("LoRA descriptor byte bound overflowed");
    }
    std::uint64_t wire = 0;
    std::uint64_t peak = 0;
    if (__builtin_mul_overflow(q.file_bytes, q.payload_wire_multiplier + 8, &wire) || __builtin_add_overflow(wire, q.structural_bytes, &wire) ||
        __builtin_add_overflow(wire, descriptor, &peak)) {
        return admission("LoRA materialization peak overflowed");
    }
    const std::uint64_t retained = retained_base + 128;
    // The peak is raised to the retained figure if it came out lower, as it can for a nearly empty
    // header. Example: 4 tensors, 10 metadata entries, 1000 file bytes, multiplier 2 and 500
    // structural bytes give a table of 192, retained 2320 and a peak of 10500 + 57536 = 68036.
    return LoraMemoryQuote{std::max(peak, retained), retained};
}

std::expected<std::uint64_t, AdapterResolutionError> lora_binding_retained_bytes(const LoraAdapterBinding& binding) {
    // Capacities are counted rather than sizes, because spare room in a string or vector is
    // allocated too.
    RetainedByteSum sum(binding.fingerprint.capacity());
    // Uses the same 96 per target as lora_memory_quote; keep the two equal so that quote and
    // measurement stay comparable.
    auto step = sum.add_capacity("lora target table", binding.targets.capacity(), 96);
    // The loop stops at the first failed addition, and that error is the one reported below.
    for (auto t = binding.targets.begin(); step && t != binding.targets.end(); ++t) {
        step = sum.add_bytes("lora target name", t->name.capacity());
        if (step) step = sum.add_capacity("lora A values", t->a_values.capacity(), 4);
        if (step) step = sum.add_capacity("lora scaled B values", t->b_scaled_values.capacity(), 4);
    }
    if (!step) return fail(ResolutionKind::AccountingFailed, "adapter system-memory accounting failed: " + step.error());
    return sum.total();
}

}  // namespace vestral::lora
