// SPDX-License-Identifier: BSD-2-Clause
// A certificate file swapped by another user between its look by name and
// its opening, for a FIFO, a device or a symbolic link to either: the
// listing and the import pass it over as changed, and nothing but a
// regular file is ever opened for reading, whatever the moment of the swap.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "certtool.h"
#include "platform/regular_file.h"
#include "support/certfactory.h"
#include "support/faults.h"
#include "support/process.h"
#include "support/toolrun.h"

namespace {

using toolrun::entries;
using Names = std::vector<std::string>;

// What stands in the file's place after the swap.
enum class Swap { Fifo, LinkToFifo, LinkToDevice, DeviceNode };

// Puts a special file of the kind at path in one rename, as another user
// would; false when this process may not make it (a device node needs
// privilege).
bool swap_in(Swap kind, const std::string &path)
{
    const std::string made = path + ".new";
    const std::string fifo = path + ".fifo";
    int r = 0;
    switch (kind) {
    case Swap::Fifo:
        r = mkfifo(made.c_str(), 0666);
        break;
    case Swap::LinkToFifo:
        r = mkfifo(fifo.c_str(), 0666) == 0 ? symlink(fifo.c_str(), made.c_str()) : -1;
        break;
    case Swap::LinkToDevice:
        r = symlink("/dev/null", made.c_str());
        break;
    case Swap::DeviceNode:
        r = mknod(made.c_str(), S_IFCHR | 0666, makedev(1, 3));
        break;
    }
    return r == 0 && rename(made.c_str(), path.c_str()) == 0;
}

const char *label(Swap kind)
{
    switch (kind) {
    case Swap::Fifo:
        return "a FIFO";
    case Swap::LinkToFifo:
        return "a symbolic link to a FIFO";
    case Swap::LinkToDevice:
        return "a symbolic link to a device";
    case Swap::DeviceNode:
        return "a device";
    }
    return "?";
}

mode_t type_of(Swap kind)
{
    return kind == Swap::Fifo || kind == Swap::LinkToFifo ? S_IFIFO : S_IFCHR;
}

// The type of file that the swap put in place, for the exit handler.
mode_t swapped_type;

// Writes, in the child, a line for every open that returned a descriptor
// for anything but a regular file (or a directory opened as one), and one when no O_PATH look met the
// swapped file (the swap came too late to test anything). Runs at exit,
// since an import ends the process on a refusal.
void report_opens()
{
    bool met = false;
    for (const faults::Opened &o : faults::opens()) {
        if ((o.flags & O_PATH) != 0)
            met = met || (o.mode & S_IFMT) == swapped_type;
        else if (!S_ISREG(o.mode) && !(S_ISDIR(o.mode) && (o.flags & O_DIRECTORY) != 0))
            fprintf(stderr, "opened a special file (mode %o, flags %#x)\n",
                    static_cast<unsigned>(o.mode), static_cast<unsigned>(o.flags));
    }
    if (!met)
        fprintf(stderr, "the swap came too late\n");
}

class OpenRace : public toolrun::ToolTest {
protected:
    // The leaf at a path of its own, never used before.
    std::string victim(const std::string &name)
    {
        const std::string path = work.file(std::to_string(++victims_) + name);
        certfactory::write_file(path, certfactory::read_file(leaf));
        return path;
    }

    // Lists path (or imports it into dir, when one is given) with -v in a
    // child, after prepare has armed the seam there.
    testproc::Outcome run(const std::string &path, const std::string &dir,
                          const std::function<void()> &prepare, bool check_opens = true)
    {
        return testproc::run_child([&] {
            if (!trust.open_in_child())
                return 2;
            cert_verbose = 1;
            faults::record_opens();
            prepare();
            if (check_opens)
                atexit(report_opens);
            char *const paths[] = {const_cast<char *>(path.c_str())};
            if (!dir.empty())
                cert_import(path.c_str(), dir.c_str());
            else
                cert_list(1, paths);
            fflush(stdout);
            exit(0);
        });
    }

    // What errx writes in the child, which names the test binary.
    static std::string message(const std::string &text)
    {
        return std::string(program_invocation_short_name) + ": " + text + "\n";
    }

    static std::string reason(const std::string &path, const std::string &text)
    {
        return "x509tool: " + path + ": " + text + "\n";
    }

    int victims_ = 0;

