// SPDX-License-Identifier: BSD-2-Clause
// Certificate listing: every verified certificate of the given files and
// of the *.pem entries of the given directories, once per common name, at
// most CERT_LIST_MAX per run. Problems with single files are silent unless
// -v asks why each file was passed over; a failure of the machine or of
// the setting (memory, descriptors, the configuration, the trust bundle)
// ends the run, so that a listing that exits 0 is complete.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>

#include <mlk/compat.h>

#include "certtool.h"
#include "machine_failures.h"
#include "ossl.h"
#include "platform/mgmtxml.h"

namespace {

using ossl::X509Ptr;
struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Directory entries are taken when their name is longer than ".pem" and
// ends in it, with the case as given.
bool is_pem_name(const char *name)
{
    size_t len = strlen(name);
    return len > 4 && memcmp(name + len - 4, ".pem", 4) == 0;
}

// A recorded slot may be null: a certificate reported without a name to
// compare.
bool already_seen(const char *name, char *const *seen_names, int count)
{
    for (int i = 0; i < count; i++) {
        if (seen_names[i] && strcmp(seen_names[i], name) == 0)
            return true;
    }
    return false;
}

char *copy_name(const char *name)
{
    size_t size = strlen(name) + 1;
    char *copy = static_cast<char *>(malloc(size));
    if (copy)
        mlk_strlcpy(copy, name, size);
    return copy;
}

// The length of the valid UTF-8 character at p (1 to 4), with its code
// point in *code; 0 when none starts there (a stray continuation byte, a
// lead byte without its continuation, an overlong form, a surrogate or a
// code point beyond U+10FFFF). The text ends in a NUL, which is never a
// continuation byte, so no read goes past it.
size_t utf8_char(const unsigned char *p, uint32_t *code)
{
    unsigned char c = p[0];
    if (c < 0x80) {
        *code = c;
        return 1;
    }
    size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (len == 0)
        return 0;
    // The second byte's range rules out overlong forms, surrogates and
    // code points beyond U+10FFFF.
    unsigned char low = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
    unsigned char high = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
    if (p[1] < low || p[1] > high)
        return 0;
    uint32_t cp = c & (0x7f >> len);
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    *code = cp;
    return len;
}

// Characters a terminal acts on rather than shows in place.
bool is_terminal_control(uint32_t code)
{
    return code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x2028 || code == 0x2029 ||
           (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

// The character of a name at p as text mode shows it: its length (1 for a
// byte outside valid UTF-8), and in *hidden whether it is shown as '?'.
size_t shown_char(const unsigned char *p, bool *hidden)
{
    uint32_t code = 0;
    size_t len = utf8_char(p, &code);
    *hidden = len == 0 ? *p >= 0x80 && *p <= 0x9f : is_terminal_control(code);
    return len == 0 ? 1 : len;
}

// The walk ends at the first file it would read once CERT_LIST_MAX
// certificates are reported; that is told once.
bool at_limit(int count)
{
    if (count < CERT_LIST_MAX)
        return false;
    cert_limit_reached();
    return true;
}

// A directory that cannot be opened or read on to its end: memory or
// descriptors that ran out end the run; any other error is the operand's
// own, said under -v (past the limit nothing more is examined, so nothing
// is said).
void directory_failed(const char *dir, int err, int count)
{
    if (cert_resource_errno(err))
        cert_fatal_errno(err);
    if (count < CERT_LIST_MAX)
        cert_passed_over_errno(dir, err);
}

// The next entry, or null at the end or on an error (err then holds it;
// readdir says which only through errno).
const struct dirent *next_entry(DIR *d, int &err)
{
    errno = 0;
    const struct dirent *entry = readdir(d);
    err = entry ? 0 : errno;
    return entry;
}

// False when the limit ended the walk. The certificates listed before a
// read of the directory failed stay listed.
bool list_directory(const char *dir, char **seen_names, int *count)
{
    DirPtr d(opendir(dir));
    if (!d) {
        directory_failed(dir, errno, *count);
        return true;
    }
    char path[CERT_PATH_MAX];
    int err = 0;
    while (const struct dirent *entry = next_entry(d.get(), err)) {
        if (!is_pem_name(entry->d_name))
            continue;
        if (at_limit(*count))
            return false;
        if (cert_join_path(path, "%s/%s", dir, entry->d_name))
            cert_list_file(path, seen_names, count);
        else
            cert_passed_over_entry(dir, entry->d_name);
    }
    if (err != 0)
        directory_failed(dir, err, *count);
    return true;
}

}  // namespace

// Shown as '?', as ls shows such names: a control character would split
// the line or drive the terminal, and a line or paragraph separator or a
// bidirectional control would move or reorder what the line shows. One
// '?' stands for each such character, and for each byte 0x80-0x9F that
// is not part of a valid UTF-8 character (a C1 control to a terminal
// that reads bytes). All other bytes, valid UTF-8 or not, are written as
// they are.
extern "C" void cert_print_name(FILE *stream, const char *name)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
    while (*p) {
        bool hidden = false;
        size_t len = shown_char(p, &hidden);
        if (hidden)
            putc('?', stream);
        else
            fwrite(p, 1, len, stream);
        p += len;
    }
}

extern "C" int cert_name_shown_as_is(const char *name)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
    bool hidden = false;
    while (*p && !hidden)
        p += shown_char(p, &hidden);
    return !hidden;
}

