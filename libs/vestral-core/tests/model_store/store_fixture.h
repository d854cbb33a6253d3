#pragma once
// Store trees built on disk for the listing and resolution tests.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace vestral::testing {

namespace fs = std::filesystem;

inline std::string digest_of(char hex) { return std::string(64, hex); }

// A JSON string literal of plain test text.
inline std::string q(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// One reference record as raw JSON members, in order; tests change, drop or repeat members.
struct RefRecord {
    std::vector<std::pair<std::string, std::string>> members;

    RefRecord& set(const std::string& key, std::string raw) {
        for (auto& [k, v] : members) {
            if (k == key) {
                v = std::move(raw);
                return *this;
            }
        }
        members.emplace_back(key, std::move(raw));
        return *this;
    }
    RefRecord& drop(const std::string& key) {
        std::erase_if(members, [&](const auto& m) { return m.first == key; });
        return *this;
    }
    RefRecord& repeat(const std::string& key, std::string raw) {
        members.emplace_back(key, std::move(raw));
        return *this;
    }
    std::string json() const {
        std::string out = "{";
        for (size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + q(members[i].first) + ":" + members[i].second;
        return out + "}";
    }
};

inline RefRecord ref_record(const std::string& model, const std::string& quant, const std::string& digest,
                            uint64_t size) {
    return RefRecord{{{"model_id", q(model)},
                      {"display_name", q(model + " " + quant)},
                      {"quant", q(quant)},
                      {"suffix", q(quant)},
                      {"pull", q(model + ":" + quant)},
                      {"filename", q(model + "-" + quant + ".vstr")},
                      {"path", q("/elsewhere/" + model + ".vstr")},
                      {"url", q("https://models.example/" + model)},
                      {"hf_revision", q("0123abcd")},
                      {"sha256", q(digest)},
                      {"size_bytes", std::to_string(size)},
                      {"installed_at_unix_seconds", "1700000000"},
                      {"source", q("catalog")}}};
}

class StoreTree {
public:
    StoreTree() : home_(dir_ / "home"), models_(home_ / "models") {
        // Permission tests read the tree as an unprivileged user.
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(models_ / "refs");
    }

    const fs::path& home() const { return home_; }
    const fs::path& models() const { return models_; }

    // A content object of `size` bytes; sparse, so large sizes cost nothing.
    fs::path object(const std::string& digest, uint64_t size) {
        fs::path dir = models_ / "objects" / "sha256" / digest;
        fs::create_directories(dir);
        fs::path file = dir / "content";
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot size object");
        ::close(fd);
        return file;
    }

    fs::path ref(const std::string& model_dir, const std::string& file, const std::string& text) {
        fs::create_directories(models_ / "refs" / model_dir);
        fs::path path = models_ / "refs" / model_dir / file;
        write_bytes(path, text);
        return path;
    }

    // A valid pack: reference <model>/<quant>.json and its content object.
    fs::path pack(const std::string& model, const std::string& quant, char digest_hex, uint64_t size) {
        object(digest_of(digest_hex), size);
        return ref(model, quant + ".json", ref_record(model, quant, digest_of(digest_hex), size).json());
    }

private:
    TempDir dir_;
    ScopedEnv models_env_{"VESTRAL_MODELS_DIR", std::nullopt};
    fs::path home_;
    fs::path models_;
};

// Whether a file's bytes are read, as the system reports each read of it.
class ReadWatch {
public:
    explicit ReadWatch(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, file.c_str(), IN_ACCESS) < 0) throw std::runtime_error("cannot watch " + file.string());
    }
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;
    ~ReadWatch() { ::close(fd_); }

    // Whether the file was read since the watch began or this was last asked.
    bool read() {
        bool any = false;
        alignas(inotify_event) char events[4096];
        while (::read(fd_, events, sizeof events) > 0) any = true;
        return any;
    }

private:
    int fd_;
};

}  // namespace vestral::testing
