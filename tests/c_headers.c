// SPDX-License-Identifier: BSD-2-Clause
/* The support library's public headers compile as C and link. */
#include <mlk/compat.h>
#include <mlk/fbuf.h>
#include <mlk/fwbuf.h>
#include <mlk/logging.h>
#include <mlk/mgmt_sock.h>
#include <mlk/msgcat.h>
#include <mlk/priv.h>
#include <mlk/xml_codec.h>

int main(void)
{
    char out[8];
    return xml_escape(out, (int)sizeof out, "a<b", 0, 0) == 0 ? 0 : 1;
}
