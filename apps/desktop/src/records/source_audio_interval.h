#pragma once
// One span of source audio in seconds, an element of the Voice ID request's `intervals`. Order
// and range are the command's checks.
#include "json/record.h"

namespace vestral::desktop {

struct SourceAudioInterval {
    double start = 0;
    double end = 0;
    bool operator==(const SourceAudioInterval&) const = default;

    static constexpr auto json_record = json::record("SourceAudioInterval", json::lenient,
                                                     json::field("start", &SourceAudioInterval::start),
                                                     json::field("end", &SourceAudioInterval::end));
};

}  // namespace vestral::desktop