extern "C" int cert_path_is_dir(const char *path)
{
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A path that does not fit is refused whole, never cut.
extern "C" int cert_join_path(char *buf, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, CERT_PATH_MAX, format, ap);
    va_end(ap);
    return n >= 0 && n < CERT_PATH_MAX;
}

extern "C" int cert_list_file(const char *path, char **seen_names, int *count)
{
    if (!path || !seen_names || !count || *count >= CERT_LIST_MAX)
        return 0;
    struct verify_result why;
    X509Ptr cert(verify_signer_why(trust_store, path, nullptr, &why));
    if (!cert) {
        if (verify_failed_for_machine(&why))
            cert_fatal_verify(&why);
        cert_passed_over_refusal(path, &why);
        return 0;
    }

    char name[CERT_PATH_MAX];
    // Without a name there is nothing to print, and nothing to compare:
    // text mode passes over it, XML mode reports its element. A name cut
    // by a NUL inside it counts as none: its text would pass for another
    // certificate's name.
    enum cert_cn_status status = cert_common_name(cert.get(), name).status;
    if (status == CERT_CN_NO_MEMORY)
        cert_fatal_errno(ENOMEM);
    bool named = status == CERT_CN_OK;
    if (!named && !xml_on_board) {
        cert_passed_over(path, CERT_PASS_NO_COMMON_NAME, nullptr);
        return 0;
    }
    if (named && already_seen(name, seen_names, *count)) {
        cert_passed_over(path, CERT_PASS_NAME_REPORTED, name);
        return 0;
    }
    // The name is recorded before it is reported: a name that could not
    // be recorded would pass for new again.
    char *copy = named ? copy_name(name) : nullptr;
    if (named && !copy)
        cert_fatal_errno(ENOMEM);

    if (xml_on_board)
        cert_render(cert.get());
    else {
        cert_print_name(stdout, name);
        putchar('\n');
    }
    seen_names[(*count)++] = copy;
    cert_check_resources();
    return 1;
}

extern "C" void cert_list(int count, char *const *paths)
{
    if (count < 1 || !paths)
        return;
    char *seen_names[CERT_LIST_MAX];
    int seen = 0;
    for (int i = 0; i < count; i++) {
        if (!paths[i])
            continue;
        // An operand that stat cannot see goes on as a file, which the
        // trust library refuses, saying why.
        if (cert_path_is_dir(paths[i])) {
            if (!list_directory(paths[i], seen_names, &seen))
                break;
        } else if (at_limit(seen)) {
            break;
        } else {
            cert_list_file(paths[i], seen_names, &seen);
        }
    }
    for (int i = 0; i < seen; i++)
        free(seen_names[i]);
}
