// SPDX-License-Identifier: BSD-2-Clause
/*
 * A C program using the installed support library: built with plain cc
 * through pkg-config (shared and static) and through find_package. Exits 0
 * when the library behaves and its version header says argv[1].
 */
#include <mlk/compat.h>
#include <mlk/version.h>
#include <mlk/xml_codec.h>
#include <stdio.h>
#include <string.h>

static int failed(const char *what)
{
    fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

int main(int argc, char **argv)
{
    const char *text = "a<b&\"c\"\x01";
    char escaped[64], decoded[64], bounded[8];
    FILE *fp;

    if (argc != 2 || strcmp(argv[1], MLK_VERSION_STRING) != 0)
        return failed("mlk/version.h is not the expected version");
    if (xml_escape(escaped, (int)sizeof escaped, text, 1, 0) != 0 ||
        strcmp(escaped, "a&lt;b&amp;&quot;c&quot;&#xe001;") != 0)
        return failed("xml_escape");
    if (xml_unescape(decoded, (int)sizeof decoded, escaped, 0) != 0 ||
        strcmp(decoded, text) != 0)
        return failed("xml_unescape");
    /* The bounded stream is C++ inside (its cookie is allocated with new). */
    fp = mlk_bounded_stream(bounded, sizeof bounded);
    if (fp == NULL)
        return failed("mlk_bounded_stream");
    fprintf(fp, "%s-%d", "marlock", MLK_VERSION_MAJOR);
    if (fclose(fp) != 0 || strcmp(bounded, "marlock") != 0)
        return failed("mlk_bounded_stream kept the wrong bytes");
    puts("consumer: ok");
    return 0;
}
