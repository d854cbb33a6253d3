/*
 * Finds the shared Whisper fixture, decodes its sample clips and converts checkpoint folders to
 * packs; failures come back as an empty value or false, without a reason.
 */
#include "fixture_pack.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string>

#include "media_decode.h"
#include "models/whisper/import/checkpoint_import.h"

namespace bench {

std::filesystem::path fixture_dir() {
    // Climbs from the bench source folder towards the root, testing for the model file itself, so
    // a fixture folder without its weights is passed over. The root has no relative part, which
    // ends the loop.
    for (std::filesystem::path at = VESTRAL_BENCH_SOURCE_DIR; at.has_relative_path(); at = at.parent_path()) {
        if (std::filesystem::exists(at / "shared/fixtures/tiny-whisper/model.safetensors")) return at / "shared/fixtures/tiny-whisper";
        if (at == at.parent_path()) break;
    }
    return {};
}

std::vector<float> fixture_clip(std::string_view file) {
    std::ifstream in(fixture_dir() / "samples" / file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto samples = vestral::kernel::decode_media_to_mono_16k(bytes, 60);  // the clips last under a minute
    // A failed decode becomes an empty vector, so callers test for emptiness.
    return samples ? std::move(*samples) : std::vector<float>{};
}

bool import_checkpoint_pack(const std::filesystem::path& source, const std::filesystem::path& out, std::string_view id) {
    vestral::pack_import::LocalSourceConverterRequest req;
    req.package_id = id;
    req.model_language = "multilingual";
    req.source_root = source;
    req.output_path = out;
    // The id "tiny-whisper" gives "local:tiny-whisper".
    req.source_name = fmt::format("local:{}", id);
    req.source_revision = req.license_name = req.license_source = "local";
    req.variant = "bench";
    return vestral::models::whisper::convert_local_whisper_hf_source_to_runtime_pack(req).has_value();
}

bool import_fixture_pack(const std::filesystem::path& out) {
    const auto dir = fixture_dir();
    // With no fixture folder the && stops here and nothing is converted.
    return !dir.empty() && import_checkpoint_pack(dir, out, "tiny-whisper");
}

}  // namespace bench
