#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "common/c_locale_numbers.h"
#include "decimal_comma_locale.h"

namespace vestral {
namespace {

// What a reader gave: the value's bits and how many characters it took.
struct Read {
    std::uint64_t bits;
    long used;
    friend bool operator==(const Read&, const Read&) = default;
    friend void PrintTo(const Read& r, std::ostream* os) { *os << "bits 0x" << std::hex << r.bits << std::dec << ", " << r.used << " used"; }
};

// Under a desktop locale that writes "0,5", the readers give what the C library's own give under
// the C locale: each form they take (blanks, signs, hex, infinities, NaN payloads, a range past
// the type's) and where they stop (at a comma, a second point, a stray letter).
TEST(CLocaleNumbers, ReadAsTheCLibraryReadsUnderTheCLocale) {
    const std::vector<std::string> texts = {"0.5",   "  -1.25e-3", "+.5e1", "7.",    "1,5",   "0x1.8p1", "inf",  "-Infinity",
                                            "nan(7)", "1e999",     "1e-999", "1e-40", "3.4028236e38", "1.2.3", "12abc", "", ".", "e5"};
    const auto wide = [](auto read, const std::string& text) {
        char* end = nullptr;
        const double v = read(text.c_str(), &end);
        return Read{std::bit_cast<std::uint64_t>(v), end - text.c_str()};
    };
    const auto narrow = [](auto read, const std::string& text) {
        char* end = nullptr;
        const float v = read(text.c_str(), &end);
        return Read{std::bit_cast<std::uint32_t>(v), end - text.c_str()};
    };
    std::vector<Read> expected_wide, expected_narrow;
    for (const std::string& text : texts) {
        expected_wide.push_back(wide([](const char* t, char** e) { return std::strtod(t, e); }, text));
        expected_narrow.push_back(narrow([](const char* t, char** e) { return std::strtof(t, e); }, text));
    }
    const testing::DecimalCommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "the locale " << testing::DecimalCommaLocale::kName << " is not installed";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(wide(strtod_c_locale, texts[i]), expected_wide[i]);
        EXPECT_EQ(narrow(strtof_c_locale, texts[i]), expected_narrow[i]);
    }
}

}  // namespace
}  // namespace vestral
