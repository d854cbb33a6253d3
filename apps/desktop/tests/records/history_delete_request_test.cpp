/*
 * Checks that a delete request is read strictly: unknown keys are refused, all three fields are
 * required, and the revision must be an unsigned 64-bit integer. The table covers values that are
 * already parsed, and the last checks repeat the outcome through a command's arguments, where a
 * prefix is added to the message.
 */
#include "records/history_delete_request.h"

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

TEST(HistoryDeleteRequestArgument, StrictKeysAndUnsignedRevision) {
    // Shared by the table and the argument check below, so the list of known fields stays the same
    // in both.
    auto unknown_field = [&](std::string key) { return "unknown field `" + key + "`, expected one of `id`, `storage`, `revision`"; };
    // The largest u64, 18446744073709551615, must survive digit for digit; passing through a
    // double would round it to 18446744073709551616. For the same reason of strict typing, 3.0 and
    // "3" are refused where 3 is accepted. Key names are case-sensitive, so Id is unknown even
    // beside a valid id. In array form there are no optional places: two elements are too few and
    // four too many.
    check_values<HistoryDeleteRequest>({
        {R"({"id":"h1","storage":"daemon","revision":3})", R"({"id":"h1","storage":"daemon","revision":3})"},
        {R"({"id":"h1","storage":"desktop","revision":18446744073709551615})",
         R"({"id":"h1","storage":"desktop","revision":18446744073709551615})"},
        // Parsed first, a repeated key holds its last value.
        {R"({"id":"h1","id":"h2","storage":"daemon","revision":3})", R"({"id":"h2","storage":"daemon","revision":3})"},
        {R"({"id":"h1","storage":"daemon","revision":3,"force":true})", unknown_field("force")},
        {R"({"id":"h1","storage":"daemon","revision":3,"Id":"h2"})", unknown_field("Id")},
        // Keys are met in byte order: an unknown key sorting first wins over a bad value.
        {R"({"aaa":1,"id":5})", unknown_field("aaa")},
        {R"({"id":5,"zzz":1})", "invalid type: integer `5`, expected a string"},
        {R"({"id":"h1","storage":"daemon","revision":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"id":"h1","storage":"daemon","revision":"3"})", R"(invalid type: string "3", expected u64)"},
        {R"({"id":"h1","storage":"daemon","revision":3.0})", "invalid type: floating point `3.0`, expected u64"},
        {R"({"id":"h1","storage":"daemon","revision":null})", "invalid type: null, expected u64"},
        {R"({})", "missing field `id`"},
        {R"({"id":"h1","revision":1})", "missing field `storage`"},
        {R"(["h1","daemon",3])", R"({"id":"h1","storage":"daemon","revision":3})"},
        {R"(["h1","daemon"])", "invalid length 2, expected struct HistoryDeleteRequest with 3 elements"},
        {R"(["h1","daemon",3,4])", "invalid length 4, expected fewer elements in array"},
        {R"("h1")", R"(invalid type: string "h1", expected struct HistoryDeleteRequest)"},
    });
    // The id sits at the top level instead of under request, so the lookup fails before any field
    // of the request is read.
    EXPECT_EQ(from_args<HistoryDeleteRequest>(R"({"id":"h1"})", "history_delete_orchestrated", "request"),
              "invalid args `request` for command `history_delete_orchestrated`: command history_delete_orchestrated "
              "missing required key request");
    // The key x sorts after id, revision and storage, so those values must be valid for the
    // unknown-key error to be the one reported. Revision 0 passes as an ordinary number.
    EXPECT_EQ(from_args<HistoryDeleteRequest>(R"({"request":{"id":"h","storage":"desktop","revision":0,"x":1}})",
                                              "history_delete_orchestrated", "request"),
              "invalid args `request` for command `history_delete_orchestrated`: " + unknown_field("x"));
}

}  // namespace
}  // namespace vestral::desktop
