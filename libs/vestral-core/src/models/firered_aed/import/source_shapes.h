#pragma once
// A checkpoint's tensor shapes by name for the FireRed importers' geometry readers, which look up
// and check one tensor after another without a return after each: the first refusal is kept, and
// from then on every lookup answers an empty shape and no check refuses again. Shared by the AED
// and the LLM importers.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/first_failure.h"
#include "pack_import/local_source_import_error.h"
#include "pack_import/safetensors.h"

namespace vestral::models::firered_aed {

using FireRedDims = std::vector<std::uint64_t>;

// Dimension `i`, or 0 past the end (a shape whose rank was refused, or none).
std::uint64_t firered_dim(const FireRedDims& dims, std::size_t i);

class FireRedSourceShapes {
public:
    // `source` opens the missing-tensor refusal ("firered-aed source").
    FireRedSourceShapes(std::span<const pack_import::SafetensorsTensorEntry> tensors, std::string source);

    // Layers `prefix.N.suffix` counted from 0 up to the first that is missing.
    std::uint64_t count_layers(std::string_view prefix, std::string_view suffix) const;
    // The shape of `name`; empty when it is missing (the refusal) or after any refusal.
    FireRedDims shape(std::string_view name);
    // Refuses unless `name` has `expected`, naming both shapes after `label` ("firered-aed").
    void expect_shape(std::string_view name, const FireRedDims& expected, std::string_view label);
    // Refuses with the text `text()` when `failed`; `text` runs only when it is kept.
    template <class Text>
    void refuse_if(bool failed, Text&& text) {
        run_.refuse_if(failed, [&] { return pack_import::LocalSourceImportError::text(std::string(text())); });
    }
    // `value` once nothing was refused, else the first refusal.
    template <class T>
    std::expected<T, pack_import::LocalSourceImportError> result(T value) && {
        return std::move(run_).result(std::move(value));
    }

private:
    std::map<std::string, FireRedDims, std::less<>> index_;
    std::string source_;
    FirstFailure<pack_import::LocalSourceImportError> run_;
};

}  // namespace vestral::models::firered_aed
