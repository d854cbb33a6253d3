/*
 * Runs a pack's tokenizer through a full round trip, from metadata to prompt ids and back to text,
 * and returns the first failure's text or nothing on success.
 */
#include "models/firered_llm/decoder/written_pack_check.h"

#include <fmt/format.h>

#include <string_view>

#include "models/firered_llm/decoder/prompt_plan.h"
#include "models/firered_llm/tokenizer/tokenizer.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/pack_metadata.h"

namespace vestral::models::firered_llm {

std::optional<std::string> check_firered_llm_written_tokenizer(const ggml_runtime::RuntimeSource& pack) {
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(pack.path_text(), pack.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return metadata.error().message;
    auto tokenizer = materialize_firered_llm_tokenizer(*metadata);
    if (!tokenizer) return tokenizer.error().to_string();
    // One speech row is the smallest prompt the builder accepts.
    auto prompt = build_firered_llm_prompt(*tokenizer, 1);
    if (!prompt) return std::move(prompt.error());
    auto text = detokenize_firered_llm(*tokenizer, prompt->ids);
    if (!text) return text.error().to_string();
    // What remains of the prompt once the chat marks and the speech token are gone. It has to
    // change together with the prompt's wording, since the comparison is exact down to the
    // newlines.
    constexpr std::string_view kPromptText = "user\n请转写音频为文字\nassistant\n";
    if (*text != kPromptText) return fmt::format("the prompt decodes as '{}'", *text);
    return std::nullopt;
}

}  // namespace vestral::models::firered_llm
