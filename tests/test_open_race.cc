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
#include "regular_file.h"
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

    // What the child writes on standard error: the test binary's name, as
    // errx writes it.
    static std::string message(const std::string &text)
    {
        return std::string(program_invocation_short_name) + ": " + text + "\n";
    }

    static std::string reason(const std::string &path, const std::string &text)
    {
        return message(path + ": " + text);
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

namespace {

// With -v, a name taken in the store is looked at in the directory opened
// for the import and never through a symbolic link.
class TakenName : public OpenRace {
protected:
    const std::string stored = store + "/router1.pem";

    // Imports the leaf with -v into store, recording every open; prepare
    // runs first in the child.
    testproc::Outcome import(const std::function<void()> &prepare = [] {})
    {
        return run(leaf, store, prepare, false);
    }

    // Whether the run opened the file at path (by its device and inode),
    // even only O_PATH: the child prints "opened" lines for it at exit.
    static void watch_target(const std::string &path)
    {
        static struct stat target;
        if (stat(path.c_str(), &target) != 0)
            return;
        atexit([] {
            for (const faults::Opened &o : faults::opens()) {
                if (o.dev == target.st_dev && o.ino == target.st_ino)
                    fprintf(stderr, "opened the target (flags %#x)\n",
                            static_cast<unsigned>(o.flags));
            }
        });
    }
};

// A symbolic link at the name is reported as one, in the same words
// whatever it points at, and its target is never opened, read or
// reported.
TEST_F(TakenName, SymbolicLinkIsReportedAsOne)
{
    const std::string valid = work.file("valid.pem");
    const std::string large = work.file("large.pem");
    const std::string fifo = work.file("fifo.pem");
    trust.leaf_file(valid, "router1");
    certfactory::write_file(large, std::string((1 << 20) + 1, 'x'));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string exists = message("Certificate already exists");
    const std::string why = reason(leaf, "already stored as " + stored + ", a symbolic link");
    for (const std::string &target : {valid, work.file("missing.pem"), large, fifo,
                                      std::string("/dev/null")}) {
        SCOPED_TRACE(target);
        unlink(stored.c_str());
        ASSERT_EQ(symlink(target.c_str(), stored.c_str()), 0);
        testproc::Outcome o = import([&] { watch_target(target); });
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, why + exists);
        EXPECT_EQ(entries(store), Names{"router1.pem"});
        char held[256] = {};
        EXPECT_EQ(readlink(stored.c_str(), held, sizeof held - 1),
                  static_cast<ssize_t>(target.size()));
    }
}

// A FIFO at the name is not a regular file, and is never opened for
// reading; a regular file there is judged by its content.
TEST_F(TakenName, SpecialFileIsNeverOpened)
{
    ASSERT_EQ(mkfifo(stored.c_str(), 0600), 0);
    testproc::Outcome o = import([&] { watch_target(stored); });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, reason(leaf, "already stored as " + stored +
                                      ", which no longer verifies: not a regular file") +
                         message("Certificate already exists"));
}

// A taken name is judged from the descriptor that the look opened, so
// that without /proc (the reopening fails with ENOENT, and the file is
// opened by its name) -v says the same of it.
TEST_F(TakenName, JudgedAlikeWithoutProc)
{
    const std::string exists = message("Certificate already exists");
    const struct {
        const char *content;
        std::string said;
    } cases[] = {
        {"not a certificate\n", ", which no longer verifies: no certificate found"},
        {nullptr, ""},  // the leaf itself: it verifies
    };
    for (const auto &c : cases) {
        for (bool proc : {true, false}) {
            SCOPED_TRACE(std::string(c.content ? c.content : "the leaf") +
                         (proc ? "" : ", without /proc"));
            if (c.content)
                certfactory::write_file(stored, c.content);
            else
                trust.leaf_file(stored, "router1");
            testproc::Outcome o = import([&] {
                if (!proc)
                    faults::before(faults::Call::Link, [] {
                        faults::script(faults::Call::Reopen, faults::any_fd,
                                       {faults::fail(ENOENT)});
                    });
            });
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.err, reason(leaf, "already stored as " + stored + c.said) + exists);
        }
    }
}

