// SPDX-License-Identifier: BSD-2-Clause
// xml_parse_attributes: stores nothing outside the slot array, and every
// pointer it stores is a NUL-terminated string inside the caller's text.
// The first input byte gives the slot count, the rest is the text.
#include <mlk/xml_codec.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

char kUnset;  // marks a slot the parser did not store

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 4096)
        return 0;
    unsigned nslots = data[0] % 16;
    size_t len = strnlen(reinterpret_cast<const char *>(data + 1), size - 1);

    // Both buffers sized exactly, so that the address sanitizer sees any
    // access past them.
    std::unique_ptr<char[]> text(new char[len + 1]);
    memcpy(text.get(), data + 1, len);
    text[len] = '\0';
    std::unique_ptr<char *[]> slots(new char *[nslots]);
    for (unsigned i = 0; i < nslots; i++)
        slots[i] = &kUnset;

    int result = xml_parse_attributes(slots.get(), nslots, text.get());
    check(result == 0 || result == 1);

    // The slots hold whole pairs, then at most one null pointer, then
    // untouched slots.
    unsigned used = 0;
    while (used < nslots && slots[used] != nullptr && slots[used] != &kUnset) {
        char *p = slots[used];
        check(p >= text.get() && p <= text.get() + len);
        check(p + strlen(p) <= text.get() + len);
        used++;
    }
    check(used % 2 == 0);
    unsigned next = used;
    if (next < nslots && slots[next] == nullptr)
        next++;
    for (unsigned i = next; i < nslots; i++)
        check(slots[i] == &kUnset);
    // Success leaves the null pointer whenever a slot is free for it.
    if (result == 0)
        check(used == nslots || next == used + 1);
    return 0;
}
