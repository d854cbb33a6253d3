/*
 * Answers what a model pack can do: its route, language choice, partial results and phrase bias. A
 * path is opened and its header verified, then the answer comes from a process-wide cache or is
 * derived from the builtin descriptor of the pack's architecture. The cache has two levels of
 * locks, one for the map and one per cell, so a slow derivation blocks only callers of the same
 * key. The result can also be written as JSON through mirror records.
 */
#include "registry/pack_capabilities.h"

#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "arch/adapter_selection.h"
#include "arch/builtin_inventory.h"
#include "json/record.h"
#include "packs/tokenizer_keys.h"

namespace vestral::registry {
namespace {

using LK = LanguageCapability::Kind;

// Translates the descriptor's policy into an owned answer, copying its texts. The pack is
// consulted for PackVocabulary alone; the other kinds depend on the policy only.
LanguageCapability language_capability(const arch::LanguagePolicy& policy, const VerifiedPack& pack) {
    using PK = arch::LanguagePolicy::Kind;
    switch (policy.kind) {
        case PK::AutoDetectOnly: return {LK::AutoDetectOnly, std::string(policy.text), {}};
        case PK::Prompt: return {LK::PromptDefault, std::string(policy.text), {}};
        case PK::FixedMonolingual: return {LK::FixedLanguage, std::string(policy.text), {}};
        case PK::FixedMultilingual: return {LK::FixedLanguageSet, {}, {policy.languages.begin(), policy.languages.end()}};
        case PK::Selectable: return {};
        case PK::PackVocabulary: {
            auto tokens = ggml_runtime::gguf_tokenizer_string_array(pack.pack.metadata, "tokenizer.ggml.tokens", "Whisper");
            // The limit is inclusive: a vocabulary of exactly kMonolingualWhisperVocabulary tokens
            // counts as English only. A larger one, or a failed token lookup, gets the default
            // answer.
            if (tokens && (*tokens)->size() <= kMonolingualWhisperVocabulary) return {LK::FixedLanguage, "en", {}};
            return {};
        }
    }
    return {};
}

// One answer per (path, file generation): a pack rewritten at the same path is a new key.
using CacheKey = std::tuple<std::string, std::uint32_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t>;

// `computed` is separate from `value` because an empty value is also a finished answer: callers
// already waiting on a failed probe return it and do not repeat the work. The cell's lock guards
// both fields.
struct CacheCell {
    std::mutex lock;
    bool computed = false;
    std::optional<PackCapabilities> value;
};

struct CapabilityCache {
    std::mutex lock;
    std::map<CacheKey, std::shared_ptr<CacheCell>> cells;

