/*
 * Looks up a fixed list of keys in a pack's metadata map and hands back views into it, or an error
 * for the first key that is absent or blank, which can then be rendered as debug text.
 */
#include "arch/required_pack_metadata.h"

#include <array>

#include "arch/debug_form.h"
#include "common/unicode_trim.h"

namespace vestral::arch {

std::string pack_metadata_key_error_debug(const PackMetadataKeyError& error) {
    const std::string_view name = error.kind == PackMetadataKeyError::Kind::MissingKey ? "MissingKey" : "EmptyValue";
    return std::string(name) + "(" + debug_quoted(error.key) + ")";
}

std::expected<RequiredPackMetadata, PackMetadataKeyError> read_required_pack_metadata(const PackMetadata& metadata) {
    constexpr std::array kKeys{kPackageVersionKey, kModelFamilyKey, kModelArchitectureKey, kAudioFrontendKey,
                               kDecodePolicyKey};
    std::array<std::string_view, kKeys.size()> values;
    for (size_t i = 0; i < kKeys.size(); ++i) {
        auto it = metadata.find(kKeys[i]);
        if (it == metadata.end()) return std::unexpected(PackMetadataKeyError{PackMetadataKeyError::Kind::MissingKey, kKeys[i]});
        // Trimming serves the test only: a value of two spaces is refused, while " x " is kept
        // with its spaces.
        if (trim_unicode_whitespace(it->second).empty()) {
            return std::unexpected(PackMetadataKeyError{PackMetadataKeyError::Kind::EmptyValue, kKeys[i]});
        }
        values[i] = it->second;
    }
    // Filled by position, so kKeys must keep the order of the struct's fields.
    return RequiredPackMetadata{values[0], values[1], values[2], values[3], values[4]};
}

}  // namespace vestral::arch
