/*
 * Ties plain structs to JSON through their json_record tables, which pair key names with members.
 * Nested records are held by value, so a copied entry owns its mirrors and texts. The defaulted
 * comparisons go member by member, which makes the order of mirrors count. File roles pass through
 * an open vocabulary, where an unfamiliar word becomes an enum value instead of a read error.
 */
#pragma once
// Records of downloadable and shipped files, read as members of the catalog, the shipped
// backend manifest and an installed backend's backend.json. Reading checks shape only; what
// the values must look like is checked by the parts that use them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/open_vocabulary.h"
#include "json/record.h"

namespace vestral::catalog {

// The measurements are optional, so a value that was not given stays distinct from a measured
// zero. Equality on the doubles is exact, without tolerance.
struct CatalogQuantPerf {
    std::optional<double> rtf_cpu;
    std::optional<double> rtf_metal;
    std::optional<uint64_t> peak_rss_bytes;
    std::optional<double> benchclip_wer_vs_fp16;
    bool operator==(const CatalogQuantPerf&) const = default;

    static constexpr auto json_record = json::record(
        "CatalogQuantPerf", json::lenient, json::field("rtf_cpu", &CatalogQuantPerf::rtf_cpu),
        json::field("rtf_metal", &CatalogQuantPerf::rtf_metal),
        json::field("peak_rss_bytes", &CatalogQuantPerf::peak_rss_bytes),
        json::field("benchclip_wer_vs_fp16", &CatalogQuantPerf::benchclip_wer_vs_fp16));
};

// Shared by CatalogQuant and CatalogBackendFile, so a change of keys here alters both formats.
struct CatalogMirror {
    std::string source;
    std::string url;
    bool operator==(const CatalogMirror&) const = default;

    static constexpr auto json_record = json::record("CatalogMirror", json::lenient,
                                                     json::field("source", &CatalogMirror::source),
                                                     json::field("url", &CatalogMirror::url));
};

// Only mirrors, recommended and perf are marked as defaulted in the table below; an entry without
// them reads as having no mirrors, not recommended and without measurements.
struct CatalogQuant {
    std::string quant;
    std::string suffix;
    std::string pull;
    std::string filename;
    std::string url;
    std::vector<CatalogMirror> mirrors;
    std::string sha256;
    uint64_t size_bytes = 0;
    bool recommended = false;
    std::optional<CatalogQuantPerf> perf;
    bool operator==(const CatalogQuant&) const = default;

    static constexpr auto json_record = json::record(
        "CatalogQuant", json::lenient, json::field("quant", &CatalogQuant::quant),
        json::field("suffix", &CatalogQuant::suffix), json::field("pull", &CatalogQuant::pull),
        json::field("filename", &CatalogQuant::filename), json::field("url", &CatalogQuant::url),
        json::field("mirrors", &CatalogQuant::mirrors, json::defaulted()),
        json::field("sha256", &CatalogQuant::sha256), json::field("size_bytes", &CatalogQuant::size_bytes),
        json::field("recommended", &CatalogQuant::recommended, json::defaulted()),
        json::field("perf", &CatalogQuant::perf, json::defaulted()));
};

// Any text is a role when reading; one this build does not know becomes Unrecognized, which the
// users of the record refuse later.
enum class BackendFileRole : uint8_t { Runtime, Plugin, Archive, Unrecognized };

struct BackendFileRoleWords {
    // A new role needs its enum value, its word here and a larger array size; with the word left
    // out, it would go on reading as Unrecognized.
    static constexpr std::array<json::Variant<BackendFileRole>, 3> known{{{"runtime", BackendFileRole::Runtime},
                                                                          {"plugin", BackendFileRole::Plugin},
                                                                          {"archive", BackendFileRole::Archive}}};
    static constexpr json::Variant<BackendFileRole> unrecognised{"unrecognized", BackendFileRole::Unrecognized};
};
using BackendFileRoleCodec = json::OpenVocabularyCodec<BackendFileRole, BackendFileRoleWords>;

struct CatalogBackendFile {
    std::string filename;
    std::string url;
    std::vector<CatalogMirror> mirrors;
    std::string sha256;
    uint64_t size_bytes = 0;
    // The same default stands in the table below, and the two should change together. A file
    // without a role is Runtime, while one whose role is an unlisted word such as "driver" is
    // Unrecognized.
    BackendFileRole role = BackendFileRole::Runtime;
    std::optional<std::string> extract_subdir;
    std::optional<std::string> extracted_tree_sha256;
    bool operator==(const CatalogBackendFile&) const = default;

