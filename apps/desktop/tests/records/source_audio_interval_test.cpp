#include "records/source_audio_interval.h"

#include <vector>

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

TEST(SourceAudioIntervalRecord, AnyNumberForBothEnds) {
    check_values<SourceAudioInterval>({
        {R"({"start":1,"end":2.5})", R"({"start":1.0,"end":2.5})"},
        {R"({"start":-1,"end":1e3})", R"({"start":-1.0,"end":1000.0})"},
        {R"({"start":1,"end":2,"label":"x"})", R"({"start":1.0,"end":2.0})"},
        {R"({"start":1})", "missing field `end`"},
        {R"({"label":[1]})", "missing field `start`"},
        {R"({"start":"1","end":2})", R"(invalid type: string "1", expected f64)"},
        {R"({"start":0,"end":null})", "invalid type: null, expected f64"},
        {R"([0.5,1])", R"({"start":0.5,"end":1.0})"},
        {R"([1])", "invalid length 1, expected struct SourceAudioInterval with 2 elements"},
        {R"([1,2,3])", "invalid length 3, expected fewer elements in array"},
    });
    // As the elements of `intervals`: each in either form; the first bad one fails the list.
    check_values<std::vector<SourceAudioInterval>>({
        {R"([{"start":0,"end":1},[2,3]])", R"([{"start":0.0,"end":1.0},{"start":2.0,"end":3.0}])"},
        {R"([{"start":0,"end":1},"x"])", R"(invalid type: string "x", expected struct SourceAudioInterval)"},
        {R"({"start":0,"end":1})", "invalid type: map, expected a sequence"},
    });
}

}  // namespace
}  // namespace vestral::desktop
