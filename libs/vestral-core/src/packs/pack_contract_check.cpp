/*
 * Parses the metadata, then the tensor index, and runs the check on both; a parse error returns as
 * a refusal does, so nullopt means accepted.
 */
#include "packs/pack_contract_check.h"

#include "packs/gguf_c_parser_sandbox.h"

namespace vestral::ggml_runtime {

std::optional<std::string> check_runtime_pack(const RuntimeSource& pack, const PackContractCheck& check) {
    auto metadata = parse_gguf_metadata_bounded(pack.path_text(), pack.bytes(), kRuntimePackParseLimits);
    if (!metadata) return metadata.error().message;
    auto index = parse_gguf_tensor_index(pack, kRuntimePackParseLimits);
    if (!index) return index.error().message;
    return check(*metadata, *index);
}

}  // namespace vestral::ggml_runtime
