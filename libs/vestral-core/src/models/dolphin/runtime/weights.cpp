/*
 * Loads a pack's tensors into host memory and shares the result through a cache keyed by content
 * id. Each tensor goes to one of two maps: two-dimensional linear weights stored in another type
 * than f32 keep their stored bytes, all others become f32 values. Before a build its memory is
 * quoted from the tensor index alone, and the finished set is measured by a separate function. The
 * build and the quote must split the tensors by the same test, or the quote describes a different
 * set from the one built.
 */
#include "models/dolphin/runtime/weights.h"

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "common/retained_bytes.h"
#include "pools/owner_pool_table.h"

namespace vestral::models::dolphin {

// Tells by shape and name whether a tensor may keep its stored type; callers also test that the
// type is not f32. decoder.embed.0.weight is excluded, so it is expanded to f32 whatever its type.
bool dolphin_native_candidate(const ggml_runtime::GgufTensorMetadata& t) {
    return t.dims.size() == 2 && t.name.size() >= 7 && t.name.ends_with(".weight") && t.name != "decoder.embed.0.weight";
}

std::expected<DolphinRuntimeWeights, std::string> build_dolphin_runtime_weights(const ggml_runtime::GgufTensorReader& reader) {
    DolphinRuntimeWeights w;
    FirstFailure<std::string> read;
    for (const auto& t : reader.index->tensors()) {
        // Type 0 is GGML_TYPE_F32: a linear weight already in f32 goes to the value map, where the
        // f32 lookup finds it.
        if (dolphin_native_candidate(t) && t.ggml_type != 0) {
            if (auto owned = read.value([&] { return ggml_runtime::read_owned_gguf_tensor(reader, t.name); })) w.native.emplace(t.name, std::move(*owned));
        } else if (auto values = read.value([&] { return ggml_runtime::read_gguf_tensor_values(reader, t.name, t.dims); })) {
            w.f32.emplace(t.name, std::move(*values));
        }
    }
    // A failed read does not leave the loop; `read` keeps the error and returns it here in place
    // of the set.
    return std::move(read).result(std::move(w));
}

// The span points into the map's vector, so it is valid only while `w` lives and the entry is
// unchanged.
std::optional<std::span<const float>> lookup_dolphin_f32_tensor(const DolphinRuntimeWeights& w, std::string_view name) {
    auto it = w.f32.find(std::string(name));
    if (it == w.f32.end()) return std::nullopt;
    return std::span<const float>(it->second);
}

// Nothing here means the tensor is absent or was read as f32; the f32 lookup tells which. The
// returned bytes are a view of the stored record, not a copy.
std::optional<DolphinNativeTensor> lookup_dolphin_native_tensor(const DolphinRuntimeWeights& w, std::string_view name) {
    auto it = w.native.find(std::string(name));
    if (it == w.native.end()) return std::nullopt;
    return DolphinNativeTensor{ggml_runtime::mapped_tensor_byte_slice(it->second), it->second.ggml_type};
}

namespace {

// Retained host bytes: the f32 values and names, the native records' metadata.
std::expected<std::uint64_t, std::string> measure_dolphin_runtime_weights(const DolphinRuntimeWeights& w) {
    // Counts capacities rather than sizes, as that is what the containers hold. An f32 entry with
    // name capacity 20 and 1000 values comes to 48 + 20 + 4000 = 4068 bytes. Native records add
    // only their metadata. The constants 48 and 184 also appear in the quote and must change
    // together with it.
    RetainedByteTally tally;
    for (const auto& [name, values] : w.f32) {
        tally.add_bytes("dolphin f32 tensor name", 48 + name.capacity());
        tally.add_capacity("dolphin f32 tensor values", values.capacity(), 4);
    }
    for (const auto& [name, record] : w.native) {
        auto meta = ggml_runtime::quote_owned_tensor_metadata(record);
        if (!meta) tally.fail(std::move(meta.error()));
        else tally.add_bytes("dolphin native tensor payload metadata", 184 + name.capacity() + *meta);
    }
    return tally.total();
}

// (peak, retained) bytes the build will hold, from the index alone.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> quote_dolphin_weights(const ggml_runtime::GgufTensorIndex& index) {
    std::uint64_t retained = 0, peak = 0;
    FirstFailure<std::string> quote;
    for (const auto& t : index.tensors()) {
        if (!quote) break;
        const std::uint64_t L = t.name.size(), T = t.type_name.size();
        if (dolphin_native_candidate(t) && t.ggml_type != 0) {
            // No payload bytes are included, in line with the measurement. With a 20-character
            // name and a 4-character type name the entry is 40 + 16 + 20 + 184 = 260 bytes.
            const std::uint64_t entry = (L + T + 16) + 16 + L + 184;
            quote.refuse_if(__builtin_add_overflow(retained, entry, &retained), [] { return std::string("dolphin retained weight quote overflowed"); });
            peak = std::max(peak, retained);
            continue;
        }
        // A tensor without dims counts as one element.
        std::uint64_t e = 1;
        for (std::uint64_t d : t.dims) {
            quote.refuse_if(__builtin_mul_overflow(e, d, &e), [&] { return fmt::format("dolphin tensor '{}' element count overflowed", t.name); });
        }
        // Keeps 4 * e within 64 bits: at 2^62 elements the product would be 2^64 and wrap to zero.
        quote.refuse_if(e >= (std::uint64_t{1} << 62), [&] { return fmt::format("dolphin tensor '{}' f32 quote overflowed", t.name); });
        const std::uint64_t values = 4 * e + L;
        std::uint64_t next = 0;
        // A 512 x 80 tensor with a 20-character name has 40960 elements, so it adds 163840 + 20 +
        // 48 = 163908 bytes.
        quote.refuse_if(__builtin_add_overflow(retained, values + 48, &next), [] { return std::string("dolphin weight construction peak overflowed"); });
        // A 2-D weight stored as f32 is read as a record first, then converted.
        if (dolphin_native_candidate(t)) peak = std::max(peak, retained + L + 2 * 8 + T + 2 * 8);
        // Together with the native branch this keeps `peak` from ever falling below `retained`.
        peak = std::max(peak, next);
        retained = next;
    }
    return std::move(quote).result(std::pair{peak, retained});
}

using ggml_runtime::StageFailure;

// Holds a reference, so the reader must outlive the cache call it is passed to.
struct WeightCaptures {
    const ggml_runtime::GgufTensorReader& reader;
};

// The static hooks the shared cache code is instantiated with: how to quote a pack, how to build
// and admit it, and how to word failures as the finished text callers receive.
struct DolphinWeightFamily {
    using Runtime = DolphinRuntimeWeights;
    using Error = std::string;
    using Captures = WeightCaptures;

