/*
 * Converts a backend file's role between JSON and BackendFileRole, accepting a plain string or an
 * object whose single key is the role and whose value is null. Parsed values and streamed text
 * take separate paths, but both end in the same name lookup, so an unknown word gives Unrecognized
 * while a wrong shape is an error.
 */
#include "catalog/catalog_files.h"

namespace vestral::catalog {

namespace {

// The comparison is exact, so "Runtime" with a capital gives Unrecognized.
BackendFileRole role_named(std::string_view name) {
    if (name == "runtime") return BackendFileRole::Runtime;
    if (name == "plugin") return BackendFileRole::Plugin;
    if (name == "archive") return BackendFileRole::Archive;
    return BackendFileRole::Unrecognized;
}

}  // namespace

json::Result<void> BackendFileRoleCodec::from_value(const json::Value& v, BackendFileRole& out) {
    if (const std::string* s = v.as_string()) {
        out = role_named(*s);
        return {};
    }
    // The size is tested before begin() is dereferenced, which keeps an empty object from being
    // read. {"plugin": null} gives Plugin; {"plugin": 1} falls through to the error.
    if (const json::Value::Object* o = v.as_object(); o != nullptr && o->size() == 1 && o->begin()->second.is_null()) {
        out = role_named(o->begin()->first);
        return {};
    }
    return std::unexpected(json::custom_error("expected value"));
}

json::Result<void> BackendFileRoleCodec::from_text(json::Reader& r, BackendFileRole& out) {
    const auto peek = r.peek_token();
    if (!peek) return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (*peek == '"') {
        auto name = r.read_string("variant identifier");
        if (!name) return std::unexpected(std::move(name.error()));
        out = role_named(*name);
        return {};
    }
    if (*peek != '{') return std::unexpected(r.peek_error("expected value"));
    // The single-key object form: {"archive": null}.
    return r.map([&]() -> json::Result<void> {
        bool first = true;
        auto key = r.next_key(first);
        if (!key) return std::unexpected(std::move(key.error()));
        // Two levels are checked: the outer result for a reading error, then the inner value,
        // which is empty when the object has no key.
        if (!*key) return std::unexpected(r.peek_error("expected value"));
        if (auto c = r.object_colon(); !c) return c;
        if (auto u = r.read_null("unit"); !u) return u;
        // Assigned only after the null was read, so a failure before this point leaves `out` as it
        // was.
        out = role_named(**key);
        return {};
    });
}

void BackendFileRoleCodec::write(json::Writer& w, BackendFileRole v) {
    switch (v) {
        case BackendFileRole::Runtime: w.string("runtime"); return;
        case BackendFileRole::Plugin: w.string("plugin"); return;
        case BackendFileRole::Archive: w.string("archive"); return;
        // The word originally read is not kept, so an unknown role is written back as
        // "unrecognized".
        case BackendFileRole::Unrecognized: w.string("unrecognized"); return;
    }
}

}  // namespace vestral::catalog
