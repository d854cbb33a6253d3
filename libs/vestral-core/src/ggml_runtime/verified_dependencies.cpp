/*
 * Reads link names out of ELF files, works out which of a pack's libraries a plugin needs and in
 * what order, and loads those through their descriptors. load_verified_dependencies drives this:
 * it reads the names of the plugin and the libraries, asks for the order, then goes through it
 * under a process-wide lock. A table of SONAMEs with digest and handle lets a later load tell a
 * library loaded here from a stranger of the same name. Helpers report failures as text, which the
 * driver wraps into one pack integrity error, and handles gathered by then are closed on the way
 * out.
 */
#include "ggml_runtime/verified_dependencies.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "common/io_error.h"

namespace vestral::ggml_runtime {

namespace {

namespace fs = std::filesystem;
using backend::BackendPluginError;

// A read-only mapping of a whole file.
class Mapping {
public:
    explicit Mapping(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            error_ = IoError::from_errno(errno).to_string();
            return;
        }
        size_ = static_cast<size_t>(st.st_size);
        // mmap rejects a length of zero, so an empty file stays unmapped without an error and
        // reads from it yield nullopt.
        if (size_ == 0) return;
        void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (at == MAP_FAILED) {
            error_ = IoError::from_errno(errno).to_string();
            // With a size of zero, later reads are refused before they touch the null pointer.
            size_ = 0;
            return;
        }
        data_ = static_cast<const unsigned char*>(at);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
    }
    const std::optional<std::string>& error() const { return error_; }

    // Copies the object at [offset, offset + sizeof(T)), when it lies inside the file.
    template <typename T>
    std::optional<T> at(uint64_t offset) const {
        // The subtraction cannot wrap once offset <= size_. In a 100-byte file a 64-byte object
        // fits at offset 36 but not at 37.
        if (offset > size_ || size_ - offset < sizeof(T)) return std::nullopt;
        T value;
        // Copied rather than cast, since a file offset need not be aligned for T.
        std::memcpy(&value, data_ + offset, sizeof(T));
        return value;
    }
    // The NUL-terminated text at `offset` within the table [table, table + table_size).
    std::optional<std::string> text(uint64_t table, uint64_t table_size, uint64_t offset) const {
        if (table > size_ || size_ - table < table_size || offset >= table_size) return std::nullopt;
        const char* begin = reinterpret_cast<const char*>(data_ + table + offset);
        // The search ends with the table, so text without a terminator inside it is refused. A
        // table of 10 bytes and offset 4 leave 6 bytes to search.
        const void* nul = std::memchr(begin, '\0', table_size - offset);
        if (nul == nullptr) return std::nullopt;
        return std::string(begin, static_cast<const char*>(nul));
    }

private:
    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
    std::optional<std::string> error_;
};

struct LoadedName {
    std::string sha256;
    // Kept for comparison only; the table holds no reference of its own.
    void* handle = nullptr;
};

// The SONAMEs this process loaded from verified copies, keyed by name, with the digest loaded.
std::mutex& loaded_names_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, LoadedName, std::less<>>& loaded_names() {
    static std::map<std::string, LoadedName, std::less<>> names;
    return names;
}

std::string dl_error_text() {
    // dlerror clears the message it returns, so it has to be read once, straight after the failing
    // call.
    const char* e = ::dlerror();
    return e != nullptr ? e : "unknown error";
}

}  // namespace

