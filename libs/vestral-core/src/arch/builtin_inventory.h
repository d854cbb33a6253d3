#pragma once
// The architecture inventory: the sixteen builtin descriptors in index order 0..15.
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "arch/architecture_descriptor.h"

namespace vestral::arch {

// The descriptors here are data; their family entry points (executor factory, tensor role
// classifier, runtime contract check, importer) are bound by the composition root (families/).
std::span<const BuiltinArchitectureDescriptor> builtin_inventory();
void bind_builtin_families(std::span<BuiltinArchitectureDescriptor> inventory);

// Exact, case-sensitive whole-id comparison; none for any other id.
const BuiltinArchitectureDescriptor* find_builtin_descriptor(std::string_view architecture_id);

// catalog family id -> whether its executor produces word timings natively (word anchor class 0).
std::map<std::string, bool> native_word_anchor_support_by_family(
    std::span<const BuiltinArchitectureDescriptor> inventory = builtin_inventory());

}  // namespace vestral::arch
