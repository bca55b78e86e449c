// SPDX-License-Identifier: BSD-2-Clause
// Text-mode fatal messages show their operands as -v lines show names: a
// directory named with ESC, BEL or a line end cannot drive the terminal or
// split the line. XML mode writes the operand through the XML escaper.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "certtool.h"
#include "support/faults.h"
#include "support/process.h"
#include "support/toolrun.h"

namespace {

// Every kind of byte that a terminal acts on, then bytes shown as they
// are: valid UTF-8 and conversions that must not be taken as a format.
const std::string kRaw = "dir\x1b[31m\a\t\r\n\x7f\xc2\x9b\x9b \xc3\xa9%s%n%";
const std::string kShown = "dir?[31m??????" "? \xc3\xa9%s%n%";

class FatalText : public toolrun::ToolTest {};

TEST_F(FatalText, OperandsShowControlBytesVisibly)
{
    const std::string missing = work.file(kRaw);
    testproc::Outcome o = tool({"-s", missing, leaf});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "x509tool: Could not open directory " + work.file(kShown) + "\n");

    // A message whose format ends in a newline keeps its empty line.
    const std::string dir = work.subdir(kRaw);
    o = testproc::run_child([&] {
        if (!trust.open_in_child())
            return 2;
        faults::script(faults::Call::TmpFile, faults::any_fd, {faults::fail(EACCES)});
        cert_import(leaf.c_str(), dir.c_str());
        return 0;
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, std::string(program_invocation_short_name) + ": Error writing to directory " +
                         work.file(kShown) + "\n\n");
}

// XML mode keeps the XML escaper's own forms (private-use references for
// ESC and BEL), not the question marks of text mode.
TEST_F(FatalText, XmlMessageKeepsTheEscapersForms)
{
    testproc::Outcome o = tool({"-X", "-s", work.file(kRaw), leaf});
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.err, "");
    EXPECT_NE(o.out.find("<message>Could not open directory " + work.file("dir&#xe01b;[31m&#xe007;")),
              std::string::npos)
        << o.out;
}

}  // namespace
