/*
 * Answers a page's file commands, letting the file scope judge the path before any file is
 * touched. handle first settles which access the command needs, has the scope resolve the path for
 * it, and then does the work on the resolved path. The page's own spelling serves only for error
 * texts and for telling whether the name it gave was a link.
 */
#include "shell/facilities/fs_facility.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "json/writer.h"
#include "shell/facilities/judged_paths.h"

namespace vestral::platform {

namespace {

void write_time(json::Writer& w, const struct timespec& t) {
    // Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12345. The nanoseconds
    // count forward even before the epoch, so -1 s and 500000000 ns give -500.
    w.i64(static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000);
}

std::string stat_json(const struct stat& st, bool is_link) {
    json::Writer w;
    w.begin_object();
    w.key("isFile");
    w.boolean(S_ISREG(st.st_mode));
    w.key("isDirectory");
    w.boolean(S_ISDIR(st.st_mode));
    w.key("isSymlink");
    w.boolean(is_link);
    w.key("size");
    w.u64(static_cast<std::uint64_t>(st.st_size));
    w.key("mtime");
    write_time(w, st.st_mtim);
    w.key("atime");
    write_time(w, st.st_atim);
    w.key("birthtime");
    // Written as null and not left out, so the object has the same keys for each path.
    w.null();
    w.key("readonly");
    // True when none of the three write bits is set: 0444 is read-only, 0644 is not. It does not
    // tell whether this process may write.
    w.boolean((st.st_mode & 0222) == 0);
    w.key("fileAttributes");
    w.null();
    const std::pair<const char*, std::uint64_t> numbers[] = {
        {"dev", st.st_dev},     {"ino", st.st_ino},         {"mode", st.st_mode},
        {"nlink", st.st_nlink}, {"uid", st.st_uid},         {"gid", st.st_gid},
        {"rdev", st.st_rdev},   {"blksize", static_cast<std::uint64_t>(st.st_blksize)},
        {"blocks", static_cast<std::uint64_t>(st.st_blocks)}};
    for (auto [name, value] : numbers) {
        w.key(name);
        w.u64(value);
    }
    w.end_object();
    return w.take();
}

}  // namespace

void FsFacility::handle(std::string_view command, manifest::UrlScope, dispatch::Invoke& inv) {
    auto path = take_arg<std::string>(inv, "path");
    if (!path) return;
    // Any command but the write is judged as a read, an unknown one too, so a forbidden path is
    // reported ahead of an unknown command.
    FileAccess access = FileAccess::Read;
    bool create_new = false;
    if (command == "write_text_file") {
        auto flag = take_arg<std::optional<bool>>(inv, "createNew");
        if (!flag) return;
        // Two layers of optional: the outer one is empty when the argument could not be taken, the
        // inner one when the page left it out, which means replace.
        create_new = flag->value_or(false);
        // Has to be settled before the scope is asked: a picked folder admits CreateNew but not
        // Replace.
        access = create_new ? FileAccess::CreateNew : FileAccess::Replace;
    }
    auto resolved = scope_.resolve(*path, access);
    if (!resolved) return reject_text(inv, resolved.error());

    if (command == "read_file") {
        auto bytes = read_judged_file(*resolved, kPageReadFileBytes);
        if (!bytes) return reject_text(inv, fmt::format("failed to read file at path: {} with error: {}", *path, bytes.error().to_string()));
        json::Writer w;
        w.begin_array();
        // Goes through unsigned char because a plain char may be signed: byte 0xFF would otherwise
        // widen from -1 to a huge number instead of 255.
        for (char c : *bytes) w.u64(static_cast<unsigned char>(c));
        w.end_array();
        return inv.responder.resolve_json(w.take());
    }
    if (command == "stat") {
        auto st = stat_judged_path(*resolved);
        if (!st) {
            return reject_text(inv, fmt::format("failed to get metadata of path: {} with error: {}", *path, st.error().to_string()));
        }
        // The scope resolved links, so the name the page gave is asked about separately, read as
        // the scope read it: a ".." after a link would otherwise ask about a file out of scope.
        const bool is_link =
            S_ISLNK(st->st_mode) || named_link_leads_to(std::filesystem::path(*path).lexically_normal(), *st);
        return inv.responder.resolve_json(stat_json(*st, is_link));
    }
    if (command == "write_text_file") {
        auto data = take_arg<std::string>(inv, "data");
        if (!data) return;
        // Replaced whole, so an interrupted write never leaves half a file behind; a create-new
        // write leaves an existing file alone.
        auto written = write_judged_file(*resolved, *data, create_new);
        if (!written) {
            return reject_text(inv, fmt::format("failed to write file at path: {} with error: {}", *path, written.error().to_string()));
        }
        return inv.responder.resolve_json("null");
    }
    reject_text(inv, dispatch::command_not_found_text(inv.command));
}

}  // namespace vestral::platform
