/*
 * Reads the punctuation model's sizes from metadata, derives the head width, and accepts the
 * result only if it matches the registry's fixed shape. Failures travel as a typed error whose
 * filled fields depend on its kind, and become text only in to_string. The table check is a thin
 * adapter that turns success into an empty optional.
 */
#include "models/firered_punc/runtime_contract.h"

#include <fmt/format.h>

#include <array>

namespace vestral::models::firered_punc {

namespace {

using Error = FireRedPuncContractError;

std::unexpected<Error> key_error(Error::Kind kind, std::string_view key) { return std::unexpected(Error{kind, std::string(key)}); }

}  // namespace

std::string FireRedPuncContractError::to_string() const {
    switch (kind) {
        case Kind::MissingKey: return fmt::format("firered-punc pack is missing required metadata key '{}'", key);
        case Kind::UnexpectedType: return fmt::format("firered-punc metadata key '{}' has an unexpected type", key);
        case Kind::GeometryMismatch: return mismatch.to_string();
        case Kind::NotDivisible: break;
    }
    // NotDivisible leaves the switch to reach this line, so the function returns a text after the
    // switch whatever the kind holds.
    return fmt::format("firered-punc embedding_length {} is not divisible by head_count {}", embedding_length, head_count);
}

std::expected<FireRedPuncContract, FireRedPuncContractError> check_firered_punc_contract(const ggml_runtime::GgufMetadata& m) {
    constexpr std::string_view kArchitecture = "general.architecture";
    const auto* architecture = ggml_runtime::metadata_string_value(m, kArchitecture);
    if (!architecture) return key_error(Error::Kind::MissingKey, kArchitecture);
    if (*architecture != "firered-punc") return key_error(Error::Kind::UnexpectedType, kArchitecture);

    FireRedPuncContract c{};
    // head_dim has no key here because it is computed below from two of these values.
    const std::array<std::pair<std::string_view, std::uint64_t*>, 7> keys = {{
        {"firered-punc.block_count", &c.block_count},
        {"firered-punc.embedding_length", &c.embedding_length},
        {"firered-punc.feed_forward_length", &c.feed_forward_length},
        {"firered-punc.attention.head_count", &c.head_count},
        {"firered-punc.context_length", &c.context_length},
        {"firered-punc.vocab_size", &c.vocab_size},
        {"firered-punc.label_count", &c.label_count},
    }};
    for (auto [key, slot] : keys) {
        auto v = ggml_runtime::require_import_u64_entry(m, key);
        if (!v) {
            // Only an absent key counts as missing; every other read failure is reported as an
            // unexpected type.
            return key_error(v.error().kind == ggml_runtime::MetadataEntryError::Kind::Missing ? Error::Kind::MissingKey : Error::Kind::UnexpectedType, key);
        }
        *slot = *v;
    }
    // Runs after all sizes are read, so a missing key is reported ahead of a zero one. It also
    // guarantees that head_count is not zero in the remainder and division below.
    for (auto [key, slot] : keys) {
        if (*slot == 0) return key_error(Error::Kind::UnexpectedType, key);
    }
    // A width of 768 with 12 heads gives a head_dim of 64; with 10 heads the remainder is 8 and
    // the pack is refused.
    if (c.embedding_length % c.head_count != 0) {
        Error e{Error::Kind::NotDivisible, {}};
        e.embedding_length = c.embedding_length;
        e.head_count = c.head_count;
        return std::unexpected(std::move(e));
    }
    c.head_dim = c.embedding_length / c.head_count;
    // Filled by position in a different order from the key table: head_dim follows head_count, and
    // vocab_size comes before context_length.
    auto shape = registry::check_firered_punc_fixed_shape(
        {c.block_count, c.embedding_length, c.feed_forward_length, c.head_count, c.head_dim, c.vocab_size, c.context_length, c.label_count});
    if (!shape) {
        Error e{Error::Kind::GeometryMismatch, {}};
        e.mismatch = shape.error();
        return std::unexpected(std::move(e));
    }
    return c;
}

// The tensor index is left unnamed because this check looks at metadata only.
std::optional<std::string> firered_punc_contract_check(const ggml_runtime::GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex&) {
    auto contract = check_firered_punc_contract(metadata);
    if (contract) return std::nullopt;
    return contract.error().to_string();
}

}  // namespace vestral::models::firered_punc
