// The graph layer's host-state admissions (metadata contexts and the like), reserved through the
// host-state admission and held for the life of what they admitted.
#include "ggml_runtime/runner_memory.h"
#include "host_memory/host_state_admission.h"

namespace vestral::ggml_runtime {

namespace {

// A reserve-only host-state admission held for the life of what it admitted.
class AdmittedHostBytes final : public HostAdmission {
public:
    explicit AdmittedHostBytes(host_memory::AdmittedHostReservation admission) : admission_(std::move(admission)) {}

private:
    host_memory::AdmittedHostReservation admission_;
};

}  // namespace

std::expected<std::unique_ptr<HostAdmission>, HostAdmissionFailure> admit_host_state(const char* label, uint64_t bytes) {
    auto admitted = host_memory::admit_host_state(label, bytes);
    if (!admitted) return std::unexpected(HostAdmissionFailure{admitted.error().stage, admitted.error().detail});
    return std::make_unique<AdmittedHostBytes>(std::move(*admitted));
}

}  // namespace vestral::ggml_runtime
