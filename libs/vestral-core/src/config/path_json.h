/*
 * Lets records hold filesystem paths by reading and writing them through the JSON string support.
 */
#pragma once
// Paths are stored as JSON strings, byte for byte.
#include <filesystem>

#include "json/record.h"

template <>
struct vestral::json::Codec<std::filesystem::path> {
    static Result<void> from_value(const Value& v, std::filesystem::path& out) {
        // Decoded into a local string first, so a value that is not a string leaves `out` as it
        // was.
        std::string text;
        if (auto s = Codec<std::string>::from_value(v, text); !s) return s;
        out = std::move(text);
        return {};
    }
    static Result<void> from_text(Reader& r, std::filesystem::path& out) {
        auto text = r.read_string("path string");
        if (!text) return std::unexpected(std::move(text.error()));
        out = std::move(*text);
        return {};
    }
    static void write(Writer& w, const std::filesystem::path& v) { w.string(v.native()); }
};
