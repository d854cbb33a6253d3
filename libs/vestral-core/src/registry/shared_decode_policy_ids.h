#pragma once
// The ids the shared decode drivers know, until the decode-policy registry of the decoding layer
// answers this itself.
#include <string_view>

namespace vestral::registry {

bool is_shared_decode_policy(std::string_view policy_id);

}  // namespace vestral::registry