std::expected<LinkNames, std::string> read_link_names(int fd) {
    const Mapping file(fd);
    if (file.error()) return std::unexpected(*file.error());
    auto header = file.at<Elf64_Ehdr>(0);
    // The entry size is checked because the loop below steps through the program headers by
    // sizeof(Elf64_Phdr).
    if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
        header->e_type != ET_DYN || header->e_phentsize != sizeof(Elf64_Phdr)) {
        return std::unexpected("not a 64-bit ELF shared object");
    }
    std::vector<Elf64_Phdr> loads;
    std::optional<Elf64_Phdr> dynamic;
    for (uint64_t i = 0; i < header->e_phnum; ++i) {
        auto ph = file.at<Elf64_Phdr>(header->e_phoff + i * sizeof(Elf64_Phdr));
        if (!ph) return std::unexpected("its program headers lie outside the file");
        if (ph->p_type == PT_LOAD) loads.push_back(*ph);
        if (ph->p_type == PT_DYNAMIC) dynamic = *ph;
    }
    if (!dynamic) return std::unexpected("it has no dynamic section");
    std::optional<uint64_t> strtab, strsz, soname;
    std::vector<uint64_t> needed;
    // DT_NULL normally ends the section; the file size bounds the walk when it is absent, so 496
    // bytes give at most 31 entries of 16 bytes.
    for (uint64_t i = 0; i < dynamic->p_filesz / sizeof(Elf64_Dyn); ++i) {
        auto d = file.at<Elf64_Dyn>(dynamic->p_offset + i * sizeof(Elf64_Dyn));
        if (!d) return std::unexpected("its dynamic section lies outside the file");
        if (d->d_tag == DT_NULL) break;
        if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
        if (d->d_tag == DT_STRSZ) strsz = d->d_un.d_val;
        if (d->d_tag == DT_SONAME) soname = d->d_un.d_val;
        // Only offsets are noted here, as the entries for the string table may come later in the
        // section.
        if (d->d_tag == DT_NEEDED) needed.push_back(d->d_un.d_val);
    }
    // With no names to resolve, a missing string table is not an error.
    if (!soname && needed.empty()) return LinkNames{};
    if (!strtab || !strsz) return std::unexpected("its dynamic section has no string table");
    std::optional<uint64_t> table;  // the string table's file offset
    for (const auto& ph : loads) {
        // DT_STRTAB holds a virtual address, which the containing segment turns into a file
        // offset. With p_vaddr 0x1000, p_offset 0x400 and p_filesz 0x800, address 0x1200 lies at
        // file offset 0x600.
        if (*strtab >= ph.p_vaddr && *strtab - ph.p_vaddr < ph.p_filesz) table = ph.p_offset + (*strtab - ph.p_vaddr);
    }
    if (!table) return std::unexpected("its string table lies outside its loaded segments");
    auto name_at = [&](uint64_t offset) { return file.text(*table, *strsz, offset); };
    LinkNames names;
    if (soname) {
        auto text = name_at(*soname);
        if (!text) return std::unexpected("its SONAME lies outside its string table");
        names.soname = std::move(*text);
    }
    for (uint64_t offset : needed) {
        auto text = name_at(offset);
        if (!text) return std::unexpected("a needed name lies outside its string table");
        names.needed.push_back(std::move(*text));
    }
    return names;
}

std::expected<std::vector<size_t>, std::string> dependency_load_order(const LinkNames& plugin,
                                                                      const std::vector<DependencyNode>& libraries) {
    // The keys point into the strings of `libraries`, so those must outlive the map.
    std::map<std::string_view, size_t> by_soname;
    for (size_t i = 0; i < libraries.size(); ++i) {
        const DependencyNode& lib = libraries[i];
        // No need can bind to a library without a SONAME, so it never enters the order and is not
        // loaded.
        if (lib.names.soname.empty()) continue;
        auto [at, added] = by_soname.emplace(lib.names.soname, i);
        // Two copies with the same digest are accepted, and the first index stands for both.
        if (!added && libraries[at->second].sha256 != lib.sha256) {
            return std::unexpected(fmt::format("'{}' and '{}' are both named '{}' but differ",
                                               libraries[at->second].file_name, lib.file_name, lib.names.soname));
        }
    }
    auto unprovided = [&](std::string_view who, const LinkNames& names) -> std::optional<std::string> {
        for (const std::string& need : names.needed) {
            // A need that matches neither a SONAME nor a file name of the pack, such as libc.so.6,
            // is left to the linker's normal search.
            if (by_soname.contains(need)) continue;
            for (const auto& lib : libraries) {
                if (lib.file_name == need) {
                    return fmt::format("'{}' needs '{}', which the pack ships under another SONAME", who, need);
                }
            }
        }
        return std::nullopt;
    };
    if (auto missing = unprovided("the plugin", plugin)) return std::unexpected(*missing);
    // This covers every library, even one the plugin does not pull in; cycles are noticed only
    // among those it does.
    for (const auto& lib : libraries) {
        if (auto missing = unprovided(lib.file_name, lib.names)) return std::unexpected(*missing);
    }

    enum class Mark { New, Visiting, Done };
    std::vector<Mark> marks(libraries.size(), Mark::New);
    std::vector<size_t> order;
    std::vector<size_t> path;
    // Depth-first walk that appends a library after its needs. If the plugin needs a and a needs
    // b, libraries [a, b, c] give the order [1, 0]: b finishes before a, and c is not visited. The
    // lambda receives itself as `self` because it cannot name itself.
    auto visit = [&](auto& self, size_t i) -> std::expected<void, std::string> {
        if (marks[i] == Mark::Done) return {};
        path.push_back(i);
        // A library still being visited lies on the current path, so reaching it again closes a
        // cycle. It was pushed just before, which makes the message end with the repeated name, as
        // in "a -> b -> a".
        if (marks[i] == Mark::Visiting) {
            std::string cycle;
            for (size_t p : path) cycle += (cycle.empty() ? "" : " -> ") + libraries[p].names.soname;
            return std::unexpected("dependency libraries need each other in a cycle: " + cycle);
        }
        marks[i] = Mark::Visiting;
        for (const std::string& need : libraries[i].names.needed) {
            if (auto at = by_soname.find(need); at != by_soname.end()) {
                if (auto ok = self(self, at->second); !ok) return ok;
            }
        }
        marks[i] = Mark::Done;
        path.pop_back();
        order.push_back(i);
        return {};
    };
    // Only what the plugin needs, directly or through another: an unneeded library costs memory, and
    // its own needs may be missing on this machine.
    for (const std::string& need : plugin.needed) {
        if (auto at = by_soname.find(need); at != by_soname.end()) {
            if (auto ok = visit(visit, at->second); !ok) return std::unexpected(ok.error());
        }
    }
    return order;
}

