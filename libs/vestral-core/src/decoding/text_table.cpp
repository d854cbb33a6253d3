/*
 * Builds the table in two stages: sizes are checked and all storage reserved first, then each text
 * is appended and its number entered in the index. Lookup hashes the text and walks the slots from
 * there until it meets an equal text or an empty slot. Both walks must use the same hash and step,
 * or stored texts would not be found.
 */
#include "decoding/text_table.h"

#include <fmt/format.h>

#include <bit>
#include <functional>
#include <limits>

namespace vestral::decoding {

namespace {

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// At least one slot stays empty, so every probe ends.
std::uint64_t slot_count(std::uint64_t count) { return count == 0 ? 0 : std::bit_ceil(count + count / 3 + 1); }

std::size_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

}  // namespace

// Offsets and sizes are stored in 32 bits, and slots hold number + 1, so the count must stay below
// the maximum for that addition not to wrap to 0, the empty mark.
bool TextTable::fits(std::uint64_t count, std::uint64_t bytes) { return count < kMaxU32 && bytes <= kMaxU32; }

std::expected<TextTable, std::string> TextTable::sized(std::uint64_t count, std::uint64_t bytes, std::string_view label) {
    if (!fits(count, bytes)) {
        return std::unexpected(fmt::format("{} tokenizer holds {} texts, past what one table numbers (under 2^32 texts, 4 GiB of text)", label, count));
    }
    TextTable t;
    t.bytes_.reserve(bytes);
    t.spans_.reserve(count);
    // Three texts ask for 3 + 1 + 1 = 5 slots, rounded up to 8; the power of two lets a mask
    // replace the modulo.
    t.slots_.assign(slot_count(count), 0);
    return t;
}

void TextTable::add(std::string_view text) {
    const auto id = static_cast<std::uint32_t>(spans_.size());
    spans_.push_back({static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(text.size())});
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    // Needs the slots that sized() allocated: with none, the mask would wrap to the largest value
    // and the probe would read outside the vector.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash_of(text) & mask;; i = (i + 1) & mask) {
        if (slots_[i] == 0 || (*this)[slots_[i] - 1] == text) {
            slots_[i] = id + 1;  // the last of a repeated text wins
            return;
        }
    }
}

std::optional<std::uint32_t> TextTable::find(std::string_view text) const {
    // A default-constructed table or one built from no texts has no slots to probe.
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash_of(text) & mask; slots_[i] != 0; i = (i + 1) & mask) {
        if ((*this)[slots_[i] - 1] == text) return slots_[i] - 1;
    }
    return std::nullopt;
}

std::uint64_t TextTable::retained_bytes() const {
    return bytes_.capacity() + spans_.capacity() * sizeof(Span) + slots_.capacity() * sizeof(std::uint32_t);
}

std::optional<std::uint64_t> TextTable::quoted_bytes(std::uint64_t count, std::uint64_t bytes) {
    if (!fits(count, bytes)) return std::nullopt;
    return bytes + count * sizeof(Span) + slot_count(count) * sizeof(std::uint32_t);
}

}  // namespace vestral::decoding
