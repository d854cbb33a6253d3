/*
 * Validates model entries by a chain of predicates and check functions that return nothing on
 * success and a CatalogError on failure. Control runs from the model list to one model, then to
 * its kind-specific metadata, and last to its packs and their mirrors; a failed step returns at
 * once, so one error reports one broken rule. The functions share no state and change nothing.
 * Order matters inside a model: the id is checked before it is quoted in messages, and the
 * repository and commit are checked before the pack URLs are compared with them.
 */
#include "catalog/catalog_model_checks.h"

#include <algorithm>
#include <fmt/format.h>

#include "catalog/catalog_text_rules.h"
#include "catalog/model_hosting.h"
#include "catalog/version_triple.h"
#include "common/url_host.h"
#include "model_store/store_commit.h"

namespace vestral::catalog {
namespace {

using ModelCheck = std::expected<void, CatalogError>;

std::unexpected<CatalogError> invalid_model(std::string message) {
    return std::unexpected(CatalogError{CatalogError::Invalid{std::move(message)}});
}

// Spelling out the ASCII ranges keeps the result independent of the locale and refuses accented
// letters, spaces and both kinds of slash.
bool is_portable_name(std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// The model store names a pack's reference by its model id and quant, and its file by the file
// name, each one component below its folder: a name it would refuse after the download is
// refused here. `suffix` is what the store adds to the name in its file's name.
bool is_store_name(std::string_view name, std::string_view suffix = {}) {
    return model_store::check_store_name("name", name, suffix).has_value();
}

bool is_owner_repo(std::string_view repo) {
    // The split is at the first slash, so a second one lands in the right-hand part and fails the
    // character test there: "a/b/c" splits into "a" and "b/c" and is refused. "a/" and "/b" fail
    // because a part is empty.
    const auto slash = repo.find('/');
    if (slash == std::string_view::npos) return false;
    return is_portable_name(repo.substr(0, slash)) && is_portable_name(repo.substr(slash + 1));
}

// Two or three lowercase ASCII letters: "en" and "yue" pass, while "EN" and "en-US" do not. The
// codes are later compared byte for byte, so allowing one case avoids two spellings of one
// language.
bool is_language_code(std::string_view code) {
    return (code.size() == 2 || code.size() == 3) &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool contains(std::span<const std::string> list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The host libcurl would fetch from must be the one checked here.
bool is_allowed_mirror_url(std::string_view url) {
    const auto host = https_url_fetched_domain(url);
    if (!host) return false;
    // The dot put in front of the host makes the suffix test accept real subdomains but not a
    // different domain whose name merely ends in the same letters. The mirror host must match
    // exactly; its subdomains are not accepted.
    return *host == kModelHostingHost || host->ends_with(fmt::format(".{}", kModelHostingHost)) ||
           *host == kModelHostingMirrorHost;
}

ModelCheck check_translation_metadata_absent(const CatalogModel& m) {
    if (!m.source_langs.empty() || !m.target_langs.empty()) {
        return invalid_model(fmt::format("model '{}' has translation metadata but kind is not translation-model", m.id));
    }
    return {};
}

// Both lists are first checked on their own, then against each other, then against the model's
// general language list. With source {"en"} and target {"de", "en"} the overlap test refuses the
// model; with target {"de"} it passes, provided that languages holds both "en" and "de".
ModelCheck check_translation_model(const CatalogModel& m) {
    if (auto r = check_translation_languages(m, "source_langs", m.source_langs); !r) return r;
    if (auto r = check_translation_languages(m, "target_langs", m.target_langs); !r) return r;
    const bool overlap = std::any_of(m.source_langs.begin(), m.source_langs.end(),
                                     [&](const std::string& code) { return contains(m.target_langs, code); });
    if (overlap)
        return invalid_model(fmt::format("model '{}' translation source_langs and target_langs must not overlap", m.id));
    for (const auto* list : {&m.source_langs, &m.target_langs}) {
        for (const auto& code : *list) {
            if (!contains(m.languages, code)) {
                return invalid_model(
                    fmt::format("model '{}' translation language '{}' must also appear in languages", m.id, code));
            }
        }
    }
    return {};
}

// The rules that tie the kind to the capability and translation metadata.
ModelCheck check_kind_metadata(const CatalogModel& m) {
    // The switch has no default, so a compiler that warns about unhandled enumerators can point
    // here when a kind is added. An unrecognized kind leaves the switch and passes.
    switch (m.kind) {
        case CatalogModelKind::AsrModel:
            if (m.capability)
                return invalid_model(fmt::format("model '{}' has capability metadata but kind is asr-model", m.id));
            return check_translation_metadata_absent(m);
        case CatalogModelKind::CapabilityPack:
            if (!m.capability) {
                return invalid_model(fmt::format("model '{}' is kind capability-pack but has no capability metadata", m.id));
            }
            if (is_blank(m.capability->feature)) {
                return invalid_model(fmt::format("model '{}' capability.feature must not be empty", m.id));
            }
            return check_translation_metadata_absent(m);
        case CatalogModelKind::TranslationModel:
            if (m.capability) {
                return invalid_model(fmt::format("model '{}' has capability metadata but kind is translation-model", m.id));
            }
            return check_translation_model(m);
        case CatalogModelKind::Unrecognized: break;  // hidden before any check runs
    }
    return {};
}

// The host is tested before the source name, so a "modelscope" mirror on a host that is not
// allowed gets the host message, and one on an allowed host is still refused by name.
ModelCheck check_mirror(const CatalogModel& m, const CatalogQuant& q, const CatalogMirror& mirror) {
    const auto fail = [&](std::string_view what) {
        return invalid_model(fmt::format("model '{}' quant '{}' {}", m.id, q.quant, what));
    };
    if (is_blank(mirror.source)) return fail("mirror source must not be empty");
    if (!is_allowed_mirror_url(mirror.url)) return fail("mirror URL host is not allowed");
    if (mirror.source == "modelscope") {
        return fail("ModelScope mirrors are disabled; use Hugging Face with the hf-mirror download source");
    }
    return {};
}

// A pack holds the same facts in several fields, and this check ties them together: pull must be
// rebuilt exactly from the model id and suffix, and the URL from the repository, commit and file
// name. Changing one of those fields in a catalog therefore means changing the ones derived from
// it.
ModelCheck check_quant(const CatalogModel& m, const CatalogQuant& q) {
    const auto fail = [&](std::string_view what) {
        return invalid_model(fmt::format("model '{}' quant '{}' {}", m.id, q.quant, what));
    };
    if (is_blank(q.quant) || is_blank(q.suffix) || is_blank(q.pull)) {
        return invalid_model(fmt::format("model '{}' contains an empty quant selector", m.id));
    }
    // The label is tested together with ".json" because the store's reference file carries that
    // ending, so the whole file name has to be acceptable and not just the label.
    if (!is_store_name(q.quant, ".json")) return fail("quant must be a portable file name");
    if (q.pull != fmt::format("{}:{}", m.id, q.suffix)) return fail("pull must be '<id>:<suffix>'");
    if (!is_store_name(q.filename) || !q.filename.ends_with(".vstr")) {
        return fail("filename must be a local .vstr basename");
    }
    if (q.size_bytes == 0) return fail("size_bytes must be greater than zero");
    if (!q.url.starts_with("https://")) return fail("URL must use https://");
    // The format puts no slash between the origin and hf_repo, so the origin constant has to end
    // with one. For repository "a/b", commit C and file "m.vstr" the text after the origin is
    // "a/b/resolve/C/m.vstr"; a branch name in place of the commit, or an added query string,
    // makes the comparison fail.
    if (q.url != fmt::format("{}{}/resolve/{}/{}", kModelHostingOrigin, m.hf_repo, m.hf_revision, q.filename)) {
        return fail("URL must be pinned to hf_repo, hf_revision, and filename");
    }
    for (const auto& mirror : q.mirrors) {
        if (auto r = check_mirror(m, q, mirror); !r) return r;
    }
    // A SHA-256 digest is 32 bytes, hence 64 hex characters; a shortened digest is refused.
    if (!is_hex_text(q.sha256, 64)) return fail("sha256 must be 64 hex characters");
    return {};
}

}  // namespace

ModelCheck check_translation_languages(const CatalogModel& m, std::string_view list_name,
                                  std::span<const std::string> codes) {
    if (codes.empty()) return invalid_model(fmt::format("model '{}' translation {} must not be empty", m.id, list_name));
    for (auto it = codes.begin(); it != codes.end(); ++it) {
        if (!is_language_code(*it)) {
            return invalid_model(
                fmt::format("model '{}' translation {} contains invalid language code '{}'", m.id, list_name, *it));
        }
        // The search covers just the codes before the current one and returns the current position
        // when it finds none. In {"en", "de", "en"} the third code is found at index 0, so it is
        // reported as a duplicate; for the first code the range is empty and nothing can match.
        if (std::find(codes.begin(), it, *it) != it) {
            return invalid_model(
                fmt::format("model '{}' translation {} contains duplicate language code '{}'", m.id, list_name, *it));
        }
    }
    return {};
}

ModelCheck check_catalog_model(const CatalogModel& m) {
    if (is_blank(m.id)) return invalid_model("model id must not be empty");
    if (!is_store_name(m.id)) return invalid_model(fmt::format("model '{}' id must be a portable file name", m.id));
    if (m.kind != CatalogModelKind::AsrModel && m.speaker_source) {
        return invalid_model(fmt::format("model '{}' has speaker_source but kind is not asr-model", m.id));
    }
    if (auto r = check_kind_metadata(m); !r) return r;
    // check_quant builds its expected URL from hf_repo and hf_revision, so both are validated
    // before the packs; otherwise a malformed repository could agree with an equally malformed
    // URL.
    if (!is_owner_repo(m.hf_repo)) {
        return invalid_model(fmt::format("model '{}' hf_repo must use owner/repo with portable characters", m.id));
    }
    if (!parse_version_triple(m.min_cli_version)) {
        return invalid_model(fmt::format("model '{}' min_cli_version must use major.minor.patch", m.id));
    }
    // The core version may be absent, but once present it must parse. The version gate in the pull
    // plan treats text it can't parse as no requirement, so a typo let through here would switch
    // that gate off.
    if (m.min_core_version && !parse_version_triple(*m.min_core_version)) {
        return invalid_model(fmt::format("model '{}' min_core_version must use major.minor.patch", m.id));
    }
    if (!is_hex_text(m.hf_revision, 40)) {
        return invalid_model(fmt::format("model '{}' hf_revision must be a 40 hex character commit sha", m.id));
    }
    if (m.quants.empty()) return invalid_model(fmt::format("model '{}' must contain at least one quant", m.id));
    // The comparison is byte-exact against the pack's label, not its suffix or pull text, so a
    // recommended quant written in another case counts as missing. It has its own error kind,
    // which carries the id and the label.
    const bool recommended_found = std::any_of(m.quants.begin(), m.quants.end(),
                                               [&](const CatalogQuant& q) { return q.quant == m.recommended_quant; });
    if (!recommended_found) {
        return std::unexpected(CatalogError{CatalogError::RecommendedQuantMissing{m.id, m.recommended_quant}});
    }
    for (const auto& q : m.quants) {
        if (auto r = check_quant(m, q); !r) return r;
    }
    return {};
}

ModelCheck check_catalog_models(std::span<const CatalogModel> models) {
    if (models.empty()) return invalid_model("catalog must contain at least one model");
    for (const auto& m : models) {
        if (auto r = check_catalog_model(m); !r) return r;
    }
    return {};
}

}  // namespace vestral::catalog
