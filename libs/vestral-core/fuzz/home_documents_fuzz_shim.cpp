// The engine side of the home documents fuzz target, built with g++ and instrumented: the files of
// a home a user or another program may edit, written into a folder from the input's parts
// (checkpoint_folder.h): config.json, default-selection.json, a model ref record and a history
// entry's transcript body. What must hold:
//   - a refusal has a text;
//   - an accepted config.json is written by the saver and reads back equal, and each preference
//     the kernel reads on its own reads as the whole document holds it;
//   - a selection document that validates (its checksum recomputed, which no fuzzer forges) is
//     accepted from disk, and its written form reads back equal and valid;
//   - a ref record and a transcript body read back equal from their written forms;
//   - a history preview is at most 160 characters, with no space first, twice in a row, or last
//     unless it is the 160th.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checkpoint_folder.h"
#include "common/atomic_write.h"
#include "common/file_io.h"
#include "common/text.h"
#include "config/engine_config.h"
#include "history/history_body.h"
#include "json/record.h"
#include "model_store/installed_pack_json.h"
#include "model_store/selection_document.h"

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

void check_ref(std::string_view text) {
    auto pack = model_store::parse_installed_pack(text);
    if (!pack) {
        if (pack.error().empty()) broken();
        return;
    }
    auto again = model_store::parse_installed_pack(json::to_text(*pack));
    if (!again || *again != *pack) broken();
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
    if (parts[2]) check_ref(*parts[2]);
    if (parts[3]) check_body(*parts[3]);
}
