#include "arch/architecture_ids.h"

namespace vestral::arch {

std::string_view partial_granularity_name(PartialGranularity granularity) {
    switch (granularity) {
        case PartialGranularity::FrameSyncAppend: return "FrameSyncAppend";
        case PartialGranularity::RevisableSnapshot: return "RevisableSnapshot";
        case PartialGranularity::UtteranceComplete: return "UtteranceComplete";
    }
    return "RevisableSnapshot";
}

PartialGranularity builtin_partial_granularity(std::string_view architecture_id) {
    for (const auto& entry : kBuiltinArchitectures) {
        if (entry.id == architecture_id) return entry.partial_granularity;
    }
    return PartialGranularity::RevisableSnapshot;
}

}  // namespace vestral::arch
