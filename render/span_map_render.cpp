// span_map_render: renders sound files through the span_map plugin, found and
// loaded through lilv exactly as a host finds it.

#include "command_line.h"
#include "errors.h"
#include "non_finite.h"
#include "output_file.h"
#include "sound_input.h"
#include "wav_stream.h"

#include <lilv/lilv.h>
#include <lv2/core/lv2.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

using namespace span_map_render;

namespace {

OutputFile output;
// Set while an unfinished progress line stands on the terminal, so that an interrupt or a failure
// starts its message on a new line.
volatile std::sig_atomic_t progress_showing = 0;

// Makes only calls allowed in a signal handler, hence write and not stdio, whose locks the
// interrupted code may hold.
void on_interrupt(int)
{
    remove_temporary_file();
    // Nothing more can be done if the terminal has gone.
    if (progress_showing) {
        (void)!write(STDERR_FILENO, "\n", 1);
    }
    const char* text = interrupted_text();
    (void)!write(STDERR_FILENO, text, std::strlen(text));
    // _exit runs no exit handlers and flushes no streams. 130 is 128 + 2, as a shell reports
    // SIGINT; SIGTERM and SIGHUP end here too.
    _exit(130);
}

// The ports' blocks: every given input's, the output's, and the default
// that each input left out reads.
struct Ports {
    // Empty for an input not given. The plugin is handed the addresses of these blocks, so none
    // may be resized once connected.
    std::vector<float> buffer[port_count];
    std::vector<float> out;
    float fallback[port_count] = {};
};

// The plugin as a host finds it, with every given input connected to a
// block buffer of its own and the rest left unconnected.
LilvInstance* open_plugin(LilvWorld* world, const Options& o, Ports& ports)
{
    LilvNode* uri = lilv_new_uri(world, SPAN_MAP_URI);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
    lilv_node_free(uri);
    if (!plugin) {
        fail(1, "the span_map plugin (" SPAN_MAP_URI ") is not installed: install its bundle "
                "into ~/.lv2 or /usr/lib/lv2, or point LV2_PATH at it");
    }
    LilvInstance* instance = lilv_plugin_instantiate(plugin, static_cast<double>(o.rate), nullptr);
    if (!instance) {
        fail(1, "the span_map plugin could not be instantiated");
    }
    // By symbol, so the plugin's port numbers need not follow the order of port_symbols.
    const auto find_port = [&](const char* symbol) {
        LilvNode* sym = lilv_new_string(world, symbol);
        const LilvPort* port = lilv_plugin_get_port_by_symbol(plugin, sym);
        lilv_node_free(sym);
        if (!port) {
            fail(1, std::string("the installed plugin has no port '") + symbol + "'");
        }
        return port;
    };
    ports.out.assign(o.block, 0.0f);
    for (int p = 0; p < port_count; ++p) {
        const Source& s = o.source[p];
        const LilvPort* port = find_port(port_symbols[p]);
        if (s.given) {
            // A constant stays as filled here for the whole render; a file's samples overwrite it
            // block by block.
            ports.buffer[p].assign(o.block, s.value);
        }
        LilvNode* fallback = nullptr;
        lilv_port_get_range(plugin, port, &fallback, nullptr, nullptr);
        // A port that declares no default is taken to read 0.
        ports.fallback[p] = fallback ? lilv_node_as_float(fallback) : 0.0f;
        lilv_node_free(fallback);
        lilv_instance_connect_port(instance, lilv_port_get_index(plugin, port),
                                   s.given ? ports.buffer[p].data() : nullptr);
    }
    lilv_instance_connect_port(instance, lilv_port_get_index(plugin, find_port("output")),
                               ports.out.data());
    return instance;
}

// Monotonic, so setting the system clock cannot disturb the interval between progress lines.
double now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Rewrites its line in place by the carriage return. total must not be 0; 24000 of 96000 at 48000
// Hz shows 25% and 0.5 of 2.0 s.
void show_progress(uint64_t done, uint64_t total, uint32_t rate)
{
    const auto r = static_cast<double>(rate);
    std::fprintf(stderr, "\rspan_map_render: %3u%%  %.1f of %.1f s",
                 static_cast<unsigned>(static_cast<double>(done) * 100.0 / static_cast<double>(total)),
                 static_cast<double>(done) / r, static_cast<double>(total) / r);
    std::fflush(stderr);
    progress_showing = 1;
}

// A 32-bit float WAV, as every reader takes, or RF64 when the samples are
// more than a WAV holds; written in order from a header that is right from
// the start, so that a file, a pipe and standard output get the same bytes.
void open_output(const Options& o, uint64_t total, WavStream& sink)
{
    std::string message;
    // Opened first, as the reservation needs the descriptor.
    if (!output.open(o.output, message) || !output.reserve(wav_file_size(total), message)) {
        fail(1, message);
    }
    // Before the header, whose bytes already count as part of the render if an interrupt comes.
    output.begin_writing();
    if (!sink.start(output.fd(), o.rate, total)) {
        fail(1, "cannot write " + output.called() + ": " + std::strerror(errno));
    }
}

void write_output(WavStream& sink, const float* samples, uint64_t n)
{
    if (!sink.write(samples, n)) {
        fail(1, "writing " + output.called() + " failed: " + std::strerror(errno));
    }
}

struct Render {
    Options& o;
    std::vector<Input>& inputs;
    Ports& ports;
    LilvInstance* instance;
    WavStream& sink;
    uint64_t total;
    NonFinite& non_finite;
};

// Block after block into the output, with progress on a terminal: at the
// first block, then every tenth of a second.
void render(const Render& r)
{
    // An empty render shows nothing, which also keeps show_progress from dividing by zero.
    const bool show = !r.o.quiet && isatty(STDERR_FILENO) && r.total > 0;
    double shown = 0.0;
    const float* given[port_count];
    for (int p = 0; p < port_count; ++p) {
        given[p] = r.o.source[p].given ? r.ports.buffer[p].data() : nullptr;
    }
    for (uint64_t done = 0; done < r.total;) {
        // The last block may be short: 10000 frames in blocks of 4096 run as 4096, 4096 and 1808.
        const uint64_t n = std::min<uint64_t>(r.o.block, r.total - done);
        for (Input& in : r.inputs) {
            // in.source points into o.source, so the difference is the port's number, and with it
            // the buffer.
            read_frames(in, r.ports.buffer[in.source - r.o.source].data(), n, r.total);
        }
        lilv_instance_run(r.instance, static_cast<uint32_t>(n));
        r.non_finite.count(r.ports.out.data(), n, done, given, r.ports.fallback);
        write_output(r.sink, r.ports.out.data(), n);
        done += n;
        // done == n holds only after the first block; done == r.total makes the last line say
        // 100%.
        if (show && (done == n || done == r.total || now() - shown > 0.1)) {
            shown = now();
            show_progress(done, r.total, r.o.rate);
        }
    }
    if (progress_showing) {
        std::fputc('\n', stderr);
        progress_showing = 0;
    }
}

// Returns only when there is something to render; the other actions end the program here.
Options parse(int argc, char** argv)
{
    Options o;
    const Parsed p = parse_command_line(argc, argv, o, file_exists);
    switch (p.action) {
    case Action::help: std::fputs(usage_text, stdout); std::exit(0);
    case Action::version:
        std::puts("span_map_render " SPAN_MAP_VERSION "\nCopyright (c) " SPAN_MAP_COPYRIGHT);
        std::exit(0);
    case Action::usage_error: fail(2, p.message + " (see --help)");
    case Action::render: break;
    }
    return o;
}

} // namespace

