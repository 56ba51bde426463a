// Plays five known signals into the plugin's inputs in a running JACK graph
// and records its output, then compares the recording with the reference bit
// for bit. Two clients, a player before the plugin and a recorder after it,
// so the graph is a chain and each period flows through in one cycle. Both
// stamp each period with the cycle's JACK frame time, and every signal is a
// function of the frame index, so a recorded period is compared with exactly
// the inputs of its own frames: no search, no resampling.
// Usage: jack_probe PLUGIN_CLIENT PERIODS

#include "random_cases.h"
#include "reference.h"

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace span_map_test;

namespace {

const char* const inputs[5] = {"in_min", "in_max", "out_min", "out_max", "input"};

// The five input values at one frame: any float class, zero widths and
// inputs on a bound included.
Case signal_at(jack_nframes_t frame)
{
    Rng rng(0x5eed0000u + static_cast<uint64_t>(frame));
    return random_case(rng);
}

float port_value(const Case& c, int port)
{
    const float v[5] = {c.in_min, c.in_max, c.out_min, c.out_max, c.input};
    return v[port];
}

struct Probe {
    jack_client_t* player = nullptr;
    jack_client_t* recorder = nullptr;
    jack_port_t* out[5] = {};
    jack_port_t* in = nullptr;
    std::atomic<bool> armed{false};
    std::atomic<size_t> periods{0};
    size_t wanted = 0;
    size_t skip = 8; // periods to let the new connections settle
    std::vector<jack_nframes_t> start;
    std::vector<std::vector<float>> recorded;
};

int play(jack_nframes_t n, void* arg)
{
    auto* p = static_cast<Probe*>(arg);
    const jack_nframes_t t = jack_last_frame_time(p->player);
    float* buffer[5];
    for (int k = 0; k < 5; ++k) {
        buffer[k] = static_cast<float*>(jack_port_get_buffer(p->out[k], n));
    }
    for (jack_nframes_t i = 0; i < n; ++i) {
        const Case c = signal_at(t + i);
        for (int k = 0; k < 5; ++k) {
            buffer[k][i] = port_value(c, k);
        }
    }
    return 0;
}

int record(jack_nframes_t n, void* arg)
{
    auto* p = static_cast<Probe*>(arg);
    if (!p->armed.load() || p->periods.load() >= p->wanted) {
        return 0;
    }
    if (p->skip > 0) {
        --p->skip;
        return 0;
    }
    const size_t k = p->periods.load();
    const auto* buffer = static_cast<const float*>(jack_port_get_buffer(p->in, n));
    p->start[k] = jack_last_frame_time(p->recorder);
    p->recorded[k].assign(buffer, buffer + n); // sized at the start: no allocation
    p->periods.store(k + 1);
    return 0;
}

jack_client_t* open_client(const char* name)
{
    jack_status_t status;
    jack_client_t* c = jack_client_open(name, JackNoStartServer, &status);
    if (!c) {
        std::fprintf(stderr, "jack_probe: cannot open client %s (status 0x%x)\n", name,
                     static_cast<unsigned>(status));
        std::exit(1);
    }
    return c;
}

void connect(jack_client_t* c, const std::string& from, const std::string& to)
{
    if (jack_connect(c, from.c_str(), to.c_str()) != 0) {
        std::fprintf(stderr, "jack_probe: cannot connect %s to %s\n", from.c_str(), to.c_str());
        std::exit(1);
    }
}

// Compares every recorded sample with the reference; returns the mismatches.
size_t compare(const Probe& p, jack_nframes_t period)
{
    size_t wrong = 0;
    for (size_t k = 0; k < p.wanted; ++k) {
        for (jack_nframes_t i = 0; i < period; ++i) {
            const Case c = signal_at(p.start[k] + i);
            const float expected = reference_map(c.in_min, c.in_max, c.out_min, c.out_max, c.input);
            const float got = p.recorded[k][i];
            if (!same_result(expected, got) && wrong++ < 5) {
                std::fprintf(stderr, "jack_probe: frame %u: got 0x%08x, want 0x%08x\n",
                             p.start[k] + i, bits(got), bits(expected));
            }
        }
    }
    return wrong;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: jack_probe PLUGIN_CLIENT PERIODS\n");
        return 2;
    }
    const std::string plugin = argv[1];
    Probe p;
    p.wanted = std::strtoul(argv[2], nullptr, 10);
    p.player = open_client("span_map_player");
    p.recorder = open_client("span_map_recorder");
    const jack_nframes_t period = jack_get_buffer_size(p.player);
    p.start.resize(p.wanted);
    p.recorded.assign(p.wanted, std::vector<float>(period));
    for (int k = 0; k < 5; ++k) {
        p.out[k] = jack_port_register(p.player, inputs[k], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    }
    p.in = jack_port_register(p.recorder, "output", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(p.player, play, &p);
    jack_set_process_callback(p.recorder, record, &p);
    if (jack_activate(p.player) != 0 || jack_activate(p.recorder) != 0) {
        std::fprintf(stderr, "jack_probe: cannot activate\n");
        return 1;
    }
    for (int k = 0; k < 5; ++k) {
        connect(p.player, std::string("span_map_player:") + inputs[k], plugin + ":" + inputs[k]);
    }
    connect(p.recorder, plugin + ":output", "span_map_recorder:output");
    p.armed = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (p.periods.load() < p.wanted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    jack_deactivate(p.recorder);
    jack_deactivate(p.player);
    jack_client_close(p.recorder);
    jack_client_close(p.player);
    if (p.periods.load() < p.wanted) {
        std::fprintf(stderr, "jack_probe: recorded only %zu of %zu periods\n", p.periods.load(), p.wanted);
        return 1;
    }
    // Consecutive periods, or JACK dropped one and frames were skipped.
    size_t gaps = 0;
    for (size_t k = 1; k < p.wanted; ++k) {
        gaps += p.start[k] != p.start[k - 1] + period;
    }
    const size_t samples = p.wanted * period;
    const size_t wrong = compare(p, period);
    std::printf("recorded %zu periods of %u frames, frames %u to %u (%zu gaps): "
                "%zu of %zu samples equal the reference bit for bit\n",
                p.wanted, period, p.start.front(), p.start.back() + period - 1, gaps,
                samples - wrong, samples);
    return wrong == 0 ? 0 : 1;
}
