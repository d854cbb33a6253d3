#include "fixture_pack.h"

#include <fstream>
#include <iterator>
#include <string>

#include "media_decode.h"
#include "models/whisper/import/checkpoint_import.h"

namespace bench {

std::filesystem::path fixture_dir() {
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
    return samples ? std::move(*samples) : std::vector<float>{};
}

bool import_fixture_pack(const std::filesystem::path& out) {
    const auto dir = fixture_dir();
    if (dir.empty()) return false;
    vestral::pack_import::LocalSourceConverterRequest req;
    req.package_id = "tiny-whisper";
    req.model_language = "multilingual";
    req.source_root = dir;
    req.output_path = out;
    req.source_name = "local:tiny-whisper";
    req.source_revision = req.license_name = req.license_source = "local";
    req.variant = "bench";
    return vestral::models::whisper::convert_local_whisper_hf_source_to_runtime_pack(req).has_value();
}

}  // namespace bench
