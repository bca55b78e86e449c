// SPDX-License-Identifier: BSD-2-Clause
// Certificate import: verify one certificate file, let the trust library
// write its chain into a file in the directory that nobody else can reach,
// and give that file the name <common name>.pem without ever replacing a
// file.
//
// The directory is opened once and every later step works on that
// descriptor, so renaming the directory or swapping a symlink in its place
// cannot redirect the import. The chain is written to an unnamed file
// (O_TMPFILE) and linked to its name from its descriptor, so nothing can
// replace the content between the writing and the naming. Where the
// filesystem has no unnamed files, a private temporary certchainXXXXXX is
// made in the directory instead and is likewise linked from its
// descriptor, never by its name.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "certtool.h"
#include "cleanup.h"
#include "machine_failures.h"
#include "ossl.h"
#include "platform/mgmtxml.h"
#include "regular_file.h"
#include "tags.h"

namespace {

using ossl::X509Ptr;

// "certchain", six characters and the NUL.
constexpr size_t kTemporaryNameSize = 16;
static_assert(kTemporaryNameSize <= CERT_CLEANUP_NAME_MAX, "every way out can remove it");

// The directory and the file that the import writes.
struct Store {
    const char *dir;                     // as given, for messages
    const char *certfile;                // the operand, for -v
    int dirfd = -1;                      // the directory, opened once
    int fd = -1;                         // the chain's file
    char tmp_name[kTemporaryNameSize] = "";  // its name in dirfd, "" when unnamed
};

// Closes the chain's file and removes its temporary name, if it has one.
// Before every fatal error after the file exists, so that the directory is
// left as it was; after the naming, the file stays under its own name. A
// run that ends where no caller can discard (a signal, memory that ran out
// in operator new) removes the name through the clean-ups of every way out.
void discard(Store &s)
{
    if (s.tmp_name[0] != '\0') {
        cert_signals_hold();
        (void)unlinkat(s.dirfd, s.tmp_name, 0);
        cert_cleanup_clear();
        cert_signals_release();
    }
    s.tmp_name[0] = '\0';
    if (s.fd >= 0)
        close(s.fd);
    s.fd = -1;
}

// With -v: why the chain could not be stored (a full disk or quota, a
// file too large, an I/O error reported by fsync).
void say_not_stored(const char *certfile, int err)
{
    cert_reason(certfile, "storing failed: ", strerror(err != 0 ? err : EIO), nullptr);
}

// Ends the run for a directory operation that failed: the system's words
// when memory or descriptors ran out, else what failed, and with -v why.
[[noreturn]] void directory_failed(const Store &s)
{
    int e = errno;
    if (cert_resource_errno(e))
        cert_fatal_errno(e);
    say_not_stored(s.certfile, e);
    cert_fatal("Error writing to directory %s\n", s.dir);
}

// Writes what the stream holds through to the disk; 0, or the errno of
// the first failure now (EIO when only an earlier write failed). The
// stream is closed in every case.
int close_synced(FILE *out)
{
    int err = 0;
    if (fflush(out) != 0)
        err = errno;
    else if (ferror(out))
        err = EIO;
    else if (fsync(fileno(out)) != 0)
        err = errno;
    if (fclose(out) != 0 && err == 0)
        err = errno;
    return err;
}

// Opens the directory that every later step works in. A directory that
// may be written and searched but not read still takes part.
void pin_directory(Store &s)
{
    s.dirfd = open(s.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s.dirfd < 0 && errno == EACCES)
        s.dirfd = open(s.dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (s.dirfd < 0)
        directory_failed(s);
}

// A new certchainXXXXXX in the directory, created exclusively with mode
// 0600 and never through a symlink, as mkstemp would make it; -1 with
// errno set when that is impossible.
int open_named_temporary(Store &s)
{
    static const char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; attempt++) {
        char *p = s.tmp_name + snprintf(s.tmp_name, sizeof s.tmp_name, "certchain");
        for (int i = 0; i < 6; i++)
            *p++ = letters[arc4random_uniform(sizeof letters - 1)];
        *p = '\0';
        // Created and made known to every way out in one step.
        cert_signals_hold();
        int fd = openat(s.dirfd, s.tmp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
        int err = errno;
        if (fd >= 0)
            cert_cleanup_set(s.dirfd, s.tmp_name);
        cert_signals_release();
        errno = err;
        if (fd >= 0 || errno != EEXIST) {
            if (fd < 0)
                s.tmp_name[0] = '\0';
            return fd;
        }
    }
    s.tmp_name[0] = '\0';
    errno = EEXIST;
    return -1;
}

// Opens the file that receives the chain: unnamed where the filesystem
// allows it (these errors say that it does not), else a named temporary.
// Either is made mode 0600 whatever the umask, before it has its name.
void open_temporary(Store &s)
{
    s.fd = openat(s.dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (s.fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
        s.fd = open_named_temporary(s);
    if (s.fd < 0 || fchmod(s.fd, 0600) != 0)
        directory_failed(s);
}

// The trust library's stream, on a descriptor of its own, so that closing
// it leaves the file open for the naming.
FILE *open_stream(Store &s)
{
    int fd = fcntl(s.fd, F_DUPFD_CLOEXEC, 0);
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!out) {
        int e = errno;
        if (fd >= 0)
            close(fd);
        discard(s);
        errno = e;
        directory_failed(s);
    }
    return out;
}

// OpenSSL configured for the verification to come: its failure is the
// setting's or the machine's, and ends the run.
void prepare_verification()
{
    struct verify_result why;
    if (!verify_configure_why(trust_store, &why))
        cert_fatal_verify(&why);
}

// Verifies certfile, writing its chain into the file; every failure
// removes what was written and ends the run.
X509Ptr verify_into(const char *certfile, Store &s, FILE *out)
{
    struct verify_result why;
    X509Ptr cert(verify_signer_why(trust_store, certfile, out, &why));
    // The chain is written only once the certificate verified, so a stream
    // error means a failed write, not an invalid certificate.
    bool write_failed = ferror(out) != 0;
    int err = close_synced(out);
    if (!cert && verify_failed_for_machine(&why)) {
        discard(s);
        cert_fatal_verify(&why);
    }
    if (!cert && !write_failed) {
        discard(s);
        cert_reason_verify(certfile, &why);
        cert_fatal("Invalid certificate");
    }
    if (!cert || err != 0) {
        discard(s);
        int cause = why.kind == VERIFY_WRITE_FAILED && why.error_number != 0 ? why.error_number
                                                                              : err;
        if (cert_resource_errno(cause))
            cert_fatal_errno(cause);
        say_not_stored(certfile, cause);
        cert_fatal("Could not store certificate in directory %s", s.dir);
    }
    return cert;
}

// Gives the open file the name in the directory unless something of that
// name exists, symlinks included: linkat never replaces. The link is made
// from the descriptor, through its /proc entry (open to any user) or, where
// /proc is missing, through the descriptor itself (privileged processes
// only). Returns 0, or the errno of the failure (EEXIST when the name is
// taken).
int link_descriptor(const Store &s, const char *name)
{
    char self[REGULAR_PROC_PATH_MAX];
    if (linkat(AT_FDCWD, regular_proc_path(s.fd, self), s.dirfd, name, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno != ENOENT)
        return errno;
    if (linkat(s.fd, "", s.dirfd, name, AT_EMPTY_PATH) == 0)
        return 0;
    return errno;
}

// With -v: which name cannot be a file name. A name that holds a NUL or
// is no valid text is none, as in a listing.
void say_unusable_name(const char *certfile, X509 *cert)
{
    char name[CERT_PATH_MAX];
    if (!cert_verbose)
        return;
    enum cert_cn_status status = cert_common_name(cert, name).status;
    if (status == CERT_CN_NO_MEMORY)
        cert_fatal_errno(ENOMEM);
    if (status != CERT_CN_OK)
        cert_reason(certfile, "no common name", nullptr, nullptr);
    else
        cert_reason(certfile, "common name not usable as a file name: ", name, nullptr);
}

// A call of the look at a taken name that failed: the machine's failure
// when memory or descriptors ran out, else the file's.
verify_result failed_look(int e)
{
    return verify_outcome(cert_resource_errno(e) ? VERIFY_RESOURCE : VERIFY_SYSTEM, e);
}

// Verifies the file under entry that the look by name (no link followed)
// showed, from a descriptor of that very file: nothing but that regular
// file is opened for reading.
X509Ptr verify_stored(const Store &s, const char *entry, const struct stat &named,
                      verify_result &why)
{
    struct regular_file file;
    switch (regular_open(s.dirfd, entry, REGULAR_NOFOLLOW, &named, &file)) {
    case REGULAR_OPENED:
        break;
    case REGULAR_SPECIAL:
        why = verify_outcome(VERIFY_NOT_REGULAR, 0);
        return nullptr;
    case REGULAR_CHANGED:
        why = verify_outcome(VERIFY_CHANGED, 0);
        return nullptr;
    case REGULAR_FAILED:
        why = failed_look(errno);
        return nullptr;
    case REGULAR_NO_REOPEN:
        why = verify_outcome(VERIFY_BAD_REOPEN, errno);
        return nullptr;
    }
    X509Ptr stored(verify_fd_why(trust_store, file.fd, nullptr, &why));
    close(file.fd);
    return stored;
}

// With -v: the name is taken. It is looked at in the directory and never
// through a symbolic link: a link is said to be one, whatever it points
// at, which is never opened. When the stored file no longer verifies (it
// expired, say), that is what blocks a renewal, so that is said too; when
// memory or descriptors ran out on the way, nothing is said of the file.
void say_already_stored(const char *certfile, const Store &s, const char *entry,
                        const char *final)
{
    if (!cert_verbose)
        return;
    struct stat named;
    struct verify_result why = {};
    X509Ptr stored;
    if (regular_stat(s.dirfd, entry, REGULAR_NOFOLLOW, &named) != 0)
        why = failed_look(errno);
    else if (S_ISLNK(named.st_mode))
        return cert_reason(certfile, "already stored as ", final, ", a symbolic link");
    else
        stored = verify_stored(s, entry, named, why);
    if (stored || verify_failed_for_machine(&why))
        return cert_reason(certfile, "already stored as ", final, nullptr);
    char buf[CERT_REASON_MAX];
    std::string after = ", which no longer verifies: ";
    after += why.kind == VERIFY_REJECTED ? X509_verify_cert_error_string(why.x509_error)
                                         : cert_reason_text(&why, buf, sizeof buf);
    cert_reason(certfile, "already stored as ", final, after.c_str());
}

// Names the file <common name>.pem in the directory, or ends the run.
void store_as_common_name(X509 *cert, const char *certfile, Store &s)
{
    char name[CERT_PATH_MAX];
    char final[CERT_PATH_MAX];
    bool usable = cert_usable_common_name(cert, name);
    bool fits = usable && cert_join_path(final, "%s/%s.pem", s.dir, name);
    // Memory that ran out, reading the name (which then looked unusable)
    // or before, is the machine's: nothing is judged or named after it,
    // so that the chain is stored whole or not at all.
    if (cert_failed_allocations() != 0) {
        discard(s);
        cert_fatal_errno(ENOMEM);
    }
    if (!usable) {
        discard(s);
        say_unusable_name(certfile, cert);
        cert_fatal("Certificate common name is not usable as a file name");
    }
    if (!fits) {
        discard(s);
        cert_fatal("Path too long for directory %s", s.dir);
    }
    // The name within the directory: what follows "<dir>/".
    const char *entry = final + strlen(s.dir) + 1;
    int err = link_descriptor(s, entry);
    if (err != 0) {
        discard(s);
        if (cert_resource_errno(err))
            cert_fatal_errno(err);
        if (err == EEXIST) {
            say_already_stored(certfile, s, entry, final);
            cert_fatal("Certificate already exists");
        }
        say_not_stored(certfile, err);
        cert_fatal("Could not store certificate in directory %s", s.dir);
    }
    discard(s);
    // Best effort: makes the new entry durable. Some filesystems refuse
    // fsync on a directory; the certificate is stored whole either way.
    (void)fsync(s.dirfd);
    close(s.dirfd);
}

// In XML mode the stored certificate's tree in the result element. Memory
// that ran out before it ends the run with an error document of its own;
// memory that ran out while it was written may have left out a part, and
// the report is then output that could not be written. The stored file
// stays either way.
void report_added(X509 *cert)
{
    if (!xml_on_board)
        return;
    const char *attrs = xml_attr_xmlns(x509_namespace);
    cert_check_resources();
    cert_render_within(cert, X509_TAG_X509_CERTIFICATE_ADD_RESULTS, attrs);
    if (cert_failed_allocations() != 0)
        cert_fatal_out_of_memory();
}

}  // namespace

extern "C" void cert_import(const char *certfile, const char *dir)
{
    if (!certfile || !dir)
        return;
    Store s{dir, certfile};
    // A directory whose path leaves no room for a temporary's name is
    // refused before anything is written, whichever kind of file is used.
    char tmp_path[CERT_PATH_MAX];
    if (!cert_join_path(tmp_path, "%s/certchainXXXXXX", dir))
        cert_fatal("Path too long for directory %s", dir);
    pin_directory(s);
    // OpenSSL's own start-up (its configuration) runs before anything is
    // written, so that a fault of its own leaves nothing behind.
    prepare_verification();
    open_temporary(s);
    FILE *out = open_stream(s);
    X509Ptr cert = verify_into(certfile, s, out);
    store_as_common_name(cert.get(), certfile, s);
    report_added(cert.get());
}

// The subject's first commonName (as UTF-8, whatever string type carries
// it), only when it can be one file name in the directory: present, valid
// text, not cut by the buffer or by a NUL byte inside the value, not
// empty, ".", "..", without "/", short enough that <name>.pem is one path
// component, and shown by a text listing as it is: what the tool will not
// show, it does not store either.
extern "C" int cert_usable_common_name(X509 *cert, char name[CERT_PATH_MAX])
{
    struct cert_cn cn = cert_common_name(cert, name);
    if (cn.status != CERT_CN_OK || cn.cut || cn.length == 0 || cn.length + 4 > NAME_MAX)
        return 0;
    return cert_name_shown_as_is(name) && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           !strchr(name, '/');
}
