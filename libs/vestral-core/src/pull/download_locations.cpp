#include "pull/download_locations.h"

namespace vestral::pull {

std::vector<std::string> download_locations(const std::string& url, std::span<const catalog::CatalogMirror> mirrors,
                                            const DownloadSourcePref& preference) {
    using Mode = DownloadSourcePref::Mode;
    std::vector<std::string> out;
    auto of_source = [&](std::string_view source) {
        for (const auto& m : mirrors) {
            if (m.source == source) out.push_back(m.url);
        }
    };
    if (preference.mode == Mode::Pinned) {
        if (preference.source == DownloadSource::Hf) {
            out.push_back(url);
        } else {
            of_source(download_source_name(preference.source));
        }
        return out;
    }
    const bool mirror_first = preference.mode == Mode::AutoRegion && preference.prefer_china;
    if (mirror_first) of_source(download_source_name(DownloadSource::HfMirror));
    out.push_back(url);
    for (const auto& m : mirrors) {
        if (!mirror_first || m.source != download_source_name(DownloadSource::HfMirror)) out.push_back(m.url);
    }
    return out;
}

}  // namespace vestral::pull