    // An idle cell is held by the map alone.
    void drop_idle_except(const CacheKey* keep, std::size_t bound) {
        // Call this with the cache lock held. It walks in key order, so eviction follows the path
        // text and not recent use, and it stops once the size is within the bound. If too many
        // cells are in use, the map stays above it.
        for (auto it = cells.begin(); it != cells.end() && cells.size() > bound;) {
            // The count can be trusted because new references are taken from the map under the
            // cache lock, so a cell held by the map alone cannot gain a user during the walk.
            if ((keep && it->first == *keep) || it->second.use_count() > 1) {
                ++it;
            } else {
                // erase returns the next iterator; incrementing the erased one would be undefined.
                it = cells.erase(it);
            }
        }
    }
};

// A function-local static is built on first use, and the language makes that safe when threads
// race to be first.
CapabilityCache& capability_cache() {
    static CapabilityCache cache;
    return cache;
}

// A changed length or modification time gives a different key for the same path. The cell of the
// older generation is not replaced; it stays until eviction removes it.
CacheKey cache_key(const ggml_runtime::RuntimeSource& source) {
    const auto& id = source.identity();
    return {source.path_text(), id.volume_serial_number, id.file_index, id.len, id.mtime_secs, id.mtime_nanos};
}

struct LanguageCapabilityJson {
    std::string kind;
    std::string text;
    std::vector<std::string> languages;
    static constexpr auto json_record = json::record(
        "LanguageCapability", json::lenient, json::field("kind", &LanguageCapabilityJson::kind),
        json::field("text", &LanguageCapabilityJson::text), json::field("languages", &LanguageCapabilityJson::languages));
};

// Mirrors PackCapabilities with owned strings and a nested language record, since the enum kind
// and the route are written as text. A new field needs a member, a json::field entry and a place
// in the initializer of pack_capabilities_json.
struct PackCapabilitiesJson {
    std::string adapter_id;
    std::string model_family;
    std::string model_architecture;
    LanguageCapabilityJson language_capability;
    bool supported = false;
    bool frame_sync_append = false;
    bool phrase_bias_available = false;
    bool capability_b4_absent = false;
    static constexpr auto json_record = json::record(
        "PackCapabilities", json::lenient, json::field("adapter_id", &PackCapabilitiesJson::adapter_id),
        json::field("model_family", &PackCapabilitiesJson::model_family),
        json::field("model_architecture", &PackCapabilitiesJson::model_architecture),
        json::field("language_capability", &PackCapabilitiesJson::language_capability),
        json::field("supported", &PackCapabilitiesJson::supported),
        json::field("frame_sync_append", &PackCapabilitiesJson::frame_sync_append),
        json::field("phrase_bias_available", &PackCapabilitiesJson::phrase_bias_available),
        json::field("capability_b4_absent", &PackCapabilitiesJson::capability_b4_absent));
};

bool phrase_bias_available(const arch::BuiltinArchitectureDescriptor& d, const LoadedPack& pack) {
    switch (d.phrase_bias.kind) {
        case arch::PhraseBiasSupport::Kind::Unsupported: return false;
        case arch::PhraseBiasSupport::Kind::Shared: return true;
        case arch::PhraseBiasSupport::Kind::ContextModule:
            // A pack without a tensor index cannot prove that the required tensor is present, so
            // the answer is false.
            return pack.index && ggml_runtime::find_gguf_tensor_entry(*pack.index, d.phrase_bias.required_tensor) != nullptr;
    }
    return false;
}

}  // namespace

std::string_view language_capability_name(LanguageCapability::Kind kind) {
    // Indexed by the enum value, so the order must stay that of LanguageCapability::Kind.
    static constexpr std::string_view names[] = {"OpenSelection", "AutoDetectOnly", "PromptDefault", "FixedLanguage",
                                                 "FixedLanguageSet"};
    return names[static_cast<std::size_t>(kind)];
}

bool loaded_pack_takes_phrase_bias(const VerifiedPack& pack) {
    // Goes by the verified identity. An identity that is not ASR leaves both pointers null, and
    // the result is false.
    const auto* asr = std::get_if<ModelIdentity::Asr>(&pack.identity.kind);
    const auto* d = asr ? arch::find_builtin_descriptor(asr->model_architecture) : nullptr;
    return d != nullptr && phrase_bias_available(*d, pack.pack);
}

// Works from the metadata, not from the identity, and does no caching. An empty result means the
// metadata selects no builtin architecture or that architecture has no descriptor; any result
// returned has `supported` set.
std::optional<PackCapabilities> pack_capabilities_from_header(const VerifiedPack& pack) {
    auto selected = arch::check_pack_metadata_keys(arch::builtin_inventory(), pack_string_metadata(pack.pack.metadata));
    if (!selected) return std::nullopt;
    const auto* d = arch::find_builtin_descriptor(selected->model_architecture);
    if (!d) return std::nullopt;
    PackCapabilities out;
    out.route = arch::adapter_route(*d);
    out.supported = true;
    out.frame_sync_append = d->partial_granularity == arch::PartialGranularity::FrameSyncAppend;
    out.phrase_bias_available = phrase_bias_available(*d, pack.pack);
    out.language_capability = language_capability(d->language_policy, pack);
    out.capability_b4_absent = d->capability_b4 == 0;
    return out;
}

// Opening and verifying happen on every call, because the key needs the file's current identity;
// the cache saves the derivation alone. Irregular files, open or header failures and auxiliary
// packs return nothing and leave the cache untouched.
std::optional<PackCapabilities> native_pack_capabilities(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overload reports a missing or unreadable path as false and does not throw.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    auto source = ggml_runtime::open_runtime_source(path);
    if (!source) return std::nullopt;
    auto verified = verify_pack_header(*source);
    if (!verified || verified->is_auxiliary()) return std::nullopt;

    auto& cache = capability_cache();
    const CacheKey key = cache_key(*source);
    std::shared_ptr<CacheCell> cell;
    {
        std::lock_guard guard(cache.lock);
        auto it = cache.cells.find(key);
        if (it == cache.cells.end()) {
            // Makes room before inserting. With a bound of 8 and 8 cells held, idle ones are
            // dropped down to 7, so the new cell brings the map back to 8.
            if (cache.cells.size() >= kCapabilityCacheBound) cache.drop_idle_except(nullptr, kCapabilityCacheBound - 1);
            it = cache.cells.emplace(key, std::make_shared<CacheCell>()).first;
        }
        // Copying the pointer under the cache lock marks the cell as in use, which protects it
        // from eviction once the lock is released.
        cell = it->second;
    }
    std::lock_guard compute(cell->lock);  // later callers of this key wait for the first computation
    if (!cell->computed) {
        cell->value = pack_capabilities_from_header(*verified);
        cell->computed = true;
        // The order here is cell lock, then cache lock. The block above releases the cache lock
        // before the cell lock is taken, so no thread waits for a cell while holding the map.
        std::lock_guard guard(cache.lock);
        if (cell->value) {
            // Trims again, since cells that were busy at insertion may be idle by now. The current
            // key is exempt, so the fresh answer is not thrown away.
            cache.drop_idle_except(&key, kCapabilityCacheBound);
        } else if (auto it = cache.cells.find(key); it != cache.cells.end() && it->second == cell) {
            cache.cells.erase(it);  // a failed probe is not remembered
        }
    }
    return cell->value;
}

// Counts cells whose derivation is still running too, as they enter the map before it starts.
std::size_t pack_capability_cache_size() {
    auto& cache = capability_cache();
    std::lock_guard guard(cache.lock);
    return cache.cells.size();
}

std::string pack_capabilities_json(const PackCapabilities& c) {
    // Initialized by position, so the values must follow the member order of PackCapabilitiesJson.
    // The four flags are all bool, and exchanging two would compile and report the wrong
    // capability.
    PackCapabilitiesJson out{std::string(c.route.adapter_id),
                             std::string(c.route.model_family),
                             std::string(c.route.model_architecture),
                             {std::string(language_capability_name(c.language_capability.kind)), c.language_capability.text,
                              c.language_capability.languages},
                             c.supported,
                             c.frame_sync_append,
                             c.phrase_bias_available,
                             c.capability_b4_absent};
    return json::to_text(out, json::Style::Pretty);
}

}  // namespace vestral::registry