    // The swap of path for kind between the look and the opening, for a
    // listing and an import: passed over as changed, nothing stored, no
    // special file opened.
    void expect_passed_over(Swap kind)
    {
        swapped_type = type_of(kind);
        for (bool import : {false, true}) {
            SCOPED_TRACE(std::string(label(kind)) + (import ? ", import" : ", listing"));
            const std::string path = victim(import ? "imported.pem" : "listed.pem");
            const std::string dir = import ? work.subdir("store" + std::to_string(victims_)) : "";
            testproc::Outcome o = run(path, dir, [&] {
                faults::before_opening(path, [&] { swap_in(kind, path); });
            });
            const std::string why = reason(path, "changed while it was read");
            if (import) {
                EXPECT_EQ(o.status, 1);
                EXPECT_EQ(o.err, why + message("Invalid certificate"));
                EXPECT_EQ(entries(dir), Names{});
            } else {
                EXPECT_EQ(o.status, 0);
                EXPECT_EQ(o.err, why);
            }
            EXPECT_EQ(o.out, "");
        }
    }
};

// A FIFO, or a symbolic link to a FIFO or to a device, swapped in after
// the look by name.
TEST_F(OpenRace, SpecialFileSwappedInIsNeverOpened)
{
    for (Swap kind : {Swap::Fifo, Swap::LinkToFifo, Swap::LinkToDevice})
        expect_passed_over(kind);
}

// A device node itself, which only a privileged process can make.
TEST_F(OpenRace, DeviceSwappedInIsNeverOpened)
{
    const std::string probe = work.file("probe");
    if (mknod(probe.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node: " << strerror(errno);
    expect_passed_over(Swap::DeviceNode);
}

// Whether the swap of a test took place, for the exit handler.
bool swap_done;

// A swap after the O_PATH look, just before the opening for reading,
// changes nothing: the file read is the one looked at, not what the name
// now holds.
TEST_F(OpenRace, SwapAfterTheLookReadsTheFileLookedAt)
{
    swapped_type = S_IFREG;  // the O_PATH look meets the regular file
    for (bool import : {false, true}) {
        SCOPED_TRACE(import ? "import" : "listing");
        const std::string path = victim(import ? "imported.pem" : "listed.pem");
        testproc::Outcome o = run(path, import ? store : "", [&] {
            swap_done = false;
            auto swap = [&] { swap_done = swap_done || swap_in(Swap::Fifo, path); };
            // Armed by the look: the next opening, by name or through
            // the descriptor, meets the FIFO at the name.
            faults::before_opening(path, [&, swap] {
                faults::before_opening(path, swap);
                faults::before(faults::Call::Reopen, swap);
            });
            atexit([] {
                if (!swap_done)
                    fprintf(stderr, "no swap\n");
            });
        });
        if (import) {
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(o.out + o.err, "");
            expect_stored(store);
        } else {
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.out, "router1\n");
            EXPECT_EQ(o.err, "");
        }
    }
}

// Without /proc the file is opened by its name, without blocking and
// never as a terminal, and compared: a regular file is read as usual, and
// a FIFO swapped in just before that opening is passed over as changed.
TEST_F(OpenRace, WithoutProcTheOpeningByNameIsCompared)
{
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "FIFO swapped in" : "undisturbed");
        swapped_type = S_IFREG;
        const std::string path = victim(swapped ? "swapped.pem" : "kept.pem");
        testproc::Outcome o = run(path, "", [&] {
            faults::script(faults::Call::Reopen, faults::any_fd, {faults::fail(ENOENT)});
            // The second opening of the path is the one by name.
            faults::before_opening(path, [&] {
                faults::before_opening(path, [&] {
                    if (swapped)
                        swap_in(Swap::Fifo, path);
                });
            });
            atexit([] {
                for (const faults::Opened &op : faults::opens()) {
                    if (op.call == faults::Call::Open && (op.flags & O_PATH) == 0 &&
                        (op.flags & (O_NONBLOCK | O_NOCTTY)) != (O_NONBLOCK | O_NOCTTY))
                        fprintf(stderr, "opened by name with flags %#x\n",
                                static_cast<unsigned>(op.flags));
                }
            });
        }, false);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, swapped ? "" : "router1\n");
        EXPECT_EQ(o.err, swapped ? reason(path, "changed while it was read") : "");
    }
}

}  // namespace
