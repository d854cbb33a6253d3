/*
 * Reads the default-pack pointer of a home and keeps three outcomes apart: a parsed pointer, no
 * file, and an error that carries the path when reading or parsing fails.
 */
#include "model_store/default_pointer.h"

#include "common/file_io.h"
#include "model_store/installed_pack_json.h"

namespace vestral::model_store {

std::expected<std::optional<DefaultPackPointer>, backend::PullError> read_default_pack_pointer(
    const std::filesystem::path& home) {
    const auto path = home / "default.json";
    auto text = read_file(path);
    if (!text) {
        if (text.error().is_not_found()) return std::nullopt;
        return std::unexpected(backend::PullError::pack_file_io(path, text.error()));
    }
    auto pointer = parse_default_pack_pointer(*text);
    if (!pointer) return std::unexpected(backend::PullError::pull_metadata_parse(path, pointer.error()));
    // Moves the pointer out of the local result into the optional that is returned.
    return std::move(*pointer);
}

}  // namespace vestral::model_store
