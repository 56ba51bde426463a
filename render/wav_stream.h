// A 32-bit float mono WAV, little-endian on any machine, written in order
// from first byte to last: the length is known before the first sample, so
// the header is right from the start, and a file, a pipe or a terminal gets
// the same bytes. RF64 once past what a WAV's 32-bit sizes hold.
#pragma once

#include <cstdint>
#include <string>

namespace span_map_render {

// The most 32-bit float samples a WAV holds: its sizes are 32 bits, and room
// is left for any header. Past this, outputs are RF64.
constexpr uint64_t max_wav_frames = (uint64_t{0xffffffffu} - 4096) / sizeof(float);

// The bytes of a file of frames samples, header included.
uint64_t wav_file_size(uint64_t frames);

class WavStream {
public:
    // Writes the header for frames samples at rate; false with errno set.
    bool start(int fd, uint32_t rate, uint64_t frames);
    // false with errno set if the descriptor took less than all of it.
    bool write(const float* samples, uint64_t n);
    bool close();

private:
    bool write_bytes(const void* data, size_t size);

    int fd_ = -1;
};

} // namespace span_map_render
