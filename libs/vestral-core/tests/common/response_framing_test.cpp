#include "common/response_framing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vestral {
namespace {

TEST(ParseContentLength, PlainDecimalOnly) {
    EXPECT_EQ(parse_content_length("1048576"), 1048576u);
    EXPECT_EQ(parse_content_length("0"), 0u);
    EXPECT_EQ(parse_content_length("05"), 5u);
    EXPECT_EQ(parse_content_length("+42"), 42u);
    EXPECT_EQ(parse_content_length("9223372036854775808"), 9223372036854775808u);
    EXPECT_EQ(parse_content_length("18446744073709551615"), 18446744073709551615u);
    // A minus, a space or a list is no length: another reader could end the body elsewhere.
    for (const char* bad : {"", "+", "++1", "+-1", "-0", "-1", "5,5", "5, 5", "1e3", " 1", "1 ", "0x10",
                            "18446744073709551616", "99999999999999999999999", "12a"}) {
        EXPECT_EQ(parse_content_length(bad), std::nullopt) << bad;
    }
}

// The field lines of one answer, as a client library hands them over: one reading of the body's
// length, or none.
TEST(ResponseFraming, OneReadingOfTheLengthOrNone) {
    const struct {
        std::vector<std::string> lines;
        bool unambiguous;
        std::optional<std::uint64_t> length;
    } rows[] = {
        {{"Content-Length: 5\r\n"}, true, 5},
        {{"Content-Length: \t05 \r\n"}, true, 5},
        {{"Content-Length: 5\r\n", "content-length: 5\r\n"}, true, 5},
        {{"Content-Length: 5\r\n", "Content-Length: 6\r\n"}, false, {}},
        {{"Content-Length: +5\r\n"}, true, 5},
        {{"Content-Length: 5\r\n", "Content-Length: +5\r\n"}, true, 5},
        {{"Content-Length: 5,5\r\n"}, false, {}},
        {{"Content-Length: -0\r\n"}, false, {}},
        {{"Content-Length: \r\n"}, false, {}},
        {{"Content-Length: 18446744073709551616\r\n"}, false, {}},
        {{"Transfer-Encoding: chunked\r\n"}, true, std::nullopt},
        {{"Transfer-Encoding: chunked\r\n", "Content-Length: 5\r\n"}, false, {}},
        // Each answer of an exchange is read afresh.
        {{"Content-Length: -5\r\n", "HTTP/1.1 200 OK\r\n", "Content-Length: 6\r\n"}, true, 6},
    };
    for (const auto& row : rows) {
        ResponseFraming framing;
        std::string head;
        for (const std::string& line : row.lines) {
            framing.header_line(line);
            head += line;
        }
        EXPECT_EQ(framing.unambiguous(), row.unambiguous) << head;
        if (row.unambiguous) {
            EXPECT_EQ(framing.length(), row.length) << head;
        }
    }
}

}  // namespace
}  // namespace vestral
