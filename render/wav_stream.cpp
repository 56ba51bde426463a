#include "wav_stream.h"

#include "command_line.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace span_map_render {

static_assert(uint64_t{max_rate} * sizeof(float) <= UINT32_MAX, "the byte rate fits its field");

namespace {

// Little-endian fields, appended one after another.
struct Header {
    std::vector<unsigned char> bytes;
    void tag(const char (&t)[5]) { bytes.insert(bytes.end(), t, t + 4); }
    void u16(uint16_t v) { add(v, 2); }
    void u32(uint32_t v) { add(v, 4); }
    void u64(uint64_t v) { add(v, 8); }
    void add(uint64_t v, int size)
    {
        for (int i = 0; i < size; ++i) {
            bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
        }
    }
};

} // namespace

uint64_t wav_file_size(uint64_t frames)
{
    // "RIFF" and its size, "WAVE", fmt (8 + 18), fact (8 + 4) and the data
    // chunk (8 + data); RF64 adds ds64 (8 + 28).
    const uint64_t rf64 = frames > max_wav_frames ? 36 : 0;
    return 8 + 4 + 26 + 12 + 8 + rf64 + frames * sizeof(float);
}

bool WavStream::start(int fd, uint32_t rate, uint64_t frames)
{
    fd_ = fd;
    const uint64_t data = frames * sizeof(float);
    const bool rf64 = frames > max_wav_frames;
    const uint64_t riff = wav_file_size(frames) - 8;
    Header h;
    h.tag(rf64 ? "RF64" : "RIFF");
    h.u32(rf64 ? 0xffffffffu : static_cast<uint32_t>(riff));
    h.tag("WAVE");
    if (rf64) {
        h.tag("ds64");
        h.u32(28);
        h.u64(riff);
        h.u64(data);
        h.u64(frames);
        h.u32(0); // no table
    }
    // The 18-byte form, as any format but integer PCM has it: without the
    // extension's size, sox warns of a header missing its extended part.
    h.tag("fmt ");
    h.u32(18);
    h.u16(3); // IEEE float
    h.u16(1);
    h.u32(rate);
    h.u32(rate * static_cast<uint32_t>(sizeof(float)));
    h.u16(sizeof(float));
    h.u16(32);
    h.u16(0); // no extension
    h.tag("fact");
    h.u32(4);
    h.u32(rf64 ? 0xffffffffu : static_cast<uint32_t>(frames));
    h.tag("data");
    h.u32(rf64 ? 0xffffffffu : static_cast<uint32_t>(data));
    return write_bytes(h.bytes.data(), h.bytes.size());
}

bool WavStream::write(const float* samples, uint64_t n)
{
    if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        return write_bytes(samples, n * sizeof(float));
    }
    // WAV samples are little-endian, whatever the machine's order.
    uint32_t swapped[1024];
    for (uint64_t done = 0; done < n;) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n - done, 1024));
        for (size_t i = 0; i < k; ++i) {
            uint32_t b;
            std::memcpy(&b, samples + done + i, sizeof b);
            swapped[i] = __builtin_bswap32(b);
        }
        if (!write_bytes(swapped, k * sizeof(float))) {
            return false;
        }
        done += k;
    }
    return true;
}

bool WavStream::close()
{
    return ::close(fd_) == 0;
}

bool WavStream::write_bytes(const void* data, size_t size)
{
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t done = ::write(fd_, p, size);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            if (done == 0) {
                errno = EIO;
            }
            return false;
        }
        p += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

} // namespace span_map_render
