#pragma once
// The FireRed LLM request case of vestral-bench-firered (--llm): one 30 s request's stages on
// random weights behind the FireRed conformer encoder.
#include "models/firered_aed/import/config.h"

namespace bench {

// `encoder` is the AED cases' conformer; `smoke` shrinks the language model as it shrank that.
void register_firered_llm_request(const vestral::models::firered_aed::FireRedConfig& encoder, bool smoke);

}  // namespace bench
