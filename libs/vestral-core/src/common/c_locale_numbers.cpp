#include "common/c_locale_numbers.h"

#include <locale.h>
#include <stdlib.h>

#include "common/assert.h"

namespace vestral {
namespace {

// The C library hands out its built-in "C" locale for this request; it is never freed.
locale_t c_locale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
    VESTRAL_ASSERT(c != locale_t{}, "the C locale cannot be had");
    return c;
}

}  // namespace

float strtof_c_locale(const char* text, char** end) { return ::strtof_l(text, end, c_locale()); }

double strtod_c_locale(const char* text, char** end) { return ::strtod_l(text, end, c_locale()); }

}  // namespace vestral
