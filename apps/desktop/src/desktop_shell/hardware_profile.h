#pragma once
// The machine description of the start-up log and of `desktop_hardware_profile`.
#include <optional>
#include <string>

#include "platform/memory_status.h"
#include "records/daemon_records.h"

namespace vestral::desktop {

// The processor brand from CPUID leaves 0x80000002-4, cut at NUL and trimmed.
std::optional<std::string> cpuid_brand_string();
// The processor name, else "This computer".
std::string device_label();

// The operating system's long name (PRETTY_NAME of os-release), else its short name.
std::string operating_system_name();

// "system: os={} cpu={} ram_total_mib={} ram_available_mib={}".
std::string system_diagnostics_line(const platform::MemoryStatus& memory);

ComputeDeviceView compute_device_entry(const std::string& id, const std::string& label);

HardwareProfileView hardware_profile(const platform::MemoryStatus& memory, const std::string& label);
// Body of `desktop_hardware_profile`.
HardwareProfileView desktop_hardware_profile();

}  // namespace vestral::desktop
