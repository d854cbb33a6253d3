#pragma once
// JSON reading of the store's records: unknown keys are skipped, a record may also be an array
// of its values in field order.
#include <expected>
#include <string>
#include <string_view>

#include "json/error.h"
#include "model_store/installed_pack.h"

namespace vestral::json {

template <class T>
struct Codec;
class Reader;
class Value;
class Writer;

// The installed-pack mapping for records that embed one (kernel replies carry it).
template <>
struct Codec<model_store::InstalledPack> {
    static std::string expecting();
    static Result<void> from_value(const Value& v, model_store::InstalledPack& out);
    static Result<void> from_text(Reader& r, model_store::InstalledPack& out);
    static void write(Writer& w, const model_store::InstalledPack& pack);
};

}  // namespace vestral::json

namespace vestral::model_store {

// The error is the JSON reader's message.
std::expected<InstalledPack, std::string> parse_installed_pack(std::string_view text);
std::expected<DefaultPackPointer, std::string> parse_default_pack_pointer(std::string_view text);

}  // namespace vestral::model_store
