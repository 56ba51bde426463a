// span_map_render: renders sound files through the span_map plugin, found and
// loaded through lilv exactly as a host finds it.

#include <lilv/lilv.h>
#include <lv2/core/lv2.h>
#include <sndfile.h>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

const char* const usage_text =
    "Usage: span_map_render [OPTION]... -o OUTPUT.wav\n"
    "Maps a signal from one range onto another with the span_map LV2 plugin.\n"
    "\n"
    "Each of the five inputs is a constant or a channel of a sound file:\n"
    "      --in-min=SOURCE   end of the input range that lands on out-min\n"
    "      --in-max=SOURCE   end of the input range that lands on out-max\n"
    "      --out-min=SOURCE  output for an input equal to in-min\n"
    "      --out-max=SOURCE  output for an input equal to in-max\n"
    "  -i, --input=SOURCE    the signal to be mapped\n"
    "SOURCE is a number (-1, 0.5, 2e3, inf), or FILE or FILE:CHANNEL for any\n"
    "file libsndfile reads (WAV, FLAC, AIFF, ...); channels count from 1 and\n"
    "a file of more than one channel needs one named. An input left out is left\n"
    "unconnected, and the plugin reads that port's default.\n"
    "\n"
    "  -o, --output=FILE     write a 32-bit float mono WAV at the files' rate\n"
    "  -b, --block=N         samples per block, as a host's period (default 512)\n"
    "  -r, --rate=HZ         sample rate when no input is a file (default 48000)\n"
    "  -s, --seconds=S       length when no input is a file\n"
    "  -q, --quiet           no progress display\n"
    "  -h, --help            show this help\n"
    "      --version         show the version\n"
    "Values may also follow as the next argument (--in-min -1, -b 256, -b256).\n"
    "\n"
    "All files must have the same sample rate and the same length. The output\n"
    "is written beside its target under a temporary name and renamed at the end,\n"
    "so a failed or interrupted render never leaves a partial file. The plugin\n"
    "is looked up in LV2_PATH, or in ~/.lv2, /usr/local/lib/lv2 and /usr/lib/lv2.\n"
    "\n"
    "Example: span_map_render -i lfo.wav --in-min -1 --in-max 1 \\\n"
    "             --out-min 200 --out-max ramp.wav:2 -o cutoff.wav\n";

constexpr int port_count = 5;
const char* const port_symbols[port_count] = {"in_min", "in_max", "out_min", "out_max", "input"};
const char* const port_options[port_count] = {"--in-min", "--in-max", "--out-min", "--out-max",
                                              "--input"};

std::string temp_path; // removed on every failure
volatile std::sig_atomic_t interrupted = 0;

[[noreturn]] void fail(int status, const std::string& message)
{
    if (!temp_path.empty()) {
        std::remove(temp_path.c_str());
    }
    std::fprintf(stderr, "span_map_render: %s\n", message.c_str());
    std::exit(status);
}

[[noreturn]] void usage_error(const std::string& message)
{
    fail(2, message + " (see --help)");
}

struct Source {
    bool given = false;
    bool constant = false;
    float value = 0.0f;
    std::string path;
    int channel = 0; // from 0
    SNDFILE* file = nullptr;
    SF_INFO info{};
    std::vector<float> frames; // one block of all the file's channels
    std::vector<float> buffer; // the port's samples
};

// A number exactly as a float can hold it; "inf" and "nan" included.
bool parse_number(const std::string& text, float& out)
{
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    if (end != text.c_str() + text.size()) {
        return false;
    }
    if (errno == ERANGE && std::isinf(v)) {
        usage_error("'" + text + "' is too large for a 32-bit float");
    }
    out = v;
    return true;
}

bool parse_count(const std::string& text, long& out)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    out = std::strtol(text.c_str(), nullptr, 10);
    return errno == 0;
}

void parse_source(Source& s, const char* option, const std::string& text)
{
    s.given = true;
    if (parse_number(text, s.value)) {
        s.constant = true;
        return;
    }
    s.path = text;
    const size_t colon = text.rfind(':');
    long channel = 0;
    if (colon != std::string::npos && colon > 0 && parse_count(text.substr(colon + 1), channel)) {
        if (channel < 1) {
            usage_error(std::string(option) + " " + text + ": channels count from 1");
        }
        s.path = text.substr(0, colon);
        s.channel = static_cast<int>(channel);
    }
    s.file = sf_open(s.path.c_str(), SFM_READ, &s.info);
    if (!s.file) {
        if (access(s.path.c_str(), F_OK) != 0) {
            fail(1, std::string(option) + " " + text +
                        ": neither a number nor an existing file");
        }
        fail(1, std::string(option) + " " + text + ": cannot read '" + s.path +
                    "' as sound: " + sf_strerror(nullptr));
    }
    if (s.channel == 0) {
        if (s.info.channels > 1) {
            fail(1, std::string(option) + " " + text + ": the file has " +
                        std::to_string(s.info.channels) + " channels; name one, as " + s.path +
                        ":1");
        }
        s.channel = 1;
    }
    if (s.channel > s.info.channels) {
        fail(1, std::string(option) + " " + text + ": the file has " +
                    std::to_string(s.info.channels) + " channel" +
                    (s.info.channels == 1 ? "" : "s"));
    }
    s.channel -= 1;
}

