#pragma once
// The model-hosting service that every catalog pack is downloaded from.
#include <string_view>

namespace vestral::catalog {

// Every quant URL is pinned below this origin.
inline constexpr std::string_view kModelHostingOrigin = "https://huggingface.co/";
inline constexpr std::string_view kModelHostingHost = "huggingface.co";
// The one mirror host accepted besides the hosting service and its subdomains.
inline constexpr std::string_view kModelHostingMirrorHost = "hf-mirror.com";

}  // namespace vestral::catalog
