#pragma once
// The model-hosting service that every catalog pack is downloaded from.
#include <cstddef>
#include <string_view>

namespace vestral::catalog {

// Every quant URL is pinned below this origin.
inline constexpr std::string_view kModelHostingOrigin = "https://huggingface.co/";
inline constexpr std::string_view kModelHostingHost = "huggingface.co";
// The one mirror host accepted besides the hosting service and its subdomains.
inline constexpr std::string_view kModelHostingMirrorHost = "hf-mirror.com";

// The variable that hands the kernel the user's model-hosting token, for gated models.
inline constexpr char kHostingTokenVariable[] = "VESTRAL_HF_TOKEN";
// Far above any token the host issues, far below what one entry of a process environment may hold.
inline constexpr std::size_t kMaxHostingTokenBytes = 16384;
// Whether a model-hosting token may be sent in a header line: at most kMaxHostingTokenBytes and
// without a control character (C0, DEL or C1), a line break above all.
bool usable_hosting_token(std::string_view token);

}  // namespace vestral::catalog
