// SPDX-License-Identifier: BSD-2-Clause
// A C++ program using the installed support library through find_package:
// the headers' C declarations from C++, and a line reader over a pipe.
// Exits 0 when the lines come back as written.
#include <mlk/fbuf.h>
#include <mlk/version.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

int main()
{
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    static const char kInput[] = "first\n\nlast, unterminated";
    if (write(fds[1], kInput, sizeof kInput - 1) != static_cast<ssize_t>(sizeof kInput - 1))
        return 1;
    close(fds[1]);

    fbuf_t *fbp = fbuf_create(fds[0]);
    if (fbp == nullptr)
        return 1;
    std::vector<std::string> lines;
    while (char *line = fbuf_gets(fbp))
        lines.emplace_back(line);
    fbuf_close(fbp);
    close(fds[0]);

    const std::vector<std::string> want{"first", "", "last, unterminated"};
    if (lines != want) {
        std::fprintf(stderr, "consumer++: %zu lines, not the 3 written\n", lines.size());
        return 1;
    }
    std::printf("consumer++: ok (libmarlock %s)\n", MLK_VERSION_STRING);
    return 0;
}