int main(int argc, char** argv)
{
    // Registered before the first call that can fail. Until a temporary file exists its name is
    // empty, and removing it does nothing.
    on_failure([] {
        remove_temporary_file();
        if (progress_showing) {
            std::fputc('\n', stderr);
        }
    });
    Options o = parse(argc, argv);
    std::vector<Input> inputs;
    for (int p = 0; p < port_count; ++p) {
        if (o.source[p].given && !o.source[p].constant) {
            inputs.emplace_back();
            // Points into o, which must therefore stay where it is while inputs is used.
            inputs.back().source = &o.source[p];
            inputs.back().option = port_options[p];
            open_input(inputs.back());
        }
    }
    // Before the plugin is loaded, as this sets the o.rate it is instantiated with.
    const uint64_t total = agree_on_length(o, inputs);

    LilvWorld* world = lilv_world_new();
    {
        QuietStderr quiet;
        lilv_world_load_all(world);
    }
    Ports ports;
    LilvInstance* instance = open_plugin(world, o, ports);

    // Before the output is opened: while the temporary file is made, the signals held back are the
    // ones gathered here.
    handle_signals(on_interrupt);
    WavStream sink;
    open_output(o, total, sink);
    lilv_instance_activate(instance);
    NonFinite non_finite;
    render({o, inputs, ports, instance, sink, total, non_finite});
    lilv_instance_deactivate(instance);
    // The instance goes before the world its plugin came from.
    lilv_instance_free(instance);
    lilv_world_free(world);
    for (Input& in : inputs) {
        close_input(in);
    }
    // Closed before commit, which needs the descriptor gone; close may also be the first to report
    // a failed write.
    if (!sink.close()) {
        fail(1, "writing " + output.called() + " failed: " + std::strerror(errno));
    }
    std::string message;
    if (!output.commit(message)) {
        fail(1, message);
    }
    // Only once the output is complete and in place: non-finite samples leave the exit status at
    // 0.
    const std::string warning = non_finite.warning(total, o.rate);
    if (!o.quiet && !warning.empty()) {
        std::fprintf(stderr, "span_map_render: %s\n", warning.c_str());
    }
    return 0;
}