    // The role's codec is named explicitly because the json::Codec specialisation for
    // BackendFileRole comes only at the end of this header, after this table.
    static constexpr auto json_record = json::record(
        "CatalogBackendFile", json::lenient, json::field("filename", &CatalogBackendFile::filename),
        json::field("url", &CatalogBackendFile::url),
        json::field("mirrors", &CatalogBackendFile::mirrors, json::defaulted()),
        json::field("sha256", &CatalogBackendFile::sha256),
        json::field("size_bytes", &CatalogBackendFile::size_bytes),
        json::field("role", &CatalogBackendFile::role, json::defaulted(BackendFileRole::Runtime),
                    json::with<BackendFileRoleCodec>),
        json::field("extract_subdir", &CatalogBackendFile::extract_subdir, json::defaulted()),
        json::field("extracted_tree_sha256", &CatalogBackendFile::extracted_tree_sha256, json::defaulted()));
};

// describe_bundle fills this struct by position, so the member order matters: swapping sha256 and
// image_sha256 would compile and mix up the two digests. The first covers the whole file, the
// second comes from the image identity computed for the platform's library format.
struct BundledBackendManifestFile {
    std::string filename;
    // Either "host" or "cpu", spelled exactly so; check_bundle_manifest refuses other text and
    // also compares the role with the filename.
    std::string provider;
    std::string sha256;
    // Zero, the value before reading, is refused by check_bundle_manifest, as is a zero
    // image_size_bytes.
    uint64_t size_bytes = 0;
    std::string image_sha256;
    uint64_t image_size_bytes = 0;
    bool operator==(const BundledBackendManifestFile&) const = default;

    // The only strict table in this header; the others are lenient. A key added here therefore
    // concerns readers that do not have it yet.
    static constexpr auto json_record = json::record(
        "BundledBackendManifestFile", json::strict, json::field("filename", &BundledBackendManifestFile::filename),
        json::field("provider", &BundledBackendManifestFile::provider),
        json::field("sha256", &BundledBackendManifestFile::sha256),
        json::field("size_bytes", &BundledBackendManifestFile::size_bytes),
        json::field("image_sha256", &BundledBackendManifestFile::image_sha256),
        json::field("image_size_bytes", &BundledBackendManifestFile::image_size_bytes));
};

// Nothing in this record enforces that relative_path is relative; code that joins it to a folder
// has to establish that first.
struct InstalledBackendMaterializedFile {
    std::string relative_path;
    std::string sha256;
    uint64_t size_bytes = 0;
    bool operator==(const InstalledBackendMaterializedFile&) const = default;

    static constexpr auto json_record = json::record(
        "InstalledBackendMaterializedFile", json::lenient,
        json::field("relative_path", &InstalledBackendMaterializedFile::relative_path),
        json::field("sha256", &InstalledBackendMaterializedFile::sha256),
        json::field("size_bytes", &InstalledBackendMaterializedFile::size_bytes));
};

}  // namespace vestral::catalog

// Stands outside the catalog namespace because a template may only be specialised in a namespace
// that encloses it. Code using json::Codec for this enum must see this first, or it would pick the
// general template.
template <>
struct vestral::json::Codec<vestral::catalog::BackendFileRole> : vestral::catalog::BackendFileRoleCodec {};
