/*
 * Tests the suffix before the prefix, so "enc.blk.0.attn.pos_bias_u" gets 5 even though it starts
 * with "enc.".
 */
#include "models/firered_llm/import/tensor_roles.h"

namespace vestral::models::firered_llm {

std::uint8_t classify_firered_llm_tensor_name(std::string_view name) {
    if (!name.ends_with(".weight")) return 5;
    if (name.size() >= 7 && (name.starts_with("enc.") || name.starts_with("adapter."))) return 0;
    if (name.starts_with("llm.")) return 1;
    return 5;
}

}  // namespace vestral::models::firered_llm
