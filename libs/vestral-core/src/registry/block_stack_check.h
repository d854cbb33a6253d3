#pragma once
// Compares a descriptor's block-stack declaration with what a family read from its pack, so that a
// descriptor row and the family code serving it cannot drift apart unnoticed.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "arch/architecture_descriptor.h"
#include "registry/block_stack_error.h"

namespace vestral::registry {

struct BlockStackDeclaration {
    arch::OrchestrationShape shape;
    std::optional<arch::BlockStack> encoder;
    std::optional<arch::BlockStack> decoder;
};

// What the family built: its tensor prefix, the layers it read, their kind and the key it reads
// the layer count from.
struct BlockStackHook {
    std::string_view tensor_prefix;
    std::uint64_t layer_count;
    arch::BlockKind kind;
    std::string_view layer_count_hparam;
};

// The first failing comparison: declaration, shape, role, kind, prefix, key, then the counts.
std::expected<void, BlockStackDescriptorError> check_block_stack_descriptor(std::string_view architecture,
                                                                            const std::optional<BlockStackDeclaration>& declaration,
                                                                            arch::StageRole role, arch::OrchestrationShape expected,
                                                                            const BlockStackHook& hook, std::uint64_t descriptor_count);

}  // namespace vestral::registry
