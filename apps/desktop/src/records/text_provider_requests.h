/*
 * Declares the shapes in which provider and history commands receive their JSON arguments. Each
 * struct pairs its members with wire keys in a compile-time `json_record`, and the provider enum
 * gets its wire names from `json_variants`. The structs hold data only, so a decoded request still
 * needs the command's own checks.
 */
#pragma once
// Arguments of the text-provider credential, cancel and system-history list commands.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace vestral::desktop {

// The provider family a credential or a transformation belongs to.
enum class TextProvider : std::uint8_t { Google, Microsoft, OpenaiCompatible };

// These strings are the wire form, so changing one breaks callers that send it. The array length
// must grow with the list: too small a length does not compile, while too large a one leaves
// value-initialised entries at the end.
constexpr auto json_variants(TextProvider) {
    return std::array<json::Variant<TextProvider>, 3>{{{"google", TextProvider::Google},
                                                       {"microsoft", TextProvider::Microsoft},
                                                       {"openai_compatible", TextProvider::OpenaiCompatible}}};
}

struct SetTextProviderCredentialRequest {
    TextProvider provider = TextProvider::Google;
    std::string profile_id;
    std::string secret;  // held only while the command runs
    std::optional<std::string> base_url;

    using T = SetTextProviderCredentialRequest;
    // Ties each wire key to a member by pointer, so members can be renamed freely but the quoted
    // keys cannot.
    static constexpr auto json_record =
        json::record("SetTextProviderCredentialRequest", json::lenient, json::field("provider", &T::provider),
                     json::field("profileId", &T::profile_id), json::field("secret", &T::secret),
                     json::field("baseUrl", &T::base_url));
};

struct DeleteTextProviderCredentialRequest {
    std::string credential_ref;  // keychain://{service}/{id}

    static constexpr auto json_record = json::record("DeleteTextProviderCredentialRequest", json::lenient,
                                                     json::field("credentialRef", &DeleteTextProviderCredentialRequest::credential_ref));
};

struct CancelTextTransformRequest {
    std::string request_id;

    static constexpr auto json_record =
        json::record("CancelTextTransformRequest", json::lenient, json::field("requestId", &CancelTextTransformRequest::request_id));
};

// Limits are the command's to judge.
struct ListSystemTextHistoryRequest {
    std::optional<std::string> search;
    // An unset limit stays distinct from 0; the command sees which of the two it was given.
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;

    using T = ListSystemTextHistoryRequest;
    // Both counts name their codec explicitly, a size codec wrapped for optional values, instead
    // of taking the default for a 64-bit integer.
    static constexpr auto json_record =
        json::record("ListSystemTextHistoryRequest", json::lenient, json::field("search", &T::search),
                     json::field("limit", &T::limit, json::with<json::OptionalCodec<json::UsizeCodec>>),
                     json::field("offset", &T::offset, json::with<json::OptionalCodec<json::UsizeCodec>>));
};

}  // namespace vestral::desktop