LoadedDependencies::~LoadedDependencies() {
    // Reverse order closes a library before those it needs. Each handle stands for one reference,
    // and a moved-from object has none left to close.
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) ::dlclose(*it);
}

std::expected<LoadedDependencies, BackendPluginError> load_verified_dependencies(
    std::string_view pack_id, const fs::path& plugin, const std::vector<SealedLibrary>& libraries) {
    auto refused = [&](std::string detail) {
        return std::unexpected(
            BackendPluginError::pack_integrity_failed(pack_id, "could not load the verified dependency libraries: " + detail));
    };
    LoadedDependencies loaded;
    // Without dependencies the plugin is neither opened nor parsed here.
    if (libraries.empty()) return loaded;
    LinkNames plugin_names;
    {
        UniqueFd fd(::open(plugin.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return refused(IoError::from_errno(errno).to_string());
        auto names = read_link_names(fd.get());
        if (!names) return refused(fmt::format("the plugin: {}", names.error()));
        plugin_names = std::move(*names);
    }
    std::vector<DependencyNode> nodes;
    for (const auto& lib : libraries) {
        auto names = read_link_names(lib.copy);
        if (!names) return refused(fmt::format("'{}': {}", lib.source.string(), names.error()));
        // Nodes keep the order of `libraries`, so one index serves both vectors below.
        nodes.push_back({std::move(*names), lib.source.filename().string(), lib.sha256});
    }
    auto order = dependency_load_order(plugin_names, nodes);
    if (!order) return refused(order.error());

    // Held across probe, load and record, so two threads cannot both find a SONAME absent and then
    // load it from different copies.
    std::lock_guard lock(loaded_names_mutex());
    for (size_t i : *order) {
        // Not empty, as the order holds only indices found through a SONAME.
        const std::string& soname = nodes[i].names.soname;
        // RTLD_NOLOAD loads nothing but takes a reference when the object is present, so that
        // reference must be either closed or handed to `loaded`.
        if (void* present = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
            auto known = loaded_names().find(soname);
            // The name alone proves nothing, since an entry stays in the table after its library
            // is unloaded; handle and digest must match too.
            const bool same = known != loaded_names().end() && known->second.handle == present &&
                              known->second.sha256 == nodes[i].sha256;
            if (!same) {
                ::dlclose(present);
                return refused(fmt::format("another library named '{}' is already loaded", soname));
            }
            loaded.add(present);
            continue;
        }
        // Opening by descriptor loads the sealed copy and not the source path. RTLD_NOW makes
        // unresolved symbols fail here instead of at a first call, and RTLD_LOCAL keeps this
        // library's symbols from resolving those of unrelated later loads.
        void* handle = ::dlopen(descriptor_path(libraries[i].copy).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return refused(fmt::format("'{}': {}", libraries[i].source.string(), dl_error_text()));
        loaded.add(handle);
        // Recorded only after a successful load, replacing an older entry of the same name.
        loaded_names()[soname] = {nodes[i].sha256, handle};
    }
    return loaded;
}

std::expected<UniqueFd, std::string> at_unloaded_name(UniqueFd fd) {
    // Every stale name is one loaded object, and the aliases tried stay open, so this ends.
    std::vector<UniqueFd> tried;
    while (void* stale = ::dlopen(descriptor_path(fd.get()).c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
        ::dlclose(stale);
        // The duplicate shares the open file and takes the lowest free number. If 7 names a loaded
        // object, 7 stays open in `tried`, so the next alias may be 8 but cannot be 7 again.
        int alias = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
        if (alias < 0) return std::unexpected(IoError::from_errno(errno).to_string());
        tried.push_back(std::move(fd));
        fd = UniqueFd(alias);
    }
    return fd;
}

// The path is meaningful only inside this process and while the descriptor stays open.
fs::path descriptor_path(int fd) { return fs::path("/proc/self/fd") / std::to_string(fd); }

}  // namespace vestral::ggml_runtime
