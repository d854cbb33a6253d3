#include "registry/candidate_reservation.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "host_memory/host_state_admission.h"

namespace vestral::registry {

ReserveStep reserve_declared_resident_bytes(std::string owner, uint64_t first, uint64_t second) {
    return [owner = std::move(owner), bytes = std::max(first, second)](
               const ExecutionCandidate&) -> std::expected<ReservationHold, std::string> {
        if (bytes == 0) return std::unexpected(std::string("declared resident bytes are unknown and cannot be reserved as zero"));
        // The admission's own stage failures stay here: the attempt records the refusal as its reserve failure.
        ggml_runtime::StageFailureCapture admission_failures;
        auto admitted = host_memory::admit_host_state(owner, bytes);
        if (!admitted) return std::unexpected(fmt::format("candidate activation reserve: {}", admitted.error().detail));
        return std::make_shared<const host_memory::AdmittedHostReservation>(std::move(*admitted));
    };
}

}  // namespace vestral::registry
