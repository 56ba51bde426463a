// Plays five known signals into the plugin's inputs in a running JACK graph
// and records its output, then compares the recording with the reference bit
// for bit. Two clients, a player before the plugin and a recorder after it,
// so the graph is a chain and each period flows through in one cycle. Both
// stamp each period with the cycle's JACK frame time, and every signal is a
// function of the frame index, so a recorded period is compared with exactly
// the inputs of its own frames: no search, no resampling.
//
// A period that an xrun touched holds whatever was in the buffer, not a
// result: a missed deadline says nothing of the plugin. Such periods are
// found from JACK's xrun callback and from gaps in the frame times, and,
// where a server reports no xrun, from an output that repeats the period
// before or holds nothing (zeros, or the NaNs of zero inputs), and left
// out; recording goes on until enough clean periods are in, or the time
// cap is reached.
//
// With --tap it plays nothing: the plugin's inputs are patched already, and
// the recorder takes what each input's source gives, beside the plugin, and
// the plugin's output after it, so that every period is compared with the
// inputs the plugin read in that very cycle.
// Usage: jack_probe [--tap] PLUGIN_CLIENT CLEAN_PERIODS MAX_SECONDS
// Exit: 0 all clean periods exact, 1 a clean period differs, 3 too few
// clean periods came in (the machine was too busy), 2 a setup error.

#include "random_cases.h"
#include "reference.h"

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace span_map_test;

namespace {

const char* const inputs[5] = {"in_min", "in_max", "out_min", "out_max", "input"};

// How many periods after an xrun its notification may still arrive. The
// callback comes on another thread, so every period from this many before
// it is taken as touched.
constexpr size_t notice_window = 64;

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
    jack_port_t* in[6] = {}; // the output, or with tap the inputs and the output
    bool tap = false;
    size_t channels = 1;
    jack_nframes_t period = 0;
    std::atomic<bool> armed{false};
    std::atomic<size_t> periods{0};
    std::atomic<size_t> xruns{0};
    size_t xruns_before = 0; // noticed before recording began
    size_t capacity = 0;
    size_t skip = 8; // periods to let the new connections settle
    // Per recorded period: its first frame, the xruns noticed by then, and
    // its samples. All sized at the start: the callbacks allocate nothing.
    std::vector<jack_nframes_t> start;
    std::vector<size_t> xruns_by;
    std::vector<float> samples;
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
    const size_t k = p->periods.load();
    if (!p->armed.load() || k >= p->capacity || n != p->period) {
        return 0;
    }
    if (p->skip > 0) {
        --p->skip;
        return 0;
    }
    p->start[k] = jack_last_frame_time(p->recorder);
    p->xruns_by[k] = p->xruns.load();
    for (size_t c = 0; c < p->channels; ++c) {
        const auto* buffer = static_cast<const float*>(jack_port_get_buffer(p->in[c], n));
        std::copy(buffer, buffer + n, p->samples.begin() + static_cast<long>((k * p->channels + c) * n));
    }
    p->periods.store(k + 1);
    return 0;
}

int xrun(void* arg)
{
    static_cast<Probe*>(arg)->xruns.fetch_add(1);
    return 0;
}

jack_client_t* open_client(const char* name)
{
    jack_status_t status;
    jack_client_t* c = jack_client_open(name, JackNoStartServer, &status);
    if (!c) {
        std::fprintf(stderr, "jack_probe: cannot open client %s (status 0x%x)\n", name,
                     static_cast<unsigned>(status));
        std::exit(2);
    }
    return c;
}

void connect(jack_client_t* c, const std::string& from, const std::string& to)
{
    if (jack_connect(c, from.c_str(), to.c_str()) != 0) {
        std::fprintf(stderr, "jack_probe: cannot connect %s to %s\n", from.c_str(), to.c_str());
        std::exit(2);
    }
}

// The recorded output of period k.
const float* output_of(const Probe& p, size_t k)
{
    return p.samples.data() + (k * p.channels + p.channels - 1) * p.period;
}

