#pragma once
// A check of a freshly written pack by the runtime code that will read it, passed in by the
// composition root so an importer needs nothing above its own layer. It returns the refusal, if any.
#include <functional>
#include <optional>
#include <string>

#include "packs/runtime_source.h"

namespace vestral::pack_import {

using WrittenPackCheck = std::function<std::optional<std::string>(const ggml_runtime::RuntimeSource& pack)>;

}  // namespace vestral::pack_import
