#pragma once
// The five metadata keys every runtime pack must carry before an adapter can be chosen for it.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace vestral::arch {

using PackMetadata = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view kPackageVersionKey = "vestral.package.version";
inline constexpr std::string_view kModelFamilyKey = "vestral.model.family";
inline constexpr std::string_view kModelArchitectureKey = "vestral.model.architecture";
inline constexpr std::string_view kAudioFrontendKey = "vestral.audio.frontend";
inline constexpr std::string_view kDecodePolicyKey = "vestral.decode.policy";
inline constexpr std::string_view kTokenizerIdKey = "vestral.tokenizer.id";  // optional

// Views of the stored values, untrimmed; they live as long as the map they were read from.
struct RequiredPackMetadata {
    std::string_view package_version;
    std::string_view model_family;
    std::string_view model_architecture;
    std::string_view audio_frontend;
    std::string_view decode_policy;
};

struct PackMetadataKeyError {
    enum class Kind : uint8_t { MissingKey, EmptyValue };  // EmptyValue: empty or white space only
    Kind kind;
    std::string_view key;
};

// `MissingKey("vestral.decode.policy")`
std::string pack_metadata_key_error_debug(const PackMetadataKeyError& error);

// Reads the keys in the order above; the first failing key ends the read.
std::expected<RequiredPackMetadata, PackMetadataKeyError> read_required_pack_metadata(const PackMetadata& metadata);

}  // namespace vestral::arch
