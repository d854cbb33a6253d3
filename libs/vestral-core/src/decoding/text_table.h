#pragma once
// Texts numbered from 0 in list order, their bytes end to end in one buffer, found by text through
// an open-addressed index of numbers. A vocabulary or merge list of 50,000-150,000 texts held this
// way takes about a third of what one string and one map node a text take, in every resident model.
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::decoding {

class TextTable {
public:
    TextTable() = default;

    // The texts numbered in order; a repeated text finds its last number. More than 4 GiB of text
    // or 2^32 - 1 texts is refused, naming `label`.
    template <std::ranges::sized_range R>
        requires std::convertible_to<std::ranges::range_reference_t<R>, std::string_view>
    static std::expected<TextTable, std::string> of(const R& texts, std::string_view label) {
        const std::uint64_t count = std::ranges::size(texts);
        std::uint64_t bytes = 0;
        for (auto it = std::ranges::begin(texts); it != std::ranges::end(texts) && fits(count, bytes); ++it) bytes += std::string_view(*it).size();
        auto table = sized(count, bytes, label);
        if (table) {
            for (std::string_view text : texts) table->add(text);
        }
        return table;
    }

    std::size_t size() const { return spans_.size(); }
    std::string_view operator[](std::uint32_t id) const { return {bytes_.data() + spans_[id].begin, spans_[id].size}; }
    std::optional<std::uint32_t> find(std::string_view text) const;
    bool contains(std::string_view text) const { return find(text).has_value(); }

    // Host bytes held, by reserved capacity.
    std::uint64_t retained_bytes() const;
    // What `of` holds for `count` texts of `bytes` bytes in all (its retained_bytes, exactly), or
    // nothing where `of` would refuse them.
    static std::optional<std::uint64_t> quoted_bytes(std::uint64_t count, std::uint64_t bytes);

private:
    struct Span {
        std::uint32_t begin, size;
    };
    static bool fits(std::uint64_t count, std::uint64_t bytes);
    static std::expected<TextTable, std::string> sized(std::uint64_t count, std::uint64_t bytes, std::string_view label);
    void add(std::string_view text);

    std::vector<char> bytes_;
    std::vector<Span> spans_;
    std::vector<std::uint32_t> slots_;  // number + 1, 0 when empty; a power of two, under 3/4 full
};

}  // namespace vestral::decoding
