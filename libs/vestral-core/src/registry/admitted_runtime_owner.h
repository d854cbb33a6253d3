#pragma once
// A pooled owner of one runtime built under host admission, with the bytes its pool books for it.
#include <cstdint>
#include <memory>

#include "host_memory/host_state_admission.h"

namespace vestral::registry {

template <class Runtime>
struct AdmittedRuntimeOwner {
    host_memory::AdmittedHostReservation admission;  // declared first: released after what it admitted
    std::unique_ptr<Runtime> runtime;
    std::uint64_t retained_host_bytes = 0;
};

}  // namespace vestral::registry
