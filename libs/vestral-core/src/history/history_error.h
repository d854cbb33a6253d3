/*
 * Carries a failure as a value: a factory fills in the kind to branch on and the sentence to show,
 * and the error travels back inside a `HistoryResult`.
 */
#pragma once
// The error of every history store operation; `text` is its display text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vestral::history {

struct HistoryStoreError {
    enum class Kind : std::uint8_t {
        InvalidId,
        InvalidField,
        NotFound,
        RevisionConflict,
        RevisionOutOfRange,
        InvalidSpeakerAssignment,
        CreateDirectory,
        Open,
        Query,
    };
    // Stays ahead of `text`, as the factories fill the two fields by position.
    Kind kind;
    std::string text;

    static HistoryStoreError invalid_id(std::string_view id, std::string_view reason);
    static HistoryStoreError invalid_field(std::string_view field, std::string_view message);
    static HistoryStoreError not_found(std::string_view id);
    static HistoryStoreError revision_conflict(std::uint64_t expected, std::uint64_t current);
    static HistoryStoreError revision_out_of_range(std::uint64_t revision);
    static HistoryStoreError invalid_speaker_assignment(std::string_view message);
    static HistoryStoreError create_directory(const std::filesystem::path& dir, std::string_view cause);
    static HistoryStoreError open(const std::filesystem::path& file, std::string_view cause);
    static HistoryStoreError query(std::string_view cause);
};

// An error goes in through `std::unexpected`; test the result before using `*`, which is undefined
// on one that holds an error.
template <class T>
using HistoryResult = std::expected<T, HistoryStoreError>;

}  // namespace vestral::history
