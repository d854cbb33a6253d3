// The engine side of the home documents fuzz target, built with g++ and instrumented: the files of
// a home a user or another program may edit, written into a folder from the input's parts
// (checkpoint_folder.h): config.json, default-selection.json, a model ref record in the store and
// a history entry's transcript body. What must hold:
//   - a refusal has a text;
//   - an accepted config.json is written by the saver and reads back equal, and each preference
//     the kernel reads on its own reads as the whole document holds it;
//   - a selection document that validates (its checksum recomputed, which no fuzzer forges) is
//     accepted from disk, and its written form reads back equal and valid;
//   - a ref record and a transcript body read back equal from their written forms;
//   - the store lists the ref as read (pointed at its content object) or gives one issue with a
//     text, and the default the kernel starts on is a listed pack, the committed one exactly;
//   - a history preview is at most 160 characters, with no space first, twice in a row, or last
//     unless it is the 160th.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checkpoint_folder.h"
#include "backend/content_object.h"
#include "common/atomic_write.h"
#include "common/file_io.h"
#include "common/text.h"
#include "config/engine_config.h"
#include "config/paths.h"
#include "history/history_body.h"
#include "json/record.h"
#include "model_store/default_resolution.h"
#include "model_store/installed_pack_json.h"
#include "model_store/selection_document.h"
#include "model_store/store_listing.h"

