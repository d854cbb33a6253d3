/*
 * Keeps one type-erased object per type, with a separate list for the registration order, which
 * the map does not keep.
 */
#include "dispatch/state_registry.h"

#include <cxxabi.h>

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace vestral::dispatch {

void StateRegistry::insert(std::type_index type, std::string name, std::shared_ptr<void> object) {
    if (entries_.contains(type)) {
        throw std::logic_error(fmt::format("state for type '{}' is already being managed", name));
    }
    // Reached only for a new type, so a refused duplicate leaves no name behind; copied because
    // the next line moves it.
    order_.push_back(name);
    entries_.emplace(type, Entry{std::move(name), std::move(object)});
}

void* StateRegistry::find(std::type_index type) const {
    auto it = entries_.find(type);
    return it == entries_.end() ? nullptr : it->second.object.get();
}

void StateRegistry::missing(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
    // The demangled buffer comes from malloc, and freeing null is harmless when demangling failed.
    std::free(demangled);
    throw std::logic_error(fmt::format("state not managed for type '{}'", name));
}

}  // namespace vestral::dispatch
