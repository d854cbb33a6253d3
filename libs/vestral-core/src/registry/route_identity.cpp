/*
 * Renders the two identity keys as debug text and hashes them for use in unordered maps. Each hash
 * starts from its first field and folds in the rest with `mix`, covering the same fields as the
 * defaulted equality, so equal keys hash alike.
 */
#include "registry/route_identity.h"

#include <functional>

#include "arch/debug_form.h"

namespace vestral::registry {

namespace {

using arch::debug_quoted;

// Order-sensitive mixing, so swapped fields hash apart.
std::size_t mix(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

// The enumerator's value is the index, so `names` must follow the enum's declaration order and
// have an entry for every enumerator; a value past the end would read outside the array.
std::string_view provider_kind_name(ggml_runtime::BackendProvider provider) {
    static constexpr std::string_view names[] = {"Cpu", "Metal", "Cuda", "Hip", "Vulkan", "Accelerator", "Unknown"};
    return names[static_cast<size_t>(provider)];
}

std::string ExecutionRouteCacheKey::to_string() const {
    return arch::debug_struct("ExecutionRouteCacheKey",
                              {{"provider", std::string(provider_kind_name(provider))},
                               {"stable_id", debug_quoted(stable_id)},
                               {"physical_key", arch::debug_optional_quoted(physical_key)}});
}

std::string RuntimeBuildIdentity::to_string() const {
    return arch::debug_struct("RuntimeBuildIdentity", {{"pack_content_id", debug_quoted(pack_content_id)},
                                                       {"route", debug_quoted(route)},
                                                       {"options_fingerprint", debug_quoted(options_fingerprint)}});
}

}  // namespace vestral::registry

std::size_t std::hash<vestral::registry::ExecutionRouteCacheKey>::operator()(
    const vestral::registry::ExecutionRouteCacheKey& key) const noexcept {
    using vestral::registry::mix;
    std::size_t seed = std::hash<int>{}(static_cast<int>(key.provider));
    seed = mix(seed, std::hash<std::string>{}(key.stable_id));
    // Presence is mixed in as 0 or 1 before the text, so an absent key takes one mixing step here
    // and a present one takes two, even if its text is empty.
    seed = mix(seed, key.physical_key.has_value());
    if (key.physical_key) seed = mix(seed, std::hash<std::string>{}(*key.physical_key));
    return seed;
}

std::size_t std::hash<vestral::registry::RuntimeBuildIdentity>::operator()(
    const vestral::registry::RuntimeBuildIdentity& identity) const noexcept {
    using vestral::registry::mix;
    std::size_t seed = std::hash<std::string>{}(identity.pack_content_id);
    seed = mix(seed, std::hash<std::string>{}(identity.route));
    return mix(seed, std::hash<std::string>{}(identity.options_fingerprint));
}