namespace {

using namespace vestral;
namespace fs = std::filesystem;

[[noreturn]] void broken() { __builtin_trap(); }

template <class T, class E>
bool refused_without_text(const std::expected<T, E>& result) {
    return !result && result.error().to_string().empty();
}

void check_config(const fs::path& home) {
    auto document = config::load_engine_config(home);
    if (refused_without_text(document)) broken();
    auto retention = config::load_history_retention(home);
    auto threads = config::load_inference_threads(home);
    auto target = config::load_execution_target(home);
    auto media = config::load_max_media_duration_seconds(home);
    auto idle = config::load_realtime_idle_timeout_seconds(home);
    if (refused_without_text(retention) || refused_without_text(threads) || refused_without_text(target) ||
        refused_without_text(media) || refused_without_text(idle)) {
        broken();
    }
    if (!document) return;
    const config::Preferences& p = document->preferences;
    if (!retention || *retention != p.history_retention) broken();
    if (!target || *target != p.execution_target) broken();
    const auto wanted_threads = p.inference_threads == uint16_t{0} ? std::nullopt : p.inference_threads;
    if (!threads || *threads != wanted_threads) broken();
    for (auto [limit, value, fallback] :
         {std::tuple{&media, p.max_media_duration_seconds, config::kDefaultMaxMediaDurationSeconds},
          std::tuple{&idle, p.realtime_idle_timeout_seconds, config::kDefaultRealtimeIdleTimeoutSeconds}}) {
        if (value == 0u ? limit->has_value() : (!*limit || **limit != value.value_or(fallback))) broken();
    }

    auto text = config::render_engine_config(*document);
    if (!text) broken();
    auto again = config::engine_config_from_text(*text);
    if (!again || *again != *document) broken();
}

void check_selection(const fs::path& home, std::string_view text) {
    auto read = model_store::read_active_selection(home);
    if (!read && model_store::fmt_default_selection_error(read.error()).empty()) broken();
    auto parsed = model_store::parse_active_selection(text);
    if (!parsed) {
        if (parsed.error().empty() || read) broken();
        return;
    }
    if (read && (!*read || **read != *parsed)) broken();
    parsed->checksum = model_store::selection_checksum(*parsed);
    if (!model_store::validate_active_selection(*parsed, home / model_store::kSelectionFileName)) return;
    const std::string written = model_store::selection_document_text(*parsed);
    if (!write_file_atomically(home / model_store::kSelectionFileName, written, kPrivateFileMode)) broken();
    auto reread = model_store::read_active_selection(home);
    if (!reread || !*reread || **reread != *parsed) broken();
}

// Where the store keeps the ref: under the record's own names when they are safe, so that its
// checks against the folder can pass; its content object, of the record's size, when small.
void write_store(const fs::path& models, std::string_view text, const std::optional<model_store::InstalledPack>& pack) {
    std::error_code ignored;
    fs::remove_all(models, ignored);
    auto safe_or = [](const std::string& name, std::string_view other) {
        return model_store::is_safe_selection_name_component(name) ? fs::path(name) : fs::path(other);
    };
    const fs::path dir = models / "refs" / (pack ? safe_or(pack->model_id, "m") : fs::path("m"));
    fs::create_directories(dir, ignored);
    const fs::path ref = dir / (pack ? safe_or(pack->quant, "q") : fs::path("q")).concat(".json");
    if (!write_file_atomically(ref, text, kPrivateFileMode)) broken();
    if (!pack || pack->size_bytes > (1u << 16) || !backend::parse_sha256_hex_digest("sha256", pack->sha256)) return;
    const fs::path object = models / backend::content_object_relative_path(pack->sha256);
    fs::create_directories(object.parent_path(), ignored);
    if (!write_file_atomically(object, std::string(pack->size_bytes, 'x'), kPrivateFileMode)) broken();
}

// A listed pack is the record read, pointed at its checked content object.
void check_listing(const fs::path& home, const std::optional<model_store::InstalledPack>& pack) {
    auto listing = model_store::list_installed_packs(home);
    if (!listing) {
        if (listing.error().to_string().empty()) broken();
        return;
    }
    for (const auto& issue : listing->issues) {
        if (issue.message.empty()) broken();
    }
    if (listing->packs.size() + listing->issues.size() != 1) broken();
    if (listing->packs.empty()) return;
    if (!pack) broken();
    model_store::InstalledPack expected = *pack;
    expected.path = (listing->models_dir / backend::content_object_relative_path(pack->sha256)).string();
    if (listing->packs.front() != expected) broken();

    // The kernel starts only on a listed pack, and on the committed one exactly.
    auto resolved = model_store::resolve_default_model(home);
    if (!resolved) {
        if (model_store::fmt_default_selection_error(resolved.error()).empty()) broken();
        return;
    }
    const auto* installed = std::get_if<model_store::DefaultModelResolution::Installed>(&resolved->kind);
    if (installed == nullptr) return;
    if (installed->pack != listing->packs.front()) broken();
    auto selection = model_store::read_active_selection(home);
    if (!selection) broken();
    if (*selection && (*selection)->status == model_store::SelectionStatus::Installed) {
        const auto& s = **selection;
        if (installed->pack.model_id != *s.model_id || installed->pack.size_bytes != s.expected_pack->size_bytes ||
            !equals_ignore_ascii_case(installed->pack.sha256, s.expected_pack->sha256)) {
            broken();
        }
    }
}

void check_ref(const fs::path& home, std::string_view text) {
    auto read = model_store::parse_installed_pack(text);
    std::optional<model_store::InstalledPack> pack;
    if (read) {
        auto again = model_store::parse_installed_pack(json::to_text(*read));
        if (!again || *again != *read) broken();
        pack = std::move(*read);
    } else if (read.error().empty()) {
        broken();
    }
    // Only the store inside the home: a models_dir of the document may name any folder.
    if (config::resolve_models_dir_for_home(home) != home / "models") return;
    write_store(home / "models", text, pack);
    check_listing(home, pack);
}

bool is_space(char c) { return c == ' '; }

void check_body(std::string_view text) {
    const history::PersistedTranscriptBody body = history::decode_persisted_body(std::string(text));
    if (history::decode_persisted_body(history::encode_persisted_body(body)) != body) broken();
    // Transcript texts reach the preview as JSON strings, always UTF-8.
    if (!is_valid_utf8(text)) return;
    const std::string preview = history::history_preview(text);
    std::size_t scalars = 0;
    for (unsigned char c : preview) scalars += (c & 0xC0) != 0x80;
    if (scalars > 160 || preview.find("  ") != std::string::npos) broken();
    // The space before a cut word is kept when it is the 160th character.
    if (!preview.empty() && (is_space(preview.front()) || (is_space(preview.back()) && scalars < 160))) broken();
}

}  // namespace

extern "C" void vestral_home_documents_fuzz_one(const std::uint8_t* data, std::size_t size) {
    static fuzz::CheckpointFolder home;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto parts = home.write(input, {"config.json", model_store::kSelectionFileName, "ref.json", "body.json"});
    check_config(home.root());
    if (parts[1]) check_selection(home.root(), *parts[1]);
    if (parts[2]) check_ref(home.root(), *parts[2]);
    if (parts[3]) check_body(*parts[3]);
}
