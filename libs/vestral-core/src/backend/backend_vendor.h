#pragma once
// The kind of accelerator a backend pack drives. A vendor word this build does not know reads as
// Unrecognized: such a pack has no directory, matches no filter and is never loaded.
#include <array>
#include <cstdint>
#include <string_view>

#include "json/open_vocabulary.h"

namespace vestral::backend {

enum class BackendVendor : uint8_t { Cpu, Vulkan, Hip, Cuda, Unrecognized };

struct BackendVendorWords {
    static constexpr std::array<json::Variant<BackendVendor>, 4> known{{{"cpu", BackendVendor::Cpu},
                                                                         {"vulkan", BackendVendor::Vulkan},
                                                                         {"hip", BackendVendor::Hip},
                                                                         {"cuda", BackendVendor::Cuda}}};
    static constexpr json::Variant<BackendVendor> unrecognised{"unknown", BackendVendor::Unrecognized};
};

using BackendVendorCodec = json::OpenVocabularyCodec<BackendVendor, BackendVendorWords>;

// The name used in pack paths, digests and texts; "unknown" for Unrecognized.
constexpr std::string_view backend_vendor_name(BackendVendor vendor) { return BackendVendorCodec::name_of(vendor); }

}  // namespace vestral::backend

template <>
struct vestral::json::Codec<vestral::backend::BackendVendor> : vestral::backend::BackendVendorCodec {};