// The look is made in the directory that the import opened: a directory
// swapped in under the same path, whose file of that name no longer
// verifies, is not what -v describes.
TEST_F(TakenName, LookIsInTheDirectoryOpened)
{
    trust.leaf_file(stored, "router1");
    const std::string moved = work.file("moved"), other = work.subdir("other");
    certfactory::write_file(other + "/router1.pem", "not a certificate\n");
    testproc::Outcome o = import([&] {
        faults::before(faults::Call::Link, [&] {
            rename(store.c_str(), moved.c_str());
            rename(other.c_str(), store.c_str());
        });
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, reason(leaf, "already stored as " + stored) +
                         message("Certificate already exists"));
    EXPECT_EQ(entries(moved), Names{"router1.pem"});
}

// Descriptors that run out while the taken name is looked at, in its
// opening by name or its reopening, say nothing of the stored file: it is
// not the file's failure.
TEST_F(TakenName, DescriptorsRunningOutSayNothingOfTheStoredFile)
{
    certfactory::write_file(stored, "not a certificate\n");
    const std::string exists = message("Certificate already exists");
    ASSERT_EQ(import().err, reason(leaf, "already stored as " + stored +
                                             ", which no longer verifies: no certificate found") +
                                exists);
    struct Case {
        const char *where;
        faults::Call call;
        std::vector<faults::Action> actions;
    };
    for (const Case &c : {Case{"opening by name", faults::Call::OpenAt, {faults::fail(EMFILE)}},
                          Case{"reopening", faults::Call::Reopen, {faults::fail(ENFILE)}}}) {
        SCOPED_TRACE(c.where);
        testproc::Outcome o = import([&] {
            faults::before(faults::Call::Link,
                           [&] { faults::script(c.call, faults::any_fd, c.actions); });
        });
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, reason(leaf, "already stored as " + stored) + exists);
    }
}

}  // namespace

namespace {

// The module by itself, on names in a directory's descriptor: a readable
// descriptor for a regular file only, every other kind told apart, and
// errno set.
TEST(RegularOpen, OnlyARegularFileIsOpenedForReading)
{
    certfactory::TempDir tmp;
    certfactory::write_file(tmp.file("plain"), "text\n");
    ASSERT_EQ(mkfifo(tmp.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("plain", tmp.file("link").c_str()), 0);
    ASSERT_EQ(symlink("fifo", tmp.file("fifo-link").c_str()), 0);
    int dirfd = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    const struct {
        const char *name;
        int flags;
        regular_status status;
        int error;  // errno unless opened
    } cases[] = {
        {"plain", 0, REGULAR_OPENED, 0},
        {"link", 0, REGULAR_OPENED, 0},
        {"link", REGULAR_NOFOLLOW, REGULAR_SPECIAL, EINVAL},
        {"fifo", 0, REGULAR_SPECIAL, EINVAL},
        {"fifo-link", 0, REGULAR_SPECIAL, EINVAL},
        {".", 0, REGULAR_SPECIAL, EINVAL},
        {"missing", 0, REGULAR_FAILED, ENOENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.flags ? ", not followed" : ""));
        faults::record_opens();
        regular_file file;
        errno = 0;
        struct stat named;
        regular_status status = REGULAR_FAILED;
        file.fd = -1;
        if (regular_stat(dirfd, c.name, c.flags, &named) == 0)
            status = regular_open(dirfd, c.name, c.flags, &named, &file);
        int error = errno;
        EXPECT_EQ(status, c.status);
        if (status == REGULAR_OPENED) {
            char buf[16] = {};
            EXPECT_EQ(read(file.fd, buf, sizeof buf), 5);
            EXPECT_STREQ(buf, "text\n");
            EXPECT_TRUE(S_ISREG(file.st.st_mode));
            EXPECT_EQ(fcntl(file.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            close(file.fd);
        } else {
            EXPECT_EQ(file.fd, -1);
            EXPECT_EQ(error, c.error);
        }
        // Nothing but the regular file is ever opened, even O_PATH.
        for (const faults::Opened &o : faults::opens())
            EXPECT_TRUE(S_ISREG(o.mode)) << std::oct << o.mode;
        faults::reset();
    }
    close(dirfd);
}

}  // namespace
