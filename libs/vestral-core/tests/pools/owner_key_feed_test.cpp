/*
 * Checks the byte layout of owner keys by computing a content id twice, once through feed_key and
 * once from stream calls written out by hand, and comparing the two. A changed order, width or tag
 * in feed_key makes the ids differ.
 */
#include <gtest/gtest.h>

#include <functional>

#include "pools/runtime_owner_key.h"

namespace vestral::pools {
namespace {

using execution::KeyStream;

const execution::ExecutionLaneKey kLane{{{"cpu", std::nullopt, 0}, std::nullopt}, 0, 0};

template <class Extras>
std::string keyed(Extras extras) {
    const RuntimeOwnerKey<Extras> key{3, "sha256:ab", kLane, extras};
    return execution::content_id([&](KeyStream& s) { feed_key(s, key); });
}

// The head every key starts with, then the extras written out by hand.
std::string spelled(const std::function<void(KeyStream&)>& extras) {
    // These calls must follow the field order of the key built in keyed, with the same 3, text and
    // lane, since the id depends on sequence.
    return execution::content_id([&](KeyStream& s) {
        s.optional_u64(3);
        s.text("sha256:ab");
        execution::hash_resource_key(kLane, s);
        extras(s);
    });
}

TEST(OwnerKeyFeed, ChoicesEnterAsOrdinalsAndFlagsAsOneByte) {
    struct Case {
        const char* layout;
        std::string keyed;
        std::function<void(KeyStream&)> extras;
    };
    // Fields within a row hold different numbers, so swapping two of them, such as 7 and 8,
    // changes the id.
    const Case cases[] = {
        {"A", keyed(NoExtras{}), [](KeyStream&) {}},
        {"B", keyed(TwoChoices{1, 2}), [](KeyStream& s) { s.choice(1), s.choice(2); }},
        {"C", keyed(OneFlag{1}), [](KeyStream& s) { s.byte(1); }},
        {"D", keyed(TwoValuesTwoChoices{7, 8, 1, 2}), [](KeyStream& s) { s.u64(7), s.u64(8), s.choice(1), s.choice(2); }},
        {"F", keyed(TwoValuesOneChoice{7, 8, 2}), [](KeyStream& s) { s.u64(7), s.u64(8), s.choice(2); }},
        {"G", keyed(ThreeOptionBytes{1, 2, 3}), [](KeyStream& s) { s.choice(1), s.choice(2), s.choice(3); }},
    };
    for (const Case& c : cases) EXPECT_EQ(c.keyed, spelled(c.extras)) << c.layout;
}

}  // namespace
}  // namespace vestral::pools
