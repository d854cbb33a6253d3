/*
 * Checks the JSON of the microphone and accessibility permission results, first written from
 * values and then read back.
 */
#include "records/permission_records.h"

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

using namespace testing;

TEST(PermissionResults, WriteEveryKeyInOrder) {
    // The fields are filled by position, with three booleans in a row: granted, canRequest and
    // promptDispatched. Reordering the members would still compile, so the text is what pins the
    // order.
    EXPECT_EQ(json::to_text(MicrophonePermissionView{true, "linux", true, false, false,
                                                     "Microphone permission is managed by the operating system."}),
              R"({"supported":true,"platform":"linux","granted":true,"canRequest":false,"promptDispatched":false,)"
              R"("message":"Microphone permission is managed by the operating system."})");
    EXPECT_EQ(json::to_text(AccessibilityPermissionView{false, "linux", false, true, true, "m"}),
              R"({"supported":false,"platform":"linux","trusted":false,"canRequest":true,"promptDispatched":true,"message":"m"})");
    // canRequest and promptDispatched differ in both round trips, so mixing them up on one side
    // alone would change the outcome.
    check_round_trip<MicrophonePermissionView>(
        R"({"supported":true,"platform":"p","granted":false,"canRequest":true,"promptDispatched":false,"message":""})");
    check_round_trip<AccessibilityPermissionView>(
        R"({"supported":true,"platform":"p","trusted":true,"canRequest":false,"promptDispatched":true,"message":"x"})");
}

}  // namespace
}  // namespace vestral::desktop
