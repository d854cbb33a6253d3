#include "media_grants/remembered_folders.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_write.h"
#include "common/file_io.h"
#include "common/safe_path.h"
#include "json/reader.h"
#include "json/writer.h"

namespace vestral::media_grants {
namespace {

// A damaged or missing list reads as no picks.
std::vector<std::string> read_remembered(const std::filesystem::path& home) {
    std::vector<std::string> folders;
    auto text = read_text_file(home / kRememberedFoldersFile);
    if (!text) return folders;
    auto value = json::parse(*text);
    const json::Value::Array* entries = value ? value->as_array() : nullptr;
    if (entries == nullptr) return folders;
    for (const json::Value& entry : *entries) {
        if (const std::string* folder = entry.as_string()) folders.push_back(*folder);
    }
    return folders;
}

void write_remembered(const std::filesystem::path& home, const std::vector<std::string>& folders) {
    json::Writer w;
    w.begin_array();
    for (const std::string& f : folders) w.string(f);
    w.end_array();
    (void)write_file_atomically(home / kRememberedFoldersFile, w.str(), 0600);
}

}  // namespace

void remember_picked_folder(const std::filesystem::path& home, const std::filesystem::path& folder) {
    std::optional<std::filesystem::path> resolved = resolve_as_far_as_exists(folder);
    if (!resolved) return;
    std::vector<std::string> folders = read_remembered(home);
    std::erase(folders, resolved->string());
    folders.push_back(resolved->string());
    if (folders.size() > kMaxRememberedFolders) folders.erase(folders.begin(), folders.end() - kMaxRememberedFolders);
    write_remembered(home, folders);
}

void forget_picked_folder(const std::filesystem::path& home, const std::filesystem::path& folder) {
    std::optional<std::filesystem::path> resolved = resolve_as_far_as_exists(folder);
    if (!resolved) return;
    std::vector<std::string> folders = read_remembered(home);
    if (std::erase(folders, resolved->string()) > 0) write_remembered(home, folders);
}

bool was_picked_before(const std::filesystem::path& home, const std::filesystem::path& folder) {
    std::optional<std::filesystem::path> resolved = resolve_as_far_as_exists(folder);
    if (!resolved) return false;
    const std::vector<std::string> folders = read_remembered(home);
    return std::find(folders.begin(), folders.end(), resolved->string()) != folders.end();
}

}  // namespace vestral::media_grants