void on_signal(int)
{
    interrupted = 1;
}

// A temporary file beside the target, with the permissions a new file gets.
int open_temp(const std::string& target)
{
    std::vector<char> name(target.begin(), target.end());
    const std::string suffix = ".tmp.XXXXXX";
    name.insert(name.end(), suffix.begin(), suffix.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        fail(1, "cannot write '" + target + "': " + std::strerror(errno));
    }
    temp_path = name.data();
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    return fd;
}

double now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Options {
    Source source[port_count];
    std::string output;
    long block = 512;
    long rate = 0; // 0: not given
    float seconds = -1.0f; // below 0: not given
    bool quiet = false;
};

enum LongOnly { OPT_IN_MIN = 256, OPT_VERSION = OPT_IN_MIN + 4 };

const option long_options[] = {
    {"in-min", required_argument, nullptr, OPT_IN_MIN},
    {"in-max", required_argument, nullptr, OPT_IN_MIN + 1},
    {"out-min", required_argument, nullptr, OPT_IN_MIN + 2},
    {"out-max", required_argument, nullptr, OPT_IN_MIN + 3},
    {"input", required_argument, nullptr, 'i'},
    {"output", required_argument, nullptr, 'o'},
    {"block", required_argument, nullptr, 'b'},
    {"rate", required_argument, nullptr, 'r'},
    {"seconds", required_argument, nullptr, 's'},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

// The option as the user wrote it, for messages: "--in-min" of "--in-min=x",
// "-b" of "-qb".
std::string written(const char* arg, int short_option)
{
    const std::string text = arg;
    if (text.rfind("--", 0) == 0) {
        return text.substr(0, text.find('='));
    }
    return std::string("-") + static_cast<char>(short_option);
}

void parse_options(int argc, char** argv, Options& o)
{
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":i:o:b:r:s:qh", long_options, nullptr)) != -1) {
        const std::string value = optarg ? optarg : "";
        const int port = c == 'i' ? port_count - 1
                         : c >= OPT_IN_MIN && c < OPT_VERSION ? c - OPT_IN_MIN
                                                              : -1;
        if (port >= 0) {
            if (o.source[port].given) {
                usage_error(std::string(port_options[port]) + " given twice");
            }
            parse_source(o.source[port], port_options[port], value);
            continue;
        }
        switch (c) {
        case 'o': o.output = value; break;
        case 'b':
            if (!parse_count(value, o.block) || o.block < 1 || o.block > 1048576) {
                usage_error("--block " + value + ": give a whole number from 1 to 1048576");
            }
            break;
        case 'r':
            if (!parse_count(value, o.rate) || o.rate < 1 || o.rate > 1536000) {
                usage_error("--rate " + value + ": give a rate in Hz from 1 to 1536000");
            }
            break;
        case 's':
            if (!parse_number(value, o.seconds) || !(o.seconds >= 0.0f) || std::isinf(o.seconds)) {
                usage_error("--seconds " + value + ": give a length in seconds");
            }
            break;
        case 'q': o.quiet = true; break;
        case 'h': std::fputs(usage_text, stdout); std::exit(0);
        case OPT_VERSION:
            std::puts("span_map_render " SPAN_MAP_VERSION "\nCopyright (c) " SPAN_MAP_COPYRIGHT);
            std::exit(0);
        case ':': usage_error("option '" + written(argv[optind - 1], optopt) + "' needs a value");
        default: usage_error("unknown option '" + written(argv[optind - 1], optopt) + "'");
        }
    }
    if (optind < argc) {
        usage_error(std::string("unexpected argument '") + argv[optind] + "'");
    }
    if (o.output.empty()) {
        usage_error("no output file: give -o FILE.wav");
    }
}

// Every file must agree with the first on rate and length; with none, the
// length comes from --seconds. Sets o.rate and returns the length.
long long agree_on_length(Options& o)
{
    const Source* first = nullptr;
    for (const Source& s : o.source) {
        if (!s.file) {
            continue;
        }
        if (!first) {
            first = &s;
            continue;
        }
        if (s.info.samplerate != first->info.samplerate) {
            fail(1, "'" + s.path + "' is at " + std::to_string(s.info.samplerate) + " Hz, '" +
                        first->path + "' at " + std::to_string(first->info.samplerate) + " Hz");
        }
        if (s.info.frames != first->info.frames) {
            fail(1, "'" + s.path + "' has " + std::to_string(s.info.frames) + " samples, '" +
                        first->path + "' " + std::to_string(first->info.frames) +
                        "; all files must be of one length");
        }
    }
    if (first) {
        if (o.rate != 0 && o.rate != first->info.samplerate) {
            fail(1, "--rate " + std::to_string(o.rate) + " differs from the files' " +
                        std::to_string(first->info.samplerate) + " Hz");
        }
        o.rate = first->info.samplerate;
        return first->info.frames;
    }
    if (o.seconds < 0.0f) {
        usage_error("no input is a file, so give the length with --seconds");
    }
    o.rate = o.rate ? o.rate : 48000;
    return std::llround(static_cast<double>(o.seconds) * static_cast<double>(o.rate));
}

