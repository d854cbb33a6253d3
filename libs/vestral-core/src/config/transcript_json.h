#pragma once
// JSON mapping of the transcript records and the execution target.
#include "config/transcript.h"
#include "json/record.h"

namespace vestral::config {

struct ExecutionTargetCodec {
    static json::Result<void> from_value(const json::Value& v, ExecutionTarget& out);
    static json::Result<void> from_text(json::Reader& r, ExecutionTarget& out);
    static void write(json::Writer& w, const ExecutionTarget& v);
};

}  // namespace vestral::config

template <>
struct vestral::json::Codec<vestral::config::ExecutionTarget> : vestral::config::ExecutionTargetCodec {};
