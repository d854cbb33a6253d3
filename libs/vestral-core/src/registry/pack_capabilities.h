#pragma once
// What the desktop may offer for a pack before it launches the recognition process with it:
// answered from the verified pack's header, remembered per file generation.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arch/architecture_descriptor.h"
#include "registry/verified_pack.h"

namespace vestral::registry {

struct LanguageCapability {
    enum class Kind : std::uint8_t { OpenSelection, AutoDetectOnly, PromptDefault, FixedLanguage, FixedLanguageSet };
    Kind kind = Kind::OpenSelection;
    // AutoDetectOnly: the refusal message; PromptDefault: the default language; FixedLanguage: the language.
    std::string text;
    std::vector<std::string> languages;  // FixedLanguageSet only
    friend bool operator==(const LanguageCapability&, const LanguageCapability&) = default;
};
std::string_view language_capability_name(LanguageCapability::Kind kind);

struct PackCapabilities {
    arch::AdapterRoute route;
    LanguageCapability language_capability;
    bool supported = false;
    bool frame_sync_append = false;
    bool phrase_bias_available = false;
    bool capability_b4_absent = false;
};

// The largest vocabulary of an English-only Whisper pack.
inline constexpr std::uint64_t kMonolingualWhisperVocabulary = 51'864;
inline constexpr std::size_t kCapabilityCacheBound = 64;

// None when the pack cannot run natively: a missing file, a failed verification, an auxiliary
// pack or metadata that selects no adapter.
std::optional<PackCapabilities> native_pack_capabilities(const std::filesystem::path& path);
std::optional<PackCapabilities> pack_capabilities_from_header(const VerifiedPack& pack);

// Whether a loaded speech pack's family honours hotwords; a context-module family needs its tensor
// in the pack. The families that do not would drop them unseen, or refuse the request.
bool loaded_pack_takes_phrase_bias(const VerifiedPack& pack);

// The capability JSON the desktop reads.
std::string pack_capabilities_json(const PackCapabilities& capabilities);

// For tests and diagnostics: the number of cached answers.
std::size_t pack_capability_cache_size();

}  // namespace vestral::registry
