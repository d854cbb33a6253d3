#include "backend/build_cpu_contract.h"

namespace vestral::backend {

// Replaced by the generated definition in the programs that link it.
__attribute__((weak)) std::string_view build_cpu_contract_sha256() { return {}; }

}  // namespace vestral::backend
