#include "catalog/version_triple.h"

#include <gtest/gtest.h>

#include <optional>

namespace vestral::catalog {
namespace {

TEST(VersionTriple, Forms) {
    struct Row {
        const char* text;
        std::optional<VersionTriple> expected;
    } rows[] = {
        {"0.1.27", VersionTriple{0, 1, 27}},
        {"  1.2.3\t", VersionTriple{1, 2, 3}},
        {"1.2.3-rc.1", VersionTriple{1, 2, 3}},
        {"1.2.3-", VersionTriple{1, 2, 3}},
        {"+1.+2.3", VersionTriple{1, 2, 3}},
        {"18446744073709551615.0.0", VersionTriple{UINT64_MAX, 0, 0}},
        {"18446744073709551616.0.0", std::nullopt},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"v1.2.3", std::nullopt},
        {"1.2.3+build", std::nullopt},
        {"1..3", std::nullopt},
        {"1.2.+", std::nullopt},
        {"1.2.-3", std::nullopt},
        {"1.2. 3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(parse_version_triple(row.text), row.expected) << row.text;
    EXPECT_LT(*parse_version_triple("0.9.10"), *parse_version_triple("0.10.0"));
}

}  // namespace
}  // namespace vestral::catalog
