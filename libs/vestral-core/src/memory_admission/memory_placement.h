#pragma once
#include <compare>
#include <cstdint>

namespace vestral::memory_admission {

// The lane-device identity of the reserving execution lane. Forms 0..2 are exact devices and
// compare their payload; 3 (device not recordable) and 5 (unplaced) ignore it.
struct MemoryPlacement {
    static constexpr uint8_t kUnrecorded = 3;
    static constexpr uint8_t kUnplaced = 5;
    uint8_t form = kUnplaced;
    uint8_t code_a = 0, code_b = 0;
    uint64_t device_hi = 0, device_lo = 0;

    bool exact() const { return form <= 2; }
    bool operator==(const MemoryPlacement& o) const { return key() == o.key(); }
    auto operator<=>(const MemoryPlacement& o) const { return key() <=> o.key(); }

private:
    struct Key {
        uint8_t form, a, b;
        uint64_t hi, lo;
        auto operator<=>(const Key&) const = default;
    };
    Key key() const { return exact() ? Key{form, code_a, code_b, device_hi, device_lo} : Key{form, 0, 0, 0, 0}; }
};

}  // namespace vestral::memory_admission
