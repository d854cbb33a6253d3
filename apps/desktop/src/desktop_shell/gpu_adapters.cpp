/*
 * Lists display adapters from the DRM directory of sysfs and reduces them to names and vendors.
 * enumerate_gpu_adapters reads the raw cards, classify_gpu_vendor drops those not worth showing
 * and names known vendors, and describe_gpu_adapters applies it to the list. The log line and the
 * command both build on that list, so they show the same adapters in the same order. Nothing is
 * cached; each enumeration reads the files again.
 */
#include "desktop_shell/gpu_adapters.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/text.h"

namespace vestral::desktop {

namespace {

// Nothing means the file could not be read; a readable file holding only trailing blanks gives an
// empty string. Sysfs values usually end in a line break, which would otherwise fail the number
// parse and end up in the log line.
std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    std::string s = std::move(*text);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

std::optional<std::uint32_t> read_hex_id(const std::filesystem::path& path) {
    auto text = read_trimmed(path);
    if (!text) return std::nullopt;
    std::string_view s = *text;
    // std::from_chars does not accept a "0x" prefix, even in base 16.
    if (s.starts_with("0x")) s.remove_prefix(2);
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    // The whole text must be a number that fits 32 bits: "0x10de" gives 4318, while "0x10zz", an
    // empty text and nine significant digits give nothing.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Accepts "card0" and "card12". Connector entries such as "card0-HDMI-A-1" sit in the same
// directory and are rejected by the digit check; the length check rejects a bare "card", for which
// std::all_of would be true.
bool is_card_name(const std::string& name) {
    if (!name.starts_with("card") || name.size() == 4) return false;
    return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::expected<std::vector<GpuAdapter>, std::string> enumerate_gpu_adapters(const std::filesystem::path& drm_root) {
    std::error_code ec;
    std::vector<std::string> cards;
    for (std::filesystem::directory_iterator it(drm_root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (is_card_name(name)) cards.push_back(std::move(name));
    }
    // A missing directory, as on a machine without DRM, gives an empty list. Other errors,
    // including one in the middle of the listing, discard the names found so far.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return std::unexpected(fmt::format("could not list {}: {}", drm_root.string(), ec.message()));
    }
    // Shorter names first puts the numbers in numeric order: "card2" comes before "card10", which
    // plain text order would reverse.
    std::sort(cards.begin(), cards.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::vector<GpuAdapter> adapters;
    for (const std::string& card : cards) {
        const std::filesystem::path device = drm_root / card / "device";
        GpuAdapter adapter;
        auto vendor = read_hex_id(device / "vendor");
        auto product = read_hex_id(device / "device");
        // One unreadable id is enough to treat the card as a software adapter. It stays in this
        // list under its card name, and classify_gpu_vendor filters it out by the flag.
        if (!vendor || !product) {
            adapter.description = card;
            adapter.flags = kSoftwareAdapterFlag;
        } else {
            adapter.vendor_id = *vendor;
            adapter.description = read_trimmed(device / "product_name");
            // A missing and an empty product name both fall back to the ids, padded to four
            // digits: 0x1002 and 0x73bf give "PCI 1002:73bf".
            if (!adapter.description || adapter.description->empty()) {
                adapter.description = fmt::format("PCI {:04x}:{:04x}", *vendor, *product);
            }
        }
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

std::optional<GpuAdapterEntry> classify_gpu_vendor(const GpuAdapter& adapter) {
    // The flag is tested as a bit, so other bits in `flags` do not matter. This check also guards
    // the dereference of `description` below.
    if ((adapter.flags & kSoftwareAdapterFlag) != 0 || !adapter.description) return std::nullopt;
    if (equals_ignore_ascii_case(*adapter.description, "Microsoft Basic Render Driver")) return std::nullopt;
    GpuAdapterEntry entry{*adapter.description, std::nullopt};
    switch (adapter.vendor_id) {
        case 0x10DE: entry.vendor = "nvidia"; break;
        case 0x1002: entry.vendor = "amd"; break;
        case 0x8086: entry.vendor = "intel"; break;
        // An unknown vendor id still gives an entry, just without a vendor.
        default: break;
    }
    return entry;
}

std::vector<GpuAdapterEntry> describe_gpu_adapters(const std::vector<GpuAdapter>& adapters) {
    std::vector<GpuAdapterEntry> entries;
    for (const GpuAdapter& adapter : adapters) {
        if (auto entry = classify_gpu_vendor(adapter)) entries.push_back(std::move(*entry));
    }
    return entries;
}

std::string gpu_adapters_line(const std::expected<std::vector<GpuAdapter>, std::string>& adapters) {
    if (!adapters) return fmt::format("gpu_adapters: enumeration failed ({})", adapters.error());
    std::vector<GpuAdapterEntry> entries = describe_gpu_adapters(*adapters);
    // Also reached when cards were found but all of them were filtered out.
    if (entries.empty()) return "gpu_adapters: none enumerated";
    std::string line = "gpu_adapters: ";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) line += ", ";
        // With a vendor the entry reads "PCI 1002:73bf (amd)", without one just the name.
        line += entries[i].vendor ? fmt::format("{} ({})", entries[i].name, *entries[i].vendor) : entries[i].name;
    }
    return line;
}

std::expected<std::vector<GpuAdapterEntry>, std::string> desktop_gpu_adapters() {
    auto adapters = enumerate_gpu_adapters();
    if (!adapters) return std::unexpected(adapters.error());
    return describe_gpu_adapters(*adapters);
}

}  // namespace vestral::desktop
