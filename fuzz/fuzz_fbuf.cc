// SPDX-License-Identifier: BSD-2-Clause
// The input reader against a plain line splitter, with the input arriving
// in reads whose sizes the input chooses.
//
// Input: byte 0 gives the number k (1 to 8) of size bytes that follow; the
// chunk sizes cycle through them and the rest of the input is the stream.
// Chunks go over a sequenced-packet socket pair, so every read the reader
// makes returns exactly one chunk, from a writer thread, so that a reader
// blocking in poll never stalls the writer.
#include <mlk/fbuf.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A size byte: 1 to 128 bytes, or with the top bit 256 to 16384.
size_t chunk_size(uint8_t b)
{
    return (b & 0x80) ? ((b & 0x7fu) + 1) * 128 : (b & 0x7fu) + 1;
}

void send_chunks(int fd, std::string_view stream, std::vector<size_t> sizes)
{
    for (size_t i = 0; !stream.empty(); i++) {
        size_t n = std::min(sizes[i % sizes.size()], stream.size());
        if (write(fd, stream.data(), n) != static_cast<ssize_t>(n))
            __builtin_trap();
        stream.remove_prefix(n);
    }
    shutdown(fd, SHUT_WR);
}

std::string cut_at_nul(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }

// Lines split on LF, one CR before the LF dropped, each cut at its first
// NUL; a last unterminated line counts.
std::vector<std::string> reference_lines(std::string_view in)
{
    std::vector<std::string> lines;
    size_t lf;
    while ((lf = in.find('\n')) != std::string_view::npos) {
        std::string_view line = in.substr(0, lf);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(cut_at_nul(line));
        in.remove_prefix(lf + 1);
    }
    if (!in.empty())
        lines.push_back(cut_at_nul(in));
    return lines;
}

void check_sound(const fbuf_t *fbp)
{
    if (fbp->fb_pos < fbp->fb_buf || fbp->fb_count < 0 ||
        fbp->fb_pos + fbp->fb_count > fbp->fb_buf + fbp->fb_size ||
        fbp->fb_buf[fbp->fb_size] != '\0')
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t k = data[0] % 8 + 1;
    if (size < 1 + k)
        return 0;
    std::vector<size_t> sizes;
    for (size_t i = 0; i < k; i++)
        sizes.push_back(chunk_size(data[1 + i]));
    std::string_view stream(reinterpret_cast<const char *>(data) + 1 + k, size - 1 - k);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0)
        return 0;
    fbuf_t *fbp = fbuf_create(sv[0]);
    if (fbp == nullptr)
        __builtin_trap();
    std::thread writer(send_chunks, sv[1], stream, sizes);

    std::vector<std::string> want = reference_lines(stream);
    size_t got = 0;
    while (char *line = fbuf_gets(fbp)) {
        check_sound(fbp);
        if (got >= want.size() || want[got] != line)
            __builtin_trap();
        got++;
    }
    check_sound(fbp);
    if (got != want.size() || errno != 0 || !(fbp->fb_flags & FBF_EOF))
        __builtin_trap();
    if (fbuf_gets(fbp) != nullptr)
        __builtin_trap();

    writer.join();
    fbuf_close(fbp);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
