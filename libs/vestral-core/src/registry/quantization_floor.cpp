/*
 * Holds a pack's block-quantized tensors to the floor of its architecture. The floor row comes
 * from the built-in inventory, else from the auxiliary one, and its floor_kind decides which
 * tensors are checked and which are merely counted. Tensors that fall short are listed in the
 * report, so a successful return alone does not mean the floor was met.
 */
#include "registry/quantization_floor.h"

#include <fmt/format.h>
#include <ggml.h>

#include "arch/builtin_inventory.h"
#include "arch/tensor_roles.h"
#include "registry/auxiliary_inventory.h"

namespace vestral::registry {
namespace {

arch::QuantizationFloor floor_of(std::string_view architecture) {
    if (const auto* d = arch::find_builtin_descriptor(architecture)) return d->quantization_floor;
    return auxiliary_quantization_floor(architecture);
}

// F16 would get false here, but the caller has already skipped every type that is not
// block-quantized.
bool meets_floor(std::uint32_t ggml_type) {
    return ggml_type == GGML_TYPE_Q8_0 || ggml_type == GGML_TYPE_Q8_1 || ggml_type == GGML_TYPE_Q8_K;
}

}  // namespace

std::string QuantizationFloorError::to_string() const {
    switch (kind) {
        case Kind::PackReadFailed: return error;
        case Kind::CouldNotReadPack: return fmt::format("could not read pack '{}': {}", path, error);
        case Kind::CouldNotFetchPackHeader: return fmt::format("could not fetch pack header from '{}': {}", path, error);
        case Kind::NoTensorRoleContract:
            return fmt::format(
                "cannot verify the quantization floor: architecture '{}' has no tensor-role contract but the pack contains {} "
                "block-quantized tensor(s); add a contract to the architecture inventory before shipping",
                architecture, block_quantized);
    }
    return {};
}

bool is_block_quantized(std::uint32_t ggml_type) {
    switch (ggml_type) {
        case 0: case 1: case 24: case 25: case 26: case 27: case 28: case 30: return false;  // F32 F16 I8 I16 I32 I64 F64 BF16
        // An unlisted type number counts as block-quantized, so an unknown type is held to the
        // floor.
        default: return true;
    }
}

std::expected<QuantizationFloorReport, QuantizationFloorError> check_quantization_floor(
    std::string_view architecture, std::span<const ggml_runtime::GgufTensorMetadata> tensors) {
    const arch::QuantizationFloor floor = floor_of(architecture);
    // A classified row whose family brings no classifier of its own uses the common encoder scheme.
    const arch::RoleClassifier classify = floor.role_classifier ? floor.role_classifier : arch::classify_encoder_tensor;
    QuantizationFloorReport report;
    for (const auto& t : tensors) {
        if (!is_block_quantized(t.ggml_type)) continue;
        ++report.block_quantized;
        // Kinds from 2 up stop after the count. Kind 0 goes on only for roles 0 and 4, while kind
        // 1 skips the classifier and protects every block-quantized tensor.
        if (floor.floor_kind >= 2) continue;
        if (floor.floor_kind == 0) {
            const std::uint8_t role = classify(t.name);
            if (role != 0 && role != 4) continue;
        }
        ++report.protected_count;
        if (!meets_floor(t.ggml_type)) report.violations.push_back({t.name, t.dims, t.ggml_type});
    }
    // Tested after the loop so that the error carries the full count. A pack of F32 and F16
    // tensors alone leaves it at 0 and passes.
    if (floor.floor_kind == 3 && report.block_quantized > 0) {
        return std::unexpected(QuantizationFloorError{QuantizationFloorError::Kind::NoTensorRoleContract, {}, {},
                                                      std::string(architecture), report.block_quantized});
    }
    return report;
}

}  // namespace vestral::registry
