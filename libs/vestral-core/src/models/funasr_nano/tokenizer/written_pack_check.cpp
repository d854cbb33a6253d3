/*
 * Parses the pack's metadata under the runtime's own limits and runs the request's tokenizer
 * loader over it, discarding the tokenizer: nullopt means it loaded, otherwise the text is the
 * first failure's.
 */
#include "models/funasr_nano/tokenizer/written_pack_check.h"

#include "models/funasr_nano/tokenizer/pack_tokenizer.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/pack_metadata.h"

namespace vestral::models::funasr_nano {

std::optional<std::string> check_funasr_nano_written_tokenizer(const ggml_runtime::RuntimeSource& pack) {
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(pack.path_text(), pack.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return metadata.error().message;
    if (auto tokenizer = load_funasr_nano_pack_tokenizer(*metadata); !tokenizer) return tokenizer.error();
    return std::nullopt;
}

}  // namespace vestral::models::funasr_nano
