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

// Whether the family's own word times can be trusted for subtitles: it decodes frame by frame (no
// decoder state of a sequence-to-sequence decoder) and times words natively (word anchor class 0,
// or 1, the transducer's). A decoder that writes the text after hearing the audio only estimates
// where each word was said.
bool native_timeline_is_reliable(const BuiltinArchitectureDescriptor& descriptor);

}  // namespace vestral::arch
