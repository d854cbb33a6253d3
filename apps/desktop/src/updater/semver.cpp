/*
 * Turns a version text into three numbers and two identifier lists, and puts two such versions in
 * a total order. Parsing cuts from the back, build metadata first and pre-release next, before it
 * reads the numbers; one malformed piece makes the whole result nullopt. Comparison walks the
 * fields by rank and stops at the first difference, with both lists going through the same
 * identifier comparison.
 */
#include "updater/semver.h"

#include <algorithm>
#include <charconv>

namespace vestral::desktop {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
    // "0" passes, "01" and the empty string do not.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number too large for 64 bits, such as 18446744073709551616, is refused rather than wrapped
    // or clamped.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::vector<std::string>> split_identifiers(std::string_view s, bool numeric_without_leading_zero) {
    std::vector<std::string> out;
    while (true) {
        auto dot = s.find('.');
        std::string_view part = s.substr(0, dot);
        // An empty part is refused too, so "a..b", "a." and a bare "-" or "+" after the numbers
        // all make the version invalid.
        if (!identifier_chars(part)) return std::nullopt;
        // Only pre-release lists pass the flag: "1.0.0-01" is invalid, "1.0.0+01" is not.
        if (numeric_without_leading_zero && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
        out.emplace_back(part);
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

// Numeric identifiers rank below alphanumeric ones and compare by value (then by length, so
// leading zeros in build metadata still give a total order); others compare as ASCII.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
        auto strip = [](std::string_view s) {
            auto first = s.find_first_not_of('0');
            return first == std::string_view::npos ? std::string_view{} : s.substr(first);
        };
        auto sa = strip(a), sb = strip(b);
        if (sa.size() != sb.size()) return sa.size() <=> sb.size();
        // With equal lengths and no leading zeros, text order is numeric order. Nothing is
        // converted, so digit runs of any length compare without overflow; "10" against "9" was
        // already settled by length.
        if (auto c = sa.compare(sb); c != 0) return c <=> 0;
        // Equal values fall back to the original length, so "01" ranks above "1" instead of tying.
        return a.size() <=> b.size();
    }
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    }
    // When the shared identifiers are equal the longer list ranks higher: "alpha" comes before
    // "alpha.1".
    return a.size() <=> b.size();
}

}  // namespace

std::optional<Semver> parse_semver(std::string_view text) {
    Semver v;
    // The plus must be handled before the dash, because build metadata may contain dashes:
    // "1.2.3+a-b" has no pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = split_identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        v.build = std::move(*build);
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = split_identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        v.pre_release = std::move(*pre);
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto n = parse_number(text.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return v;
}

std::strong_ordering compare_semver(const Semver& a, const Semver& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release ranks above any of its pre-releases.
    if (a.pre_release.empty() != b.pre_release.empty()) {
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
    // Build metadata counts here, so 1.2.3+1 is newer than 1.2.3 and ensure_update_is_newer lets
    // it through.
    if (a.build.empty() != b.build.empty()) {
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return compare_identifiers(a.build, b.build);
}

}  // namespace vestral::desktop
