#pragma once
// Reading the process environment. Values are used verbatim; a variable that names a
// location counts as unset when empty.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestral {

// The process environment is never changed while other threads may read it. Changes made at
// run time go into one guarded overlay that every read here consults first; child processes get
// an explicit environment built from both.
void set_env_overlay(const std::string& name, std::optional<std::string> value);  // nullopt: removed
std::vector<std::string> environment_for_child();                                 // "NAME=value" entries

// The variable's value (overlay first) when set, even when empty.
std::optional<std::string> env_var(const char* name);

// The variable's value when set and not empty.
std::optional<std::string> env_var_non_empty(const char* name);

// Boolean switches accept 1, on, yes or true in any letter case; anything else is off.
bool parse_bool_switch(std::string_view text);
bool env_switch(const char* name);

}  // namespace vestral
