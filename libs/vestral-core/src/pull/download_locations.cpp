/*
 * Turns a primary URL, its mirrors and the user's source preference into an ordered list of URLs
 * to try. The pack file variant starts from the plain list and appends whatever the preference
 * left out.
 */
#include "pull/download_locations.h"

#include <algorithm>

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
            // Adds nothing when no mirror has this source, so a pinned result can be empty.
            of_source(download_source_name(preference.source));
        }
        return out;
    }
    const bool mirror_first = preference.mode == Mode::AutoRegion && preference.prefer_china;
    if (mirror_first) of_source(download_source_name(DownloadSource::HfMirror));
    out.push_back(url);
    for (const auto& m : mirrors) {
        // Skips the mirrors already placed before the primary URL. With mirrors modelscope M and
        // hf-mirror H, a China preference gives H, url, M; otherwise the order is url, M, H.
        if (!mirror_first || m.source != download_source_name(DownloadSource::HfMirror)) out.push_back(m.url);
    }
    return out;
}

std::vector<std::string> pack_file_locations(const std::string& url, std::span<const catalog::CatalogMirror> mirrors,
                                             const DownloadSourcePref& preference) {
    std::vector<std::string> out = download_locations(url, mirrors, preference);
    auto add = [&out](const std::string& location) {
        // Keeps the earlier position of a repeated location.
        if (std::find(out.begin(), out.end(), location) == out.end()) out.push_back(location);
    };
    add(url);
    for (const auto& m : mirrors) add(m.url);
    return out;
}

}  // namespace vestral::pull