    static std::expected<host_memory::HostStateQuote, StageFailure> quote(std::string_view content_id, const Captures& c) {
        auto q = quote_dolphin_weights(*c.reader.index);
        if (!q) return std::unexpected(StageFailure{"dolphin_weight_quote", q.error()});
        // The content id is part of the quote's label, which tells the packs apart. The pair is
        // ordered peak, then retained.
        return host_memory::new_host_state_quote(fmt::format("dolphin-runtime-weights:{}", content_id), q->first, q->second);
    }

    static auto admit(const host_memory::HostStateQuote& quote, const Captures& c) {
        auto build = [&] {
            // The prefix is added to build errors only; stage failures get theirs from
            // `stage_error`.
            return transform_error(build_dolphin_runtime_weights(c.reader), [](const std::string& e) { return fmt::format("dolphin runtime weight load failed: {}", e); });
        };
        return registry::admit_prepared_runtime<Error>(quote, build, measure_dolphin_runtime_weights);
    }

    static Error stage_error(StageFailure failure) { return fmt::format("{}: {}", failure.stage, failure.detail); }
    // Relies on the pool table having a "dolphin-weights" row with its `unavailable` text set, as
    // both are dereferenced unchecked. The same row supplies the entry limit when the cache is
    // made.
    static Error cache_slot_unavailable() { return std::string(*pools::host_cache_row("dolphin-weights")->unavailable); }
};

}  // namespace

std::shared_ptr<DolphinWeightCache> new_dolphin_weight_cache() {
    return pools::new_admitted_host_object_cache<std::string, host_memory::AdmittedHostState<DolphinRuntimeWeights>>(
        pools::host_cache_row("dolphin-weights")->max_entries, pools::available_memory_budget());
}

std::expected<std::shared_ptr<const DolphinRuntimeWeights>, std::string> dolphin_weights_for_pack(const std::shared_ptr<DolphinWeightCache>& cache,
                                                                                                const ggml_runtime::GgufTensorReader& reader,
                                                                                                std::string_view content_id) {
    auto shared = registry::prepared_runtime_for_pack<DolphinWeightFamily>(cache, content_id, WeightCaptures{reader});
    if (!shared) return std::unexpected(std::move(shared.error()));
    // An aliasing pointer: it points at the weights but shares ownership of the whole admitted
    // object, which therefore lives as long as any runtime holds the weights.
    return std::shared_ptr<const DolphinRuntimeWeights>(*shared, &(*shared)->state);
}

}  // namespace vestral::models::dolphin
