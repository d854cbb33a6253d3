// A controller's error output kept as its last line, read in pieces, in bounded memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend_plugin_host/error_output_tail.h"

namespace vestral::backend_plugin_host {
namespace {

std::string kept(const std::vector<std::string>& reads) {
    ErrorOutputTail tail;
    for (const std::string& r : reads) tail.append(r);
    return std::move(tail).finish();
}

TEST(ErrorOutputTail, KeepsTheLastLineOfWhatWasRead) {
    struct Case {
        std::vector<std::string> reads;
        std::string kept;
    };
    const Case cases[] = {
        {{}, ""},
        {{"one\ntwo\n"}, "two\n"},
        {{"one\ntwo"}, "two"},
        {{"one\n\n"}, "\n"},
        {{"on", "e\ntw", "o\n", "three"}, "three"},
        {{"one\n", "\n", "two"}, "two"},
        {{"one\ntwo", "\n"}, "two\n"},
        // A character split between two reads is whole; bytes that are not UTF-8 anywhere, or an
        // output ending inside a character, empty it.
        {{"\xE4\xBD", "\xA0\n"}, "\xE4\xBD\xA0\n"},
        {{"ok\n\xFF\n", "last"}, ""},
        {{"ok\n\xE4\xBD"}, ""},
        {{"\xE4\xBD", "x\n"}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(kept(c.reads), c.kept) << ::testing::PrintToString(c.reads);
}

TEST(ErrorOutputTail, ALongOutputKeepsABoundedLastLine) {
    ErrorOutputTail lines;
    const std::string line(1000, 'x');
    for (int i = 0; i < 20'000; ++i) lines.append(line + "\n");  // 20 MB of lines
    lines.append("the last one\n");
    EXPECT_EQ(std::move(lines).finish(), "the last one\n");

    // One endless line is cut at the bound, before a character that would not fit whole.
    ErrorOutputTail endless;
    endless.append(std::string(kMaxErrorLineBytes - 1, 'y'));
    for (int i = 0; i < 1000; ++i) endless.append("\xE4\xBD\xA0");
    const std::string cut = std::move(endless).finish();
    EXPECT_EQ(cut, std::string(kMaxErrorLineBytes - 1, 'y'));
}

}  // namespace
}  // namespace vestral::backend_plugin_host
