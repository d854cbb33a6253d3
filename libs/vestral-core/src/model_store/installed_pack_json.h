#pragma once
// JSON reading of the store's records: unknown keys are skipped, a record may also be an array
// of its values in field order.
#include <expected>
#include <string>
#include <string_view>

#include "model_store/installed_pack.h"

namespace vestral::model_store {

// The error is the JSON reader's message.
std::expected<InstalledPack, std::string> parse_installed_pack(std::string_view text);
std::expected<DefaultPackPointer, std::string> parse_default_pack_pointer(std::string_view text);

}  // namespace vestral::model_store
