// A refusal is read from a remote server's reply, which may be tens of megabytes.
#include <gtest/gtest.h>

#include <string>

#include "heap_meter.h"
#include "remote_compute/refusal_text.h"

namespace vestral::remote_compute {
namespace {

// Its value tree would hold some thirty times the text; the message is found without one.
TEST(RefusalText, AStructuredBodyIsReadWithoutAValueTree) {
    std::string body = R"({"error":{"message":"Pairing is closed."},"padding":[)";
    while (body.size() < (std::size_t{16} << 20)) body += "[],";
    body += "[]]}";
    const std::size_t before = vestral::testing::live_heap_bytes;
    vestral::testing::peak_heap_bytes = before;
    EXPECT_EQ(refusal_text(body), "Pairing is closed.");
    EXPECT_LT(vestral::testing::peak_heap_bytes - before, body.size() / 4);
}

}  // namespace
}  // namespace vestral::remote_compute
