// Certificate import: verify one certificate file, let the trust library
// write its chain into a private temporary file in the directory, and give
// that file the name <common name>.pem without ever replacing a file.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "certtool.h"
#include "ossl.h"
#include "platform/mgmtxml.h"
#include "tags.h"

namespace {

using ossl::X509Ptr;

// The subject's first commonName (as UTF-8, whatever string type carries
// it), only when it can be one file name in the directory: present, valid
// text, not cut by the buffer or by a NUL byte inside the value, not
// empty, ".", "..", without "/" or control bytes, and short enough that
// <name>.pem is one path component.
bool usable_common_name(X509 *cert, char name[CERT_PATH_MAX])
{
    struct cert_cn cn = cert_common_name(cert, name);
    if (cn.status != CERT_CN_OK || cn.cut || cn.length == 0 || cn.length + 4 > NAME_MAX)
        return false;
    for (size_t i = 0; i < cn.length; i++) {
        if (cert_is_control(static_cast<unsigned char>(name[i])))
            return false;
    }
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '/');
}

// Writes what the stream holds through to the disk; false when any write
// failed, now or earlier. The stream is closed in every case.
bool close_synced(FILE *out)
{
    bool ok = fflush(out) == 0 && !ferror(out) && fsync(fileno(out)) == 0;
    return fclose(out) == 0 && ok;
}

// Gives tmp the name final unless something of that name exists: the
// kernel's no-replace rename, or a hard link where the filesystem lacks it.
// Returns 0, or the errno of the failure (EEXIST when the name is taken).
int move_no_replace(const char *tmp, const char *final)
{
    if (renameat2(AT_FDCWD, tmp, AT_FDCWD, final, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return errno;
    if (link(tmp, final) != 0)
        return errno;
    unlink(tmp);
    return 0;
}

// Best effort: makes the new directory entry durable. Some filesystems
// refuse fsync on a directory; the certificate is stored whole either way.
void sync_directory(const char *dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(fd);
        close(fd);
    }
}

// Opens a private temporary file in dir; fatal when that is impossible.
FILE *open_temporary(const char *dir, char (&tmp)[CERT_PATH_MAX])
{
    if (!cert_join_path(tmp, "%s/certchainXXXXXX", dir))
        cert_fatal("Path too long for directory %s", dir);
    int fd = mkstemp(tmp);
    if (fd < 0)
        cert_fatal("Error writing to directory %s\n", dir);
    FILE *out = fdopen(fd, "w");
    if (!out) {
        close(fd);
        unlink(tmp);
        cert_fatal("Error writing to directory %s\n", dir);
    }
    return out;
}

// Verifies certfile, writing its chain into the temporary file; every
// failure removes that file and ends the run.
X509Ptr verify_into(const char *certfile, const char *dir, const char *tmp, FILE *out)
{
    X509Ptr cert(verify_signer(trust_store, nullptr, certfile, out));
    // The chain is written only once the certificate verified, so a stream
    // error means a failed write, not an invalid certificate.
    bool write_failed = ferror(out) != 0;
    bool stored = close_synced(out);
    if (!cert && !write_failed) {
        unlink(tmp);
        cert_fatal("Invalid certificate");
    }
    if (!cert || !stored) {
        unlink(tmp);
        cert_fatal("Could not store certificate in directory %s", dir);
    }
    return cert;
}

// Moves the temporary file to <common name>.pem in dir, or ends the run.
void store_as_common_name(X509 *cert, const char *dir, const char *tmp)
{
    char name[CERT_PATH_MAX];
    char final[CERT_PATH_MAX];
    if (!usable_common_name(cert, name)) {
        unlink(tmp);
        cert_fatal("Certificate common name is not usable as a file name");
    }
    if (!cert_join_path(final, "%s/%s.pem", dir, name)) {
        unlink(tmp);
        cert_fatal("Path too long for directory %s", dir);
    }
    struct stat st;
    int err = stat(final, &st) == 0 ? EEXIST : move_no_replace(tmp, final);
    if (err != 0) {
        unlink(tmp);
        if (err == EEXIST)
            cert_fatal("Certificate already exists");
        cert_fatal("Could not store certificate in directory %s", dir);
    }
    sync_directory(dir);
}

void report_added(X509 *cert)
{
    if (xml_on_board)
        xml_subtree_open(nullptr, X509_TAG(X509_TAG_X509_CERTIFICATE_ADD_RESULTS), "%s",
                         xml_attr_xmlns(x509_namespace));
    cert_render(cert);
    if (xml_on_board) {
        xml_subtree_close();
        xml_subtree_once();
    }
}

}  // namespace

extern "C" void cert_import(const char *certfile, const char *dir)
{
    if (!certfile || !dir)
        return;
    char tmp[CERT_PATH_MAX];
    FILE *out = open_temporary(dir, tmp);
    X509Ptr cert = verify_into(certfile, dir, tmp, out);
    store_as_common_name(cert.get(), dir, tmp);
    report_added(cert.get());
}

extern "C" int cert_usable_common_name(X509 *cert, char buf[CERT_PATH_MAX])
{
    return usable_common_name(cert, buf);
}