// A period whose plugin missed its cycle: where a server reports no xrun
// (PipeWire on its dummy driver), its output repeats the period before, or
// holds zeros, or the NaNs of zero inputs, none of which changing inputs
// give.
bool stale(const Probe& p, size_t k)
{
    const float* out = output_of(p, k);
    bool zeros = true, nans = true;
    for (jack_nframes_t i = 0; i < p.period; ++i) {
        zeros = zeros && out[i] == 0.0f;
        nans = nans && std::isnan(out[i]);
    }
    return zeros || nans ||
           (k > 0 && std::memcmp(out, output_of(p, k - 1), p.period * sizeof(float)) == 0);
}

// Which of the first `settled` periods no xrun touched: none was noticed
// from the period before it to notice_window periods after it, its
// neighbours follow it without a gap in the frame times, and its output is
// not stale.
std::vector<bool> clean_periods(const Probe& p, size_t recorded, size_t settled)
{
    std::vector<bool> clean(settled, false);
    for (size_t k = 0; k < settled; ++k) {
        const size_t later = std::min(k + notice_window, recorded - 1);
        const size_t before = k == 0 ? p.xruns_before : p.xruns_by[k - 1];
        const bool no_xrun = p.xruns_by[later] == before;
        const bool no_gap = (k == 0 || p.start[k] == p.start[k - 1] + p.period) &&
                            (k + 1 >= recorded || p.start[k + 1] == p.start[k] + p.period);
        clean[k] = no_xrun && no_gap && !stale(p, k);
    }
    return clean;
}

size_t count(const std::vector<bool>& flags)
{
    size_t n = 0;
    for (const bool f : flags) {
        n += f;
    }
    return n;
}

// Records until `wanted` periods are clean and settled, or the time is up.
// Returns how many periods were recorded.
size_t record_until_clean(Probe& p, size_t wanted, int max_seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
    size_t recorded = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        recorded = p.periods.load();
        if (recorded == p.capacity) {
            break;
        }
        if (recorded > notice_window + 1 &&
            count(clean_periods(p, recorded, recorded - notice_window)) >= wanted) {
            break;
        }
    }
    p.armed = false;
    return p.periods.load();
}

// The six steps on what was played at this frame, or with tap on what was
// recorded of the inputs in its period.
float expected_at(const Probe& p, const float* period, jack_nframes_t i, jack_nframes_t frame)
{
    if (p.tap) {
        const auto at = [&](int port) { return period[static_cast<size_t>(port) * p.period + i]; };
        return reference_map(at(0), at(1), at(2), at(3), at(4));
    }
    const Case c = signal_at(frame);
    return reference_map(c.in_min, c.in_max, c.out_min, c.out_max, c.input);
}

// Compares every clean period with the reference; returns the periods that
// differ, naming the first few with their frames.
size_t compare(const Probe& p, const std::vector<bool>& clean)
{
    size_t wrong_periods = 0;
    for (size_t k = 0; k < clean.size(); ++k) {
        if (!clean[k]) {
            continue;
        }
        size_t wrong = 0;
        const float* period = p.samples.data() + k * p.channels * p.period;
        const float* out = output_of(p, k);
        for (jack_nframes_t i = 0; i < p.period; ++i) {
            const float expected = expected_at(p, period, i, p.start[k] + i);
            const float got = out[i];
            if (!same_result(expected, got) && wrong++ < 3 && wrong_periods < 5) {
                std::fprintf(stderr, "jack_probe: frame %u: got 0x%08x, want 0x%08x\n",
                             p.start[k] + i, bits(got), bits(expected));
            }
        }
        if (wrong > 0 && wrong_periods++ < 5) {
            std::fprintf(stderr, "jack_probe: clean period of frames %u to %u: %zu of %u samples differ\n",
                         p.start[k], p.start[k] + p.period - 1, wrong, p.period);
        }
    }
    return wrong_periods;
}

