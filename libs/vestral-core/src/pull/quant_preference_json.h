#pragma once
// JSON form of QuantPreference: {"mode":"auto"} or {"mode":"pinned","quant":"…"}. Records hold
// it with `json::field(key, member, json::with<QuantPreferenceCodec>)`.
#include "json/error.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "pull/pull_spec.h"

namespace vestral::pull {

struct QuantPreferenceCodec {
    static json::Result<void> from_value(const json::Value& v, QuantPreference& out);
    static json::Result<void> from_text(json::Reader& r, QuantPreference& out);
    static void write(json::Writer& w, const QuantPreference& v);
};

}  // namespace vestral::pull