// The plugin as a host finds it, with every given input connected to a
// block buffer of its own and the rest left unconnected.
LilvInstance* open_plugin(LilvWorld* world, Options& o, std::vector<float>& out)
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
    const auto port_index = [&](const char* symbol) {
        LilvNode* sym = lilv_new_string(world, symbol);
        const LilvPort* port = lilv_plugin_get_port_by_symbol(plugin, sym);
        lilv_node_free(sym);
        if (!port) {
            fail(1, std::string("the installed plugin has no port '") + symbol + "'");
        }
        return lilv_port_get_index(plugin, port);
    };
    const auto n_block = static_cast<size_t>(o.block);
    out.assign(n_block, 0.0f);
    for (int p = 0; p < port_count; ++p) {
        Source& s = o.source[p];
        if (s.given) {
            s.buffer.assign(n_block, s.value);
            s.frames.resize(s.file ? n_block * static_cast<size_t>(s.info.channels) : 0);
        }
        lilv_instance_connect_port(instance, port_index(port_symbols[p]),
                                   s.given ? s.buffer.data() : nullptr);
    }
    lilv_instance_connect_port(instance, port_index("output"), out.data());
    return instance;
}

// Reads one block of every file into its port's buffer.
void read_block(Options& o, sf_count_t n)
{
    for (Source& s : o.source) {
        if (!s.file) {
            continue;
        }
        if (sf_readf_float(s.file, s.frames.data(), n) != n) {
            fail(1, "reading '" + s.path + "' failed: " + sf_strerror(s.file));
        }
        const auto channels = static_cast<size_t>(s.info.channels);
        for (size_t k = 0; k < static_cast<size_t>(n); ++k) {
            s.buffer[k] = s.frames[k * channels + static_cast<size_t>(s.channel)];
        }
    }
}

// Block after block into out_file, with progress on a terminal.
void render(Options& o, LilvInstance* instance, const std::vector<float>& out,
            SNDFILE* out_file, long long total)
{
    const bool show = !o.quiet && isatty(STDERR_FILENO) && total > 0;
    const auto rate = static_cast<double>(o.rate);
    double shown = now();
    for (long long done = 0; done < total;) {
        if (interrupted) {
            fail(130, "interrupted; nothing written");
        }
        const auto n = static_cast<sf_count_t>(std::min<long long>(o.block, total - done));
        read_block(o, n);
        lilv_instance_run(instance, static_cast<uint32_t>(n));
        if (sf_writef_float(out_file, out.data(), n) != n) {
            fail(1, "writing '" + o.output + "' failed: " + sf_strerror(out_file));
        }
        done += n;
        if (show && (now() - shown > 0.1 || done == total)) {
            shown = now();
            std::fprintf(stderr, "\rspan_map_render: %3lld%%  %.1f of %.1f s", done * 100 / total,
                         static_cast<double>(done) / rate, static_cast<double>(total) / rate);
        }
    }
    if (show) {
        std::fputc('\n', stderr);
    }
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    parse_options(argc, argv, o);
    const long long total = agree_on_length(o);

    LilvWorld* world = lilv_world_new();
    lilv_world_load_all(world);
    std::vector<float> out;
    LilvInstance* instance = open_plugin(world, o, out);

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGHUP, on_signal);
    SF_INFO out_info{};
    out_info.samplerate = static_cast<int>(o.rate);
    out_info.channels = 1;
    out_info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* out_file = sf_open_fd(open_temp(o.output), SFM_WRITE, &out_info, SF_TRUE);
    if (!out_file) {
        fail(1, "cannot write '" + o.output + "': " + sf_strerror(nullptr));
    }
    lilv_instance_activate(instance);
    render(o, instance, out, out_file, total);
    lilv_instance_deactivate(instance);
    lilv_instance_free(instance);
    lilv_world_free(world);
    for (Source& s : o.source) {
        if (s.file) {
            sf_close(s.file);
        }
    }
    sf_write_sync(out_file);
    if (sf_close(out_file) != 0) {
        fail(1, "writing '" + o.output + "' failed");
    }
    if (std::rename(temp_path.c_str(), o.output.c_str()) != 0) {
        fail(1, "cannot write '" + o.output + "': " + std::strerror(errno));
    }
    temp_path.clear();
    return 0;
}
