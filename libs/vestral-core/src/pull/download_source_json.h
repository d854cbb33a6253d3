/*
 * Hooks DownloadSourcePref into the JSON codec templates and lists the names of the download
 * sources.
 */
#pragma once
// JSON form of DownloadSourcePref: {"mode":"auto"}, {"mode":"pinned","source":"hf"} or
// {"mode":"auto_region","prefer_china":true}.
#include "json/record.h"
#include "pull/pull_spec.h"

namespace vestral::pull {

// The unnamed parameter only selects this overload by type; its value is not used.
constexpr auto json_variants(DownloadSource) {
    return std::array<json::Variant<DownloadSource>, 4>{{{"hf", DownloadSource::Hf},
                                                          {"hf-mirror", DownloadSource::HfMirror},
                                                          {"weights", DownloadSource::Weights},
                                                          {"modelscope", DownloadSource::ModelScope}}};
}

struct DownloadSourcePrefCodec {
    static json::Result<void> from_value(const json::Value& v, DownloadSourcePref& out);
    static json::Result<void> from_text(json::Reader& r, DownloadSourcePref& out);
    static void write(json::Writer& w, const DownloadSourcePref& v);
};

}  // namespace vestral::pull

// Include this header before any use of the codec for this type, because a specialization must be
// declared before the first use that would instantiate the template.
template <>
struct vestral::json::Codec<vestral::pull::DownloadSourcePref> : vestral::pull::DownloadSourcePrefCodec {};
