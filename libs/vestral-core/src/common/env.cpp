/*
 * Keeps a process-wide overlay of variables in front of the real environment, which is not
 * modified. Single lookups and the list built for a child both consult it under one mutex: an
 * entry with a value replaces the variable, and an entry without one hides it.
 */
#include "common/env.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "common/text.h"

extern "C" char** environ;

namespace vestral {

namespace {

struct Overlay {
    std::mutex mutex;
    // The transparent comparison lets find take a string_view without building a string.
    std::map<std::string, std::optional<std::string>, std::less<>> values;
};

// Never destroyed: runtimes that statics hold are released at exit and read the environment then.
Overlay& overlay() {
    static Overlay& instance = *new Overlay;
    return instance;
}

}  // namespace

void set_env_overlay(const std::string& name, std::optional<std::string> value) {
    std::lock_guard lock(overlay().mutex);
    overlay().values[name] = std::move(value);
}

std::vector<std::string> environment_for_child() {
    std::lock_guard lock(overlay().mutex);
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        // Every overlaid name is left out here, hidden ones included, so the loop below cannot add
        // a duplicate of it.
        if (overlay().values.find(name) == overlay().values.end()) out.emplace_back(entry);
    }
    for (const auto& [name, value] : overlay().values) {
        if (value) out.push_back(name + "=" + *value);
    }
    return out;
}

std::optional<std::string> env_var(const char* name) {
    {
        std::lock_guard lock(overlay().mutex);
        // An entry ends the lookup even when it holds none; falling through would reveal the
        // variable it hides.
        if (auto it = overlay().values.find(std::string_view(name)); it != overlay().values.end()) return it->second;
    }
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> env_var_non_empty(const char* name) {
    auto value = env_var(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

bool parse_bool_switch(std::string_view text) {
    // Other text, such as "2" or an empty value, reads as off, just as an unset variable does in
    // env_switch.
    for (std::string_view on : {"1", "on", "yes", "true"}) {
        if (equals_ignore_ascii_case(text, on)) return true;
    }
    return false;
}

bool env_switch(const char* name) {
    auto value = env_var(name);
    return value && parse_bool_switch(*value);
}

}  // namespace vestral
