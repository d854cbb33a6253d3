/*
 * Reduces device names to one comparable spelling and builds on it the ordering and text forms of
 * memory domains, so keys must pass through the normalisation here before domains made from them
 * can match.
 */
#include "memory_admission/memory_domain.h"

#include <fmt/format.h>

#include "arch/debug_form.h"
#include "common/unicode_trim.h"
#include "memory_admission/execution_memory_error.h"

namespace vestral::memory_admission {

std::expected<PhysicalDeviceKey, ExecutionMemoryError> normalize_physical_device_key(std::string text) {
    std::string trimmed(trim_unicode_whitespace(text));
    if (trimmed.empty()) return std::unexpected(ExecutionMemoryError::simple(ExecutionMemoryErrorKind::EmptyPhysicalDeviceKey));
    // Only ASCII letters change; the bytes of multi-byte UTF-8 characters fall outside A-Z and
    // stay as they are. " GPU-A1 " becomes "gpu-a1".
    for (char& c : trimmed) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    PhysicalDeviceKey key;
    key.text_ = std::move(trimmed);
    return key;
}

MemoryDomain MemoryDomain::dedicated_device(PhysicalDeviceKey key, uint32_t heap_index) {
    MemoryDomain d;
    d.system_ = false;
    d.key_ = std::move(key);
    d.heap_ = heap_index;
    return d;
}

std::strong_ordering MemoryDomain::operator<=>(const MemoryDomain& other) const {
    // System memory ranks last, so two system domains are equal without a look at key or heap.
    // Keys compare as text, not as numbers: "gpu-10" comes before "gpu-2", and heap 5 of "a"
    // before heap 0 of "b".
    if (system_ != other.system_) return system_ ? std::strong_ordering::greater : std::strong_ordering::less;
    if (system_) return std::strong_ordering::equal;
    if (auto c = key_.text().compare(other.key_.text()); c != 0) {
        return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return heap_ <=> other.heap_;
}

std::string MemoryDomain::display() const {
    if (system_) return "system-memory";
    return fmt::format("device/{}/heap-{}", key_.text(), heap_);
}

std::string MemoryDomain::debug() const {
    if (system_) return "SystemMemory";
    return arch::debug_struct("DedicatedDevice",
                              {{"physical_device", fmt::format("PhysicalDeviceKey({})", arch::debug_quoted(key_.text()))},
                               {"heap_index", std::to_string(heap_)}});
}

}  // namespace vestral::memory_admission
