#pragma once
// Memory domains in which execution memory is booked: one heap of one accelerator device, or host
// memory. Device domains order before system memory, by key text and then heap index.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>

namespace vestral::memory_admission {

struct ExecutionMemoryError;

// A non-empty, trimmed, ASCII-lower-cased text naming one physical device.
class PhysicalDeviceKey {
public:
    const std::string& text() const { return text_; }
    auto operator<=>(const PhysicalDeviceKey&) const = default;

private:
    friend std::expected<PhysicalDeviceKey, ExecutionMemoryError> normalize_physical_device_key(std::string text);
    std::string text_;
};

std::expected<PhysicalDeviceKey, ExecutionMemoryError> normalize_physical_device_key(std::string text);

class MemoryDomain {
public:
    static MemoryDomain system_memory() { return MemoryDomain(); }
    static MemoryDomain dedicated_device(PhysicalDeviceKey key, uint32_t heap_index);

    bool is_system_memory() const { return system_; }
    const PhysicalDeviceKey& physical_device() const { return key_; }
    uint32_t heap_index() const { return heap_; }

    bool operator==(const MemoryDomain&) const = default;
    std::strong_ordering operator<=>(const MemoryDomain& other) const;

    // "system-memory" or "device/{key}/heap-{n}".
    std::string display() const;
    std::string debug() const;

private:
    MemoryDomain() = default;
    bool system_ = true;
    PhysicalDeviceKey key_;
    uint32_t heap_ = 0;
};

}  // namespace vestral::memory_admission
