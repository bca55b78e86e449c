// SPDX-License-Identifier: BSD-2-Clause
// The management socket's path and address.
#include <mlk/compat.h>
#include <mlk/mgmt_sock.h>

#include <cstdio>
#include <cstring>

namespace {

char path_buffer[1024];  // mgmt_sock_default_path's result, overwritten per call

}  // namespace

extern "C" {

// Every path lookup goes through this pointer with no null test, so it must hold a function at all
// times.
const char *(*mgmt_sock_path_hook)(const char *name) = mgmt_sock_default_path;

const char *path_root(void) { return "/"; }

const char *mgmt_sock_default_path(const char *name)
{
    // For the name "foo" the pieces join to "//var/run/foo_mgmt"; snprintf cuts a result longer
    // than 1023 characters.
    snprintf(path_buffer, sizeof path_buffer, "%s%s%s_mgmt", path_root(), "/var/run/", name);
    return path_buffer;
}

const char *mgmt_sock_path(const char *name) { return mgmt_sock_path_hook(name); }

void mgmt_sock_address(const char *name, struct sockaddr_un *addr)
{
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_LOCAL;
    const char *path = mgmt_sock_path(name);
    // A replaced hook may return null, which becomes an empty path here.
    mlk_strlcpy(addr->sun_path, path != nullptr ? path : "", MGMT_SOCK_PATH_FIELD);
}

}  // extern "C"
