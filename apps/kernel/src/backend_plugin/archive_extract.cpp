/*
 * Unpacks a ZIP archive below a pack folder, entry by entry, and returns the path, SHA-256 and
 * size of each file written. An entry's name, recorded Unix type and declared size are checked
 * before its data is opened; its parent folders are then created and its bytes streamed through
 * write_new_hashed_file. The first failure ends the run, and what earlier entries wrote stays in
 * the folder. A full disk is carried through as its own flag, so it can be told from a bad
 * archive.
 */
#include "backend_plugin/archive_extract.h"

#include <sys/stat.h>
#include <zip.h>

#include <fmt/format.h>

#include <memory>

#include "backend/portable_path.h"
#include "common/io_error.h"

namespace vestral::kernel::backend_plugin {

namespace fs = std::filesystem;

namespace {

// The archive is only read, so it is discarded rather than closed with zip_close, which would
// commit changes.
struct ZipClose {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Unix file type bits of an entry, when its creator recorded them.
std::optional<unsigned> unix_type(zip_t* z, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) != 0 || opsys != ZIP_OPSYS_UNIX) {
        return std::nullopt;
    }
    // The upper 16 bits hold the Unix mode: 0100644 masks to S_IFREG, 0120777 to S_IFLNK. A result
    // of 0 means the creator left the type bits empty.
    return (attributes >> 16) & S_IFMT;
}

// Creates each missing folder of `relative` below `root`, refusing to pass through anything
// that is not a plain folder.
std::expected<void, PackWriteFailure> make_folders(const fs::path& root, const fs::path& relative) {
    fs::path at = root;
    for (const fs::path& part : relative) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) == 0) continue;
        // errno is saved at once because lstat may overwrite it. An existing folder is accepted,
        // but lstat does not follow links, so a symbolic link to a folder fails S_ISDIR and is
        // refused.
        const int made = errno;
        struct stat st {};
        if (made != EEXIST || ::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return std::unexpected(PackWriteFailure{fmt::format("could not create folder '{}'", at.string()), is_disk_full(made)});
        }
    }
    return {};
}

}  // namespace

std::expected<std::vector<catalog::InstalledBackendMaterializedFile>, PackWriteFailure> extract_confined_archive(
    const fs::path& archive, const fs::path& pack_dir, std::string_view subdir, const ArchiveLimits& limits) {
    const std::string label = archive.filename().string();
    int error = 0;
    std::unique_ptr<zip_t, ZipClose> z(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!z) {
        zip_error_t e;
        zip_error_init_with_code(&e, error);
        std::string text = fmt::format("archive '{}' could not be opened: {}", label, zip_error_strerror(&e));
        zip_error_fini(&e);
        return std::unexpected(PackWriteFailure{std::move(text)});
    }
    // An unusable subdir fails here, before any entry is looked at or anything is written.
    if (auto safe = backend::validate_safe_relative_path("extract_subdir", subdir); !safe) {
        return std::unexpected(PackWriteFailure{safe.error()});
    }
    auto refuse = [&](std::string_view name, std::string_view why) {
        return std::unexpected(PackWriteFailure{fmt::format("archive '{}' entry '{}' refused: {}", label, name, why)});
    };
    // A full disk is no fault of the entry's.
    auto not_written = [&](std::string_view name, const PackWriteFailure& failure) {
        if (!failure.disk_full) return refuse(name, failure.text);
        return std::unexpected(
            PackWriteFailure{fmt::format("archive '{}' entry '{}' could not be unpacked: {}", label, name, failure.text), true});
    };
    std::vector<catalog::InstalledBackendMaterializedFile> files;
    const zip_int64_t count = zip_get_num_entries(z.get(), 0);
    if (count < 0 || static_cast<uint64_t>(count) > limits.max_entries) {
        return std::unexpected(
            PackWriteFailure{fmt::format("archive '{}' refused: it holds more than {} entries", label, limits.max_entries)});
    }
    uint64_t total_bytes = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        // The raw name is taken without character set conversion, so the checks below see the
        // bytes the archive stores.
        const char* raw = zip_get_name(z.get(), index, ZIP_FL_ENC_RAW);
        if (!raw) return std::unexpected(PackWriteFailure{fmt::format("archive '{}': {}", label, zip_strerror(z.get()))});
        std::string name = raw;
        const bool folder = name.ends_with('/');
        // ZIP marks a folder by a trailing slash: "lib/" is checked and created as "lib", while
        // messages keep the raw name.
        if (folder) name.pop_back();
        if (auto safe = backend::validate_safe_relative_path("entry name", name); !safe) return refuse(raw, safe.error());
        const auto type = unix_type(z.get(), index);
        // The recorded type must agree with the trailing slash, so "lib/" marked as a regular file
        // is refused too. Entries with no Unix type, or with 0, are judged by the name alone.
        if (type && *type != 0 && *type != (folder ? S_IFDIR : S_IFREG)) {
            return refuse(raw, *type == S_IFLNK ? "symbolic links are not allowed" : "not a regular file or folder");
        }
        const fs::path relative = fs::path(std::string(subdir)) / name;
        if (folder) {
            if (auto made = make_folders(pack_dir, relative); !made) return not_written(raw, made.error());
            continue;
        }
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
            return refuse(raw, "its size is unknown");
        }
        // total_bytes never exceeds max_bytes, so the subtraction cannot wrap, whereas adding
        // st.size first could overflow. With a limit of 100 and 70 already counted, an entry of 40
        // is refused because only 30 remain.
        if (st.size > limits.max_bytes - total_bytes) {
            return refuse(raw, fmt::format("the archive's entries hold more than {} bytes", limits.max_bytes));
        }
        total_bytes += st.size;
        // Archives need not list folders, so the file's parents are created here even when no
        // folder entry came before it.
        if (auto made = make_folders(pack_dir, relative.parent_path()); !made) return not_written(raw, made.error());
        std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(z.get(), index, 0));
        if (!in) return refuse(raw, zip_strerror(z.get()));
        auto read = [&](std::span<unsigned char> buffer, std::string& read_error) -> int64_t {
            const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
            if (n < 0) read_error = zip_file_strerror(in.get());
            return n;
        };
        // The declared size is the write limit, so data that unpacks to more stops the copy. The
        // target must not exist yet, so a second entry with the same path fails here.
        auto digest = write_new_hashed_file(pack_dir / relative, read, st.size);
        if (!digest) return not_written(raw, digest.error());
        if (digest->size_bytes != st.size) return refuse(raw, "shorter than its declared size");
        files.push_back({relative.generic_string(), digest->sha256, digest->size_bytes});
    }
    return files;
}

}  // namespace vestral::kernel::backend_plugin
