#pragma once
// Floating-point text as files and records spell it, read whatever locale the process has set:
// std::strtof and std::strtod follow LC_NUMERIC, and a desktop locale with a decimal comma
// stops them at the point.
namespace vestral {

// std::strtof and std::strtod under the "C" locale: the same grammar, result and `end`.
float strtof_c_locale(const char* text, char** end);
double strtod_c_locale(const char* text, char** end);

}  // namespace vestral
