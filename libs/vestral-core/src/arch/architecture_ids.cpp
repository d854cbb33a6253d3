/*
 * Gives each streaming granularity its printable name and looks up the granularity of an
 * architecture id in the builtin inventory; a null lookup ends in RevisableSnapshot.
 */
#include "arch/architecture_ids.h"

#include "arch/builtin_inventory.h"

namespace vestral::arch {

std::string_view partial_granularity_name(PartialGranularity granularity) {
    switch (granularity) {
        case PartialGranularity::FrameSyncAppend: return "FrameSyncAppend";
        case PartialGranularity::RevisableSnapshot: return "RevisableSnapshot";
        case PartialGranularity::UtteranceComplete: return "UtteranceComplete";
    }
    // Reached only when the value is none of the three enumerators, for example after a cast.
    return "RevisableSnapshot";
}

PartialGranularity builtin_partial_granularity(std::string_view architecture_id) {
    const auto* d = find_builtin_descriptor(architecture_id);
    return d ? d->partial_granularity : PartialGranularity::RevisableSnapshot;
}

}  // namespace vestral::arch
