#pragma once
// Reading the process environment. Values are used verbatim; a variable that names a
// location counts as unset when empty.
#include <optional>
#include <string>
#include <string_view>

namespace vestral {

// The variable's value when the environment holds it, even when empty.
std::optional<std::string> env_var(const char* name);

// The variable's value when set and not empty.
std::optional<std::string> env_var_non_empty(const char* name);

// Boolean switches accept 1, on, yes or true in any letter case; anything else is off.
bool parse_bool_switch(std::string_view text);
bool env_switch(const char* name);

}  // namespace vestral
