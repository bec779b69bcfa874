// The Windows command line, as text: what CreateProcessW is given for the
// arguments whose quoting is easy to get wrong. That the child gets them
// back is tested with real children (os_test) and by the command_line fuzz
// target.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/command_line.h"

namespace {

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsItAndDoublesBackslashesBeforeQuotes) {
    struct Case {
        std::wstring arg;
        std::wstring written;
    };
    const Case cases[] = {
        {L"plain", L"plain"},
        {L"", LR"("")"},
        {L"two words", LR"("two words")"},
        {L"tab\there", L"\"tab\there\""},
        {LR"(say "hi")", LR"("say \"hi\"")"},
        {LR"(a\b\)", LR"(a\b\)"},
        {LR"(with space\)", LR"("with space\\")"},
        {LR"(back\\"quote)", LR"("back\\\\\"quote")"},
        {LR"(\\server\share dir\)", LR"("\\server\share dir\\")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quillon::os::windows_command_line(L"C:\\node dir\\node.exe", {c.arg}),
                  L"\"C:\\node dir\\node.exe\" " + c.written);
    }
    EXPECT_EQ(quillon::os::windows_command_line(L"p", {L"a", L"", L"b c"}), LR"("p" a "" "b c")");
}

}  // namespace
