// The desktop side of the page grant fuzz target, built with g++ and instrumented: the media
// grant commands and channel references as the page sends them, one command a line, over a
// folder tree made once (recordings beside files outside them, links both ways, a FIFO and a
// folder under recording names; the shell refuses to preview one recording). A line is a
// command letter and its argument, in which "@" stands for the tree's folder:
//   R grant a saved recording   D a native drop of a path (the window system's, not the page's)
//   C claim a dropped file      M allow a dropped model file   X revoke a grant ("#n": the nth)
//   E picker extensions (commas) H a channel reference
// What must hold: a granted recording is a regular file directly in the recordings folder with
// a recording's name; a claimed drop was dropped and not claimed before, and a refused claim
// stays claimable in its place among the drops; the files the page may preview are exactly
// those of the live grants; a refusal has a text; accepted extensions and channel references
// have their promised shapes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/channel.h"
#include "media_grants/media_grant_commands.h"

namespace {

namespace fs = std::filesystem;
using namespace vestral;
using namespace vestral::media_grants;

[[noreturn]] void broken() { __builtin_trap(); }

template <class T>
void check_refusal(const std::expected<T, std::string>& result) {
    if (!result && result.error().empty()) broken();
}

struct Tree {
    fs::path root;
    fs::path recordings;
    Tree() {
        char pattern[] = "/tmp/vestral-page-grant-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        root = fs::canonical(pattern);
        recordings = root / "recordings";
        fs::create_directories(recordings / "sub");
        fs::create_directories(recordings / "dir-6.wav");
        fs::create_directories(root / "outside");
        for (const char* name : {"recordings/rec-1767225600.wav", "recordings/take-2-42.wav", "recordings/sub/deep-9.wav",
                                 "recordings/notes.txt", "outside/secret.wav", "outside/other-3.wav", "outside/model.vstr"}) {
            std::ofstream(root / name) << "RIFF" << name;
        }
        fs::create_symlink("../outside/secret-4.wav", recordings / "dangling-1.wav");
        fs::create_symlink("../outside/other-3.wav", recordings / "link-7.wav");
        fs::create_symlink("rec-1767225600.wav", recordings / "inner-8.wav");
        fs::create_directory_symlink("recordings", root / "rec-link");
        ::mkfifo((recordings / "pipe-5.wav").c_str(), 0600);
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

const Tree& tree() {
    static const Tree t;
    return t;
}

std::string expand(std::string_view arg) {
    std::string out;
    for (char c : arg) {
        if (c == '@') {
            out += tree().root.string();
        } else {
            out += c;
        }
    }
    return out;
}

bool is_recording_name(const std::string& name) {
    if (!name.ends_with(".wav")) return false;
    const std::string stem = name.substr(0, name.size() - 4);
    const std::size_t dash = stem.rfind('-');
    if (dash == std::string::npos || dash == 0) return false;
    for (std::size_t i = 0; i < stem.size(); ++i) {
        const char c = stem[i];
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (i < dash ? !(digit || letter || c == '-') : !(digit || (i == dash + 1 && c == '+') || i == dash)) return false;
    }
    return true;
}

bool is_plain_file(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct Session {
    MediaGrantRegistry registry;
    NativeDropClaims claims;
    std::multiset<fs::path> previewed;
    std::set<fs::path> accessible;
    std::map<std::string, fs::path> live;  // the model of the grants
    std::vector<std::string> issued;
    std::deque<fs::path> dropped;          // the model of the claims, newest last
    // The shell refuses to preview the "take-" files, so that a refused scope must take the grant back.
    MediaScopes scopes{[this](const fs::path& p) -> std::expected<void, std::string> {
                           if (p.filename().string().starts_with("take-")) return std::unexpected("preview refused");
                           previewed.insert(p);
                           return {};
                       },
                       [this](const fs::path& p) {
                           previewed.erase(p);
                           return std::expected<void, std::string>();
                       },
                       [this](const fs::path& p) {
                           accessible.insert(p);
                           return std::expected<void, std::string>();
                       }};

    void check_view(const MediaGrantView& view) {
        const fs::path path(view.path);
        if (view.id.size() != 32 || live.contains(view.id)) broken();
        if (!is_plain_file(path) || fs::canonical(path) != path) broken();
        if (view.size_bytes != fs::file_size(path) || view.display_name != path.filename().string()) broken();
        live[view.id] = path;
        issued.push_back(view.id);
    }

    // The oldest claim a drop of `path` left, or none.
    std::optional<std::deque<fs::path>::iterator> drop_of(const std::optional<fs::path>& canonical) {
        if (!canonical) return std::nullopt;
        auto it = std::find(dropped.begin(), dropped.end(), *canonical);
        if (it == dropped.end()) return std::nullopt;
        return it;
    }

    // A refusal that says no drop was left must be right; a success uses the claim up.
    template <class T>
    void check_claim(const std::optional<std::deque<fs::path>::iterator>& drop, const std::expected<T, std::string>& result) {
        check_refusal(result);
        if (result) {
            if (!drop) broken();
            dropped.erase(*drop);
        } else if (drop && result.error() == "Dropped path was not received from a native file drop event.") {
            broken();
        }
    }

    std::optional<fs::path> canonical(const std::string& path) {
        std::error_code ec;
        fs::path c = fs::canonical(path, ec);
        if (ec) return std::nullopt;
        return c;
    }

    bool run(char op, const std::string& arg) {
        switch (op) {
            case 'R': {
                auto view = grant_saved_recording(registry, scopes, tree().recordings, arg);
                check_refusal(view);
                if (!view) return false;
                check_view(*view);
                const fs::path path(view->path);
                if (path.parent_path() != tree().recordings || !is_recording_name(path.filename().string())) broken();
                return true;
            }
            case 'D': {
                record_native_drop(claims, arg);
                if (auto c = canonical(arg)) {
                    if (dropped.size() >= kMaxPathClaims) dropped.pop_front();
                    dropped.push_back(*c);
                }
                return false;
            }
            case 'C': {
                // A claim is used up only by a grant; a refused one stays, in its place.
                const auto drop = drop_of(canonical(arg));
                auto view = claim_dropped_media_grant(claims, registry, scopes, arg);
                check_claim(drop, view);
                if (!view) return false;
                check_view(*view);
                return true;
            }
            case 'M': {
                const auto drop = drop_of(canonical(arg));
                auto path = allow_dropped_model_path(claims, scopes, arg);
                check_claim(drop, path);
                if (!path) return false;
                if (!is_plain_file(*path) || !accessible.contains(*path)) broken();
                return true;
            }
            case 'X': {
                std::string id = arg;
                if (arg.starts_with('#') && arg.size() > 1 && arg.size() < 4) {
                    const std::size_t n = std::strtoul(arg.c_str() + 1, nullptr, 10);
                    if (n < issued.size()) id = issued[n];
                }
                auto revoked = revoke_media_grant(registry, scopes, id);
                check_refusal(revoked);
                if (!revoked) return false;
                live.erase(id);
                return true;
            }
            case 'E': {
                std::vector<std::string> entries;
                for (std::size_t at = 0; at <= arg.size();) {
                    const std::size_t comma = std::min(arg.find(',', at), arg.size());
                    entries.push_back(arg.substr(at, comma - at));
                    at = comma + 1;
                }
                auto normalized = validate_picker_extensions(entries);
                check_refusal(normalized);
                if (!normalized) return false;
                if (normalized->empty() || normalized->size() > 64 || normalized->size() != entries.size()) broken();
                for (const std::string& e : *normalized) {
                    if (e.empty() || e.size() > 16) broken();
                    for (char c : e) {
                        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) broken();
                    }
                }
                return true;
            }
            case 'H': {
                auto id = dispatch::parse_channel_reference(arg);
                check_refusal(id);
                if (!id) return false;
                std::string_view digits = std::string_view(arg).substr(dispatch::kChannelPrefix.size());
                if (!arg.starts_with(dispatch::kChannelPrefix)) broken();
                if (digits.starts_with('+')) digits.remove_prefix(1);
                std::uint64_t value = 0;
                for (char c : digits) {
                    if (c < '0' || c > '9') broken();
                    value = value * 10 + static_cast<std::uint64_t>(c - '0');
                    if (value > UINT32_MAX) broken();
                }
                if (digits.empty() || value != *id) broken();
                return true;
            }
            default:
                return false;
        }
    }

    // The files the page may preview are those of the live grants, each once.
    void check_previews() const {
        std::set<fs::path> held;
        for (const auto& [id, path] : live) held.insert(path);
        const std::set<fs::path> shown(previewed.begin(), previewed.end());
        if (shown != held) broken();
        if (registry.grants.size() != live.size()) broken();
    }
};

}  // namespace

extern "C" void vestral_page_grant_fuzz_one(const std::uint8_t* data, std::size_t size, std::uint32_t* outcomes) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    Session session;
    std::uint32_t done = 0;
    for (int line = 0; line < 64 && !input.empty(); ++line) {
        const std::size_t end = input.find('\n');
        const std::string_view text = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        if (text.empty()) continue;
        if (session.run(text.front(), expand(text.substr(1)))) done |= 1u << (text.front() & 31);
        session.check_previews();
    }
    outcomes[0] = done;
}
