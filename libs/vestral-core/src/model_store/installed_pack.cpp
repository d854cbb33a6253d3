/*
 * Gives quant names their comparable form through the pull rules' own normalization, returned as
 * an owned string.
 */
#include "model_store/installed_pack.h"

#include "pull/pull_spec.h"

namespace vestral::model_store {

std::string canonical_quant_name(std::string_view quant) { return std::string(pull::normalize_quant_name(quant)); }

}  // namespace vestral::model_store
