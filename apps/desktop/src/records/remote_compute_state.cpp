/*
 * Decodes the whole remote compute document from text, passing read errors to the caller.
 */
#include "records/remote_compute_state.h"

namespace vestral::desktop {

json::Result<RemoteComputeState> remote_compute_state_from_bytes(std::string_view text) {
    return json::from_text<RemoteComputeState>(text);
}

}  // namespace vestral::desktop