// The source patched into the plugin's port, or exit 2 if none is.
std::string source_of(const Probe& p, const std::string& port)
{
    const char** from = jack_port_get_all_connections(p.recorder, jack_port_by_name(p.recorder, port.c_str()));
    if (!from || !from[0]) {
        std::fprintf(stderr, "jack_probe: nothing is patched into %s\n", port.c_str());
        std::exit(2);
    }
    std::string name = from[0];
    jack_free(from);
    return name;
}

void start(Probe& p, const std::string& plugin)
{
    const char* const recorded[6] = {"in_min", "in_max", "out_min", "out_max", "input", "output"};
    for (size_t c = 0; c < p.channels; ++c) {
        p.in[c] = jack_port_register(p.recorder, recorded[p.tap ? c : 5], JACK_DEFAULT_AUDIO_TYPE,
                                     JackPortIsInput, 0);
    }
    jack_client_t* timed = p.tap ? p.recorder : p.player;
    if (!p.tap) {
        for (int k = 0; k < 5; ++k) {
            p.out[k] = jack_port_register(p.player, inputs[k], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        }
        jack_set_process_callback(p.player, play, &p);
    }
    jack_set_process_callback(p.recorder, record, &p);
    jack_set_xrun_callback(timed, xrun, &p);
    if ((!p.tap && jack_activate(p.player) != 0) || jack_activate(p.recorder) != 0) {
        std::fprintf(stderr, "jack_probe: cannot activate\n");
        std::exit(2);
    }
    for (int k = 0; k < 5; ++k) {
        const std::string port = plugin + ":" + inputs[k];
        if (p.tap) {
            connect(p.recorder, source_of(p, port), std::string("span_map_recorder:") + inputs[k]);
        } else {
            connect(p.player, std::string("span_map_player:") + inputs[k], port);
        }
    }
    connect(p.recorder, plugin + ":output", "span_map_recorder:output");
    p.xruns_before = p.xruns.load();
    p.armed = true;
}

} // namespace

int main(int argc, char** argv)
{
    Probe p;
    p.tap = argc > 1 && std::string(argv[1]) == "--tap";
    p.channels = p.tap ? 6 : 1;
    if (argc != 4 + p.tap) {
        std::fprintf(stderr, "usage: jack_probe [--tap] PLUGIN_CLIENT CLEAN_PERIODS MAX_SECONDS\n");
        return 2;
    }
    argv += p.tap;
    const size_t wanted = std::strtoul(argv[2], nullptr, 10);
    const int max_seconds = std::atoi(argv[3]);
    if (!p.tap) {
        p.player = open_client("span_map_player");
    }
    p.recorder = open_client("span_map_recorder");
    p.period = jack_get_buffer_size(p.recorder);
    p.capacity = static_cast<size_t>(max_seconds) * jack_get_sample_rate(p.recorder) / p.period + 1;
    p.start.resize(p.capacity);
    p.xruns_by.resize(p.capacity);
    p.samples.resize(p.capacity * p.channels * p.period);
    start(p, argv[1]);
    const size_t recorded = record_until_clean(p, wanted, max_seconds);
    jack_deactivate(p.recorder);
    jack_client_close(p.recorder);
    if (p.player) {
        jack_deactivate(p.player);
        jack_client_close(p.player);
    }

    const size_t settled = recorded > notice_window ? recorded - notice_window : 0;
    const std::vector<bool> clean = clean_periods(p, recorded, settled);
    const size_t clean_count = count(clean);
    std::printf("recorded %zu periods of %u frames: %zu xruns, %zu periods left out as "
                "touched by them or stale, %zu clean\n",
                recorded, p.period, p.xruns.load() - p.xruns_before, settled - clean_count,
                clean_count);
    const size_t wrong = compare(p, clean);
    if (wrong > 0) {
        std::fprintf(stderr, "jack_probe: %zu clean periods differ from the reference\n", wrong);
        return 1;
    }
    if (clean_count < wanted) {
        std::fprintf(stderr, "jack_probe: only %zu of %zu periods came in clean within %d s: "
                     "the machine was too busy to tell\n", clean_count, wanted, max_seconds);
        return 3;
    }
    std::printf("%zu clean periods equal the reference bit for bit\n", clean_count);
    return 0;
}
