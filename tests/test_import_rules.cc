// SPDX-License-Identifier: BSD-2-Clause
// What an import stores and what it says when it does not: the stored
// file's mode whatever the umask, one rule for the names that a listing
// shows with '?' and an import refuses, and -v's reason when the directory
// cannot be written to.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "certtool.h"
#include "support/certfactory.h"
#include "support/faults.h"
#include "support/process.h"
#include "support/toolrun.h"

namespace {

using toolrun::entries;
using Names = std::vector<std::string>;

class ImportRules : public toolrun::ToolTest {
protected:
    // cert_import in a child with -v, after prepare (a umask, a fault).
    template <class Prepare>
    testproc::Outcome import_in_child(const std::string &dir, Prepare prepare)
    {
        return testproc::run_child([&] {
            if (!trust.open_in_child())
                return 2;
            cert_verbose = 1;
            prepare();
            cert_import(leaf.c_str(), dir.c_str());
            return 0;
        });
    }

    // A line that the child writes on standard error, named as errx names it.
    static std::string child_line(const std::string &text)
    {
        return std::string(program_invocation_short_name) + ": " + text + "\n";
    }
};

// The stored file is mode 0600 whatever the umask, whether the chain went
// into an unnamed file or, where the filesystem has none, a named
// temporary.
TEST_F(ImportRules, StoredFileIsMode0600WhateverTheUmask)
{
    int n = 0;
    for (mode_t mask : {0000, 0022, 0277, 0777}) {
        for (bool named : {false, true}) {
            SCOPED_TRACE("umask " + std::to_string(mask) + (named ? ", named temporary" : ""));
            const std::string dir = work.subdir("store" + std::to_string(n++));
            testproc::Outcome o = import_in_child(dir, [&] {
                umask(mask);
                if (named)
                    faults::script(faults::Call::TmpFile, faults::any_fd, {faults::fail(EOPNOTSUPP)});
            });
            EXPECT_EQ(o.status, 0) << o.err;
            ASSERT_EQ(entries(dir), Names{"router1.pem"});
            struct stat st;
            ASSERT_EQ(lstat((dir + "/router1.pem").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
    }
}

// A name is stored only when a text listing shows it as it is: for each
// name, the listing has a '?' exactly when the import refuses it.
TEST_F(ImportRules, ImportRefusesWhatAListingShowsAsQuestionMarks)
{
    const struct {
        const char *label;
        certfactory::NameEntry cn;
        const char *shown;  // as a listing and -v show it
        bool stored;
    } cases[] = {
        {"plain", {"CN", "router9"}, "router9", true},
        {"UTF-8", {"CN", "Z\xc3\xbcrich"}, "Z\xc3\xbcrich", true},
        {"byte outside UTF-8, not C1", {"CN", "caf\xe9", V_ASN1_T61STRING}, "caf\xe9", true},
        {"escape", {"CN", "a\x1b[2Jb", V_ASN1_T61STRING}, "a?[2Jb", false},
        {"DEL", {"CN", "a\x7f", V_ASN1_T61STRING}, "a?", false},
        {"C1 control U+0085", {"CN", "a\xc2\x85z"}, "a?z", false},
        {"C1 byte 0x9B outside UTF-8", {"CN", "a\x9b" "2J", V_ASN1_T61STRING}, "a?2J", false},
        {"line separator U+2028", {"CN", "a\xe2\x80\xa8z"}, "a?z", false},
        {"paragraph separator U+2029", {"CN", "a\xe2\x80\xa9z"}, "a?z", false},
        {"right-to-left override U+202E", {"CN", "abc\xe2\x80\xaegpj.exe"}, "abc?gpj.exe", false},
        {"first isolate U+2068", {"CN", "a\xe2\x81\xa8z"}, "a?z", false},
    };
    const std::string odd = work.file("odd.pem");
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        trust.leaf_file(odd, {c.cn});
        EXPECT_EQ(tool({odd}).out, std::string(c.shown) + "\n");
        const std::string dir = work.subdir("store" + std::to_string(n++));
        testproc::Outcome o = tool({"-v", "-s", dir, odd});
        if (c.stored) {
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(entries(dir), Names{c.cn.value + ".pem"});
            continue;
        }
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "x509tool: " + odd + ": common name not usable as a file name: " +
                             c.shown + "\nx509tool: Certificate common name is not usable as a file name\n");
        EXPECT_EQ(entries(dir), Names{});
    }
}

// A common name that holds a NUL is no common name, to an import's -v as
// to a listing.
TEST_F(ImportRules, NulInTheNameIsNoName)
{
    const certfactory::NameEntry cases[] = {
        {"CN", std::string("router1\0evil", 12)},
        {"CN", certfactory::bmp(std::u16string(u"router1\0evil", 12)), V_ASN1_BMPSTRING},
    };
    const std::string odd = work.file("odd.pem");
    for (const certfactory::NameEntry &cn : cases) {
        SCOPED_TRACE(cn.type);
        trust.leaf_file(odd, {cn});
        EXPECT_EQ(tool({"-v", odd}).err, "x509tool: " + odd + ": no common name\n");
        testproc::Outcome o = tool({"-v", "-s", store, odd});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "x509tool: " + odd +
                             ": no common name\nx509tool: Certificate common name is not usable as a "
                             "file name\n");
        EXPECT_EQ(entries(store), Names{});
    }
}

// A directory that cannot be written to: -v says why, in the words of the
// other storing failures, before "Error writing to directory"; the
// message and the XML document are unchanged.
TEST_F(ImportRules, VerboseSaysWhyTheDirectoryCannotBeWritten)
{
    for (int error : {ENOSPC, EDQUOT, EROFS}) {
        SCOPED_TRACE(strerror(error));
        testproc::Outcome o = import_in_child(store, [&] {
            faults::script(faults::Call::TmpFile, faults::any_fd, {faults::fail(error)});
        });
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, child_line(leaf + ": storing failed: " + strerror(error)) +
                             child_line("Error writing to directory " + store + "\n"));
        EXPECT_EQ(entries(store), Names{});
    }

    REQUIRE_UNPRIVILEGED_RUN();
    chmod(work.path().c_str(), 0755);
    chmod(store.c_str(), 0555);
    const std::string why = "x509tool: " + leaf + ": storing failed: Permission denied\n";
    testproc::Outcome text = toolrun::run_unprivileged({"-v", "-s", store, leaf}, trust.env);
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.err, why + "x509tool: Error writing to directory " + store + "\n\n");
    testproc::Outcome xml = toolrun::run_unprivileged({"-X", "-v", "-s", store, leaf}, trust.env);
    EXPECT_EQ(xml.status, 255);
    EXPECT_EQ(xml.err, why);
    EXPECT_NE(xml.out.find("<message>Error writing to directory " + store + "\n</message>"),
              std::string::npos)
        << xml.out;
}

}  // namespace
