/*
 * Turns argv into an Options, or into one message saying why it was refused, and holds the help
 * text. parse_command_line drives getopt_long and hands each option to take_option, which passes
 * the ports on to parse_source and checks the other values itself. A Parsed whose action is not
 * render ends the parse early, so nothing here prints or exits. The long_options table serves both
 * the parsing and the wording of errors, and checks that span several options wait until the loop
 * is over.
 */
#include "command_line.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <vector>

// A default as the text of the help.
#define SPAN_MAP_TEXT_OF(value) #value
// The extra level makes the preprocessor expand value before # quotes it; with one level the help
// would show the macro's name instead of its number.
#define SPAN_MAP_TEXT(value) SPAN_MAP_TEXT_OF(value)

namespace span_map_render {

// Both arrays and Options::source share one index per port. take_option computes that index from
// the option code, so the order here must follow the codes in long_options, with input last.
const char* const port_symbols[port_count] = {"in_min", "in_max", "out_min", "out_max", "input"};
const char* const port_options[port_count] = {"--in-min", "--in-max", "--out-min", "--out-max",
                                              "--input"};

namespace {

// Codes start at 256, above any character, so they cannot clash with a short option's letter. 256
// to 259 are the four range ports in array order, and 260 is the version.
enum LongOnly { OPT_IN_MIN = 256, OPT_VERSION = OPT_IN_MIN + 4 };

// A null flag makes getopt_long return the last field, so a long option and its short letter
// arrive as the same code. The loops below, like getopt_long, stop at the row with the null name.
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

// Empty text is refused too, so "take.wav:" is read as a plain file name and not as one with a
// channel.
bool all_digits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A whole number from 1 to max, with no sign, space or other character.
bool parse_whole(const std::string& text, uint32_t max, uint32_t& out)
{
    if (!all_digits(text)) {
        return false;
    }
    // v is at most max, a 32-bit value, before each step, so v * 10 + 9 fits in 64 bits. Testing
    // after every digit keeps that true however long the text is.
    uint64_t v = 0;
    for (const char c : text) {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > max) {
            return false;
        }
    }
    // Catches "0" and "000"; leading zeros are otherwise harmless, so "007" gives 7.
    if (v < 1) {
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

// Digits as a count, stopping at UINT64_MAX however many there are.
uint64_t saturating_count(const std::string& digits)
{
    uint64_t v = 0;
    for (const char c : digits) {
        const auto d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, as the product itself could wrap. With v =
        // 1844674407370955161, a next digit of 5 passes and gives exactly UINT64_MAX, while 6
        // lowers the limit to 1844674407370955160 and saturates.
        if (v > (UINT64_MAX - d) / 10) {
            return UINT64_MAX;
        }
        v = v * 10 + d;
    }
    return v;
}

enum class Number { ok, not_a_number, blank, too_large, too_small };

// The range from tab to carriage return holds the same five characters as the sets searched in
// parse_number, whatever the locale; the two must stay in step.
bool blank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The unnamed pointer only selects the overload for T. Reading a float with strtof rounds once,
// where going through double could round twice.
double read_number(const char* text, char** end, double*) { return std::strtod(text, end); }
float read_number(const char* text, char** end, float*) { return std::strtof(text, end); }

// The whole text as a number of type T, as strtof or strtod reads it ("inf"
// and "nan" included), with blanks at neither end.
template <typename T>
Number parse_number(const std::string& text, T& out)
{
    if (text.empty()) {
        return Number::not_a_number;
    }
    // strtod skips leading blanks by itself, so they have to be caught before the call. The
    // trimmed middle is parsed only to choose the reason: " 5" is blank, " a" is not_a_number. It
    // has no blank at its ends, so the recursion goes one level deep, and out stays untouched.
    if (blank(text.front()) || blank(text.back())) {
        const size_t first = text.find_first_not_of(" \t\n\v\f\r");
        const size_t last = text.find_last_not_of(" \t\n\v\f\r");
        T ignored;
        return first != std::string::npos &&
                       parse_number(text.substr(first, last - first + 1), ignored) != Number::not_a_number
                   ? Number::blank
                   : Number::not_a_number;
    }
    // The conversion sets errno on a range error but does not clear it on success, so an old
    // ERANGE would be taken for this one's.
    errno = 0;
    char* end = nullptr;
    const T v = read_number(text.c_str(), &end, static_cast<T*>(nullptr));
    // Fails for "1x", where reading stops early, and for "x", where end stays at the start.
    // Comparing with size() also refuses text with a NUL inside.
    if (end != text.c_str() + text.size()) {
        return Number::not_a_number;
    }
    // A subnormal result is a value the type holds; only 0 and an infinity
    // in its place are not.
    if (errno == ERANGE && std::isinf(v)) {
        return Number::too_large;
    }
    if (errno == ERANGE && v == 0) {
        return Number::too_small;
    }
    out = v;
    return Number::ok;
}

// Why text after option is not a number of that type; "" if it is one.
std::string number_problem(Number n, const std::string& option, const std::string& text,
                           const char* type)
{
    const std::string value = option + " '" + text + "': ";
    switch (n) {
    case Number::ok: return "";
    case Number::blank: return value + "a number may not begin or end with a blank";
    case Number::too_large: return value + "too large for a " + type;
    case Number::too_small: return value + "too small for a " + type + ", where it would be 0";
    case Number::not_a_number: break;
    }
    return value + "not a number";
}

} // namespace

// The readings are tried in order: number, whole file name, then NAME:N. So "5" is a constant even
// if a file has that name, while "./5" is a path. After a refusal s may be partly filled.
bool parse_source(Source& s, const std::string& option, const std::string& text,
                  ExistsFunction exists, std::string& message)
{
    s.given = true;
    s.text = text;
    if (text.empty()) {
        message = option + " needs a number or a file, not nothing";
        return false;
    }
    const Number number = parse_number(text, s.value);
    if (number == Number::ok) {
        s.constant = true;
        return true;
    }
    // Not a number, so a file; a number that is no file is refused here.
    if (number != Number::not_a_number && !exists(text)) {
        message = number_problem(number, option, text, "32-bit float");
        return false;
    }
    s.path = text;
    // The last colon splits, so "a:b:3" is channel 3 of "a:b". With a colon at the very start
    // there would be no name left, so ":2" stays a whole path.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || !all_digits(text.substr(colon + 1))) {
        return true;
    }
    const std::string name = text.substr(0, colon);
    // The channel reading wins when both files exist and also when neither does; in the last case
    // path is the name without ":N".
    if (!exists(name) && exists(text)) {
        return true; // a file whose name ends in ":N"
    }
    s.path = name;
    s.channel = saturating_count(text.substr(colon + 1));
    if (s.channel == 0) {
        message = option + " " + text + ": channels count from 1";
        return false;
    }
    return true;
}

bool frames_for(double seconds, uint32_t rate, uint64_t& frames)
{
    // Rounds to the nearest sample: 0.5 s at 48000 Hz is 24000. The negated test below also
    // refuses NaN, and 2^61 is exact as a double, so the limit is sharp and the cast stays in
    // range. frames is written only on success.
    const double n = std::round(seconds * static_cast<double>(rate));
    if (!(n >= 0.0) || n > static_cast<double>(max_frames)) {
        return false;
    }
    frames = static_cast<uint64_t>(n);
    return true;
}

namespace {

// Edits (insert, delete, change, swap of neighbours) from a to b.
size_t distance(const std::string& a, const std::string& b)
{
    // d[i][j] is the cost of turning the first i characters of a into the first j of b. Against an
    // empty prefix that is the other's length, hence i + j on the edges.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) {
        for (size_t j = 0; j <= b.size(); ++j) {
            if (i == 0 || j == 0) {
                d[i][j] = i + j;
                continue;
            }
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Two crossed neighbours cost one edit instead of two changes: "rtae" is 1 from
            // "rate". The bounds on i and j keep the look two rows and columns back inside the
            // table.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The long option nearest to a misspelt name, if one is near enough.
std::string nearest_option(const std::string& name)
{
    std::string best;
    // Starting at 3 with a strict comparison admits at most two edits, and on a tie keeps the
    // option listed first.
    size_t best_distance = 3;
    for (const option* o = long_options; o->name; ++o) {
        const size_t d = distance(name, o->name);
        if (d < best_distance) {
            best = o->name;
            best_distance = d;
        }
    }
    return best;
}

// Why getopt_long refused a long option ("--name" or "--name=value"): no
// option begins so, several do, or it takes no value.
std::string long_option_problem(const std::string& arg)
{
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::vector<const option*> matches;
    for (const option* o = long_options; o->name; ++o) {
        const std::string candidate = o->name;
        // An exact name beats longer ones it begins, as in getopt_long, so matches found earlier
        // are dropped.
        if (candidate == name) {
            matches.assign(1, o);
            break;
        }
        // An empty name, as in "--=x", is a prefix of everything and would be called ambiguous.
        // "--in=3" matches in-min, in-max and input, and the message lists all three.
        if (!name.empty() && candidate.compare(0, name.size(), name) == 0) {
            matches.push_back(o);
        }
    }
    const std::string written = "--" + name;
    // Reached for "--quiet=1" and also for a unique abbreviation such as "--qu=1"; the message
    // gives the full name.
    if (matches.size() == 1 && matches[0]->has_arg == no_argument && eq != std::string::npos) {
        return "option '--" + std::string(matches[0]->name) + "' takes no value";
    }
    if (matches.size() > 1) {
        std::string list;
        for (const option* o : matches) {
            list += (list.empty() ? "--" : ", --") + std::string(o->name);
        }
        return "option '" + written + "' is ambiguous: it could be " + list;
    }
    const std::string near = nearest_option(name);
    return "unknown option '" + written + "'" + (near.empty() ? "" : "; did you mean --" + near + "?");
}

// The option as the user wrote it, for messages: "--in-min" of
// "--in-min=x", "-b" of "-qb".
std::string written(const char* arg, int short_option)
{
    const std::string text = arg ? arg : "";
    if (text.rfind("--", 0) == 0) {
        return text.substr(0, text.find('='));
    }
    // For a short option the argv element may be a whole group, so the letter getopt_long left in
    // optopt is used instead.
    return std::string("-") + static_cast<char>(short_option);
}

// Gives the long name even if the short letter was typed, so "-b 1 --block 2" is reported as
// --block.
std::string long_name(int c)
{
    for (const option* o = long_options; o->name; ++o) {
        if (o->val == c) {
            return o->name;
        }
    }
    return std::string(1, static_cast<char>(c));
}

Parsed usage(const std::string& message)
{
    return {Action::usage_error, message};
}

} // namespace

namespace {

// One option getopt_long has read, with its value; Action::render to go on.
Parsed take_option(int c, const std::string& value, Options& o, ExistsFunction exists)
{
    // Maps the code to the shared port index: 'i' gives 4, 258 gives 2 (out-min), and 260, the
    // version, falls outside the range and gives -1.
    const int port = c == 'i' ? port_count - 1
                     : c >= OPT_IN_MIN && c < OPT_VERSION ? c - OPT_IN_MIN
                                                          : -1;
    if (port >= 0) {
        std::string message;
        if (!parse_source(o.source[port], port_options[port], value, exists, message)) {
            return usage(message);
        }
        return {};
    }
    switch (c) {
    case 'o': o.output = value; break;
    case 'b':
        if (!parse_whole(value, max_block, o.block)) {
            return usage("--block " + value + ": give a whole number from 1 to " +
                         std::to_string(max_block));
        }
        break;
    case 'r':
        if (!parse_whole(value, max_rate, o.rate)) {
            return usage("--rate " + value + ": give a rate in Hz from 1 to " +
                         std::to_string(max_rate));
        }
        break;
    case 's': {
        o.seconds_text = value;
        const std::string problem =
            number_problem(parse_number(value, o.seconds), "--seconds", value, "64-bit float");
        if (!problem.empty()) {
            return usage(problem);
        }
        // Written as a negation so that NaN, which parse_number accepts, is refused too. As
        // negative lengths never pass, a value below 0 in a completed parse still means the option
        // was not given.
        if (!(o.seconds >= 0.0) || std::isinf(o.seconds)) {
            return usage("--seconds " + value + ": give a length in seconds, 0 or more");
        }
        break;
    }
    case 'q': o.quiet = true; break;
    case 'h': return {Action::help, ""};
    case OPT_VERSION: return {Action::version, ""};
    default: break;
    }
    return {};
}

} // namespace

Parsed parse_command_line(int argc, char** argv, Options& o, ExistsFunction exists)
{
    optind = 0; // from the start, even when called again
    // Stops getopt_long printing its own errors; the caller gets them as text in the Parsed
    // instead.
    opterr = 0;
    // "+": no reordering, so the element getopt_long works on is the one
    // optind named before the call, for a long option and within a group
    // of short ones alike.
    int at = 1;
    int c;
    std::vector<int> seen;
    // The ":" after "+" makes a missing value return ':' instead of '?', which lets the two cases
    // below have different messages.
    while ((c = getopt_long(argc, argv, "+:i:o:b:r:s:qh", long_options, nullptr)) != -1) {
        // at still holds optind from before this call. In "-qb", optind stays on the element after
        // q is read, so b is also traced to it.
        const char* arg = argv[at];
        at = optind;
        if (c == ':') {
            return usage("option '" + written(arg, optopt) + "' needs a value");
        }
        if (c == '?') {
            const std::string text = arg;
            return usage(text.rfind("--", 0) == 0 ? long_option_problem(text)
                                                  : "unknown option '" + written(arg, optopt) + "'");
        }
        // Which of two values was meant cannot be known.
        if (std::find(seen.begin(), seen.end(), c) != seen.end()) {
            return usage("--" + long_name(c) + " given twice");
        }
        seen.push_back(c);
        const Parsed p = take_option(c, optarg ? optarg : "", o, exists);
        // Help and version return here, so "-h" needs no output file and hides mistakes after it,
        // but not those before it.
        if (p.action != Action::render) {
            return p;
        }
    }
    // Parsing stops at the first argument that is not an option, so options after a stray word are
    // not read and the word itself is reported.
    if (optind < argc) {
        return usage(std::string("unexpected argument '") + argv[optind] + "'");
    }
    if (o.output.empty()) {
        return usage("no output file: give -o FILE.wav, or -o - for standard output");
    }
    // Done after the loop so that the order of --seconds and the sources makes no difference.
    if (o.seconds >= 0.0 && std::any_of(std::begin(o.source), std::end(o.source), [](const Source& s) {
            return s.given && !s.constant;
        })) {
        return usage("--seconds " + o.seconds_text + ": the files give the length, so leave it out");
    }
    return {};
}

// The two defaults come from the build's macros, but the other figures are typed by hand and must
// follow the code. The limit of 2^61 samples is max_frames: at 48000 Hz about 4.8e13 seconds, or
// 1.5 million years.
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
    "  -o, --output=FILE     write a 32-bit float mono WAV at the files' rate;\n"
    "                        - writes it to standard output\n"
    "  -b, --block=N         samples per block, as a host's period (default " SPAN_MAP_TEXT(
        SPAN_MAP_RENDER_DEFAULT_BLOCK) ")\n"
    "  -r, --rate=HZ         sample rate when no input is a file (default " SPAN_MAP_TEXT(
        SPAN_MAP_RENDER_DEFAULT_RATE) ")\n"
    "  -s, --seconds=S       length when no input is a file (refused when one is),\n"
    "                        at most 2^61 samples (1.5 million years at 48000 Hz)\n"
    "  -q, --quiet           no progress display, and no warning of NaN or\n"
    "                        infinite output\n"
    "  -h, --help            show this help\n"
    "      --version         show the version\n"
    "Values may also follow as the next argument (--in-min -1, -b 256, -b256).\n"
    "Each option is given at most once; numbers have no blanks around them.\n"
    "\n"
    "All files must have the same sample rate and the same length; files of no\n"
    "samples, or --seconds 0, give an output of no samples. An output past 4 GiB\n"
    "is written as RF64. The same inputs always give the same bytes.\n"
    "\n"
    "The whole output is reserved on its file system before the first sample, so\n"
    "a render with no room is refused at once, with the size it needs and the\n"
    "space free. Output samples that are NaN or infinite (a zero-width input\n"
    "range gives them) are counted, and one warning names the first; the exit\n"
    "status stays 0.\n"
    "\n"
    "As with cp, a target you may not write is refused. A regular output file is\n"
    "written beside its target under a temporary name and renamed at the end,\n"
    "keeping the target's permissions, so a failed or interrupted render never\n"
    "leaves a partial file; only SIGKILL can leave the temporary file behind. A\n"
    "target with other hard links is written into once the render is complete,\n"
    "so every link shows it. A device, a FIFO or standard output is written\n"
    "directly. The plugin is looked up in LV2_PATH, or in ~/.lv2,\n"
    "/usr/local/lib/lv2 and /usr/lib/lv2.\n"
    "\n"
    "Example: span_map_render -i lfo.wav --in-min -1 --in-max 1 \\\n"
    "             --out-min 200 --out-max ramp.wav:2 -o cutoff.wav\n";

} // namespace span_map_render
