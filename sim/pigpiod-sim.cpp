// pigpiod-sim: a stand-in for the pigpio GPIO daemon with a simulated
// DHT11/DHT22-style sensor on one GPIO. It speaks the daemon's socket
// protocol on 127.0.0.1, so the logger and its tests run unchanged against
// it and against the real daemon on a Raspberry Pi; with --chip-layout it
// also serves the kernel's GPIO character device to the chip shim.
#include "sim_answer.h"
#include "sim_chip.h"
#include "sim_line.h"
#include "sim_log.h"
#include "sim_protocol.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Status 2 marks a start-up refused for what the user asked: a bad option, or a log file that
// cannot be opened. Failures of the pipe, the socket, the chips or the port file give status 1, so
// a script can tell the two apart.
constexpr int kExitBadArguments = 2;
constexpr uint16_t kDefaultPort = 8888; // the real daemon's
constexpr unsigned kDefaultSensorGpio = 4;
constexpr uint64_t kDefaultSeed = 1;
// In milliseconds. parse_options multiplies by 1000, so the longest limit the sensor gets is
// 10,000,000 us.
constexpr long kMaxMinLowMs = 10000;
constexpr int kDefaultSampleUs = 5;    // the real daemon's default (pigpiod -s)
constexpr int kDefaultKeepAliveS = 60; // the real daemon's
constexpr int kMaxKeepAliveS = 86400;
// Not a plain range: 3, 6, 7 and 9 lie between accepted values, so parse_options searches this
// table after its range check.
constexpr unsigned kSamplePeriodsUs[] = {1, 2, 4, 5, 8, 10}; // what pigpiod -s accepts
// A board's interrupts when idle: edge detection comes on about this long
// after the switch to input, and each timestamp is late by up to this much.
constexpr long kDefaultArmingUs = 10;
constexpr long kDefaultLatencyUs = 5;
// Bounds the arming, latency and outlier delays. Arming and latency are multiplied by 1000 as
// long; at this limit that gives 1,000,000,000 ns, which still fits a 32-bit long. A limit above
// 2,147,483 would overflow there.
constexpr long kMaxBoardDelayUs = 1000000;
constexpr long kMillion = 1000000;

// The defaults and ranges quoted in this text are typed by hand, not built from the constants
// above. Changing kDefaultPort, kDefaultSampleUs or a limit means changing the matching words here
// too.
const char kUsage[] =
    "Usage: pigpiod-sim [OPTION]...\n"
    "Simulated pigpio GPIO daemon with a DHT11/DHT22-style sensor on one GPIO.\n"
    "Listens on 127.0.0.1 and speaks the daemon's socket protocol.\n"
    "\n"
    "By default the sensor behaves like a real one: reported ticks lie on the\n"
    "daemon's sampling grid; pulse lengths spread as real sensors' do (seeded);\n"
    "a DHT11 answers start signals of 18 ms and more, the DHT22 family from 1 ms\n"
    "(and by chance from 200 us); no answer within 2 s (DHT11: 1 s) of the\n"
    "previous one; drift answers carry what the sensor measured when it was last\n"
    "asked; a quiet report stream gets a keep-alive report once a minute.\n"
    "\n"
    "  --ideal             the ideal sensor instead: exact ticks, the datasheets'\n"
    "                      nominal pulses, every start signal answered at once,\n"
    "                      drift answers fresh, no keep-alive reports\n"
    "  --sample-us S       the daemon's sampling period: 1, 2, 4, 5, 8 or 10 us\n"
    "                      (default 5; 1 with --ideal or --chip-layout)\n"
    "  --keep-alive-s N    seconds of quiet before a keep-alive report, 0: none\n"
    "                      (default 60; 0 with --ideal)\n"
    "  --power-gpio G      the sensor is fed from GPIO G (0-31): powered only while\n"
    "                      G is an output not at the off level, and answering from\n"
    "                      1 s after power-up (default: always powered)\n"
    "  --power-off-level L the level of the power GPIO that cuts the supply, 0 or 1\n"
    "                      (default 0)\n"
    "  --answer ANSWER     what the sensor answers to a start signal (repeatable:\n"
    "                      one answer per start signal in order, the last repeats;\n"
    "                      default none)\n"
    "  --answers-file FILE the same, one answer per line of FILE, in order (blank\n"
    "                      lines and lines starting with # are skipped); mixes\n"
    "                      with --answer in the order given\n"
    "  --jitter US         random +-US on every high pulse of every answer (default 0)\n"
    "  --seed N            random seed; equal seeds repeat runs exactly (default 1)\n"
    "  --min-low-ms N      answer only start signals held low at least N ms;\n"
    "                      shorter ones get no answer and use up no answer (default 0)\n"
    "  --gpio N            the sensor's GPIO, 0-31 (default 4)\n"
    "  --port N            TCP port on 127.0.0.1 (default 8888; 0: a free one, printed\n"
    "                      on stdout unless --port-file is given)\n"
    "  --port-file FILE    write the port and a newline to FILE once listening\n"
    "  --tick-start N      the tick counter's value at start-up, 0-4294967295\n"
    "                      (default: the monotonic clock in us, mod 2^32)\n"
    "  --log FILE          append an event log to FILE (\"-\": stderr)\n"
    "  --chip-layout L     also serve the kernel's GPIO character device with the\n"
    "                      chips of board L to the chip shim: pi4 (pinctrl-bcm2711\n"
    "                      as gpiochip0, the expander as gpiochip1), pi5-old (the\n"
    "                      SoC's gpiochip0-3, pinctrl-rp1 as gpiochip4) or pi5-new\n"
    "                      (pinctrl-rp1 as gpiochip0, the SoC's gpiochip10-13); the\n"
    "                      sensor's GPIO is that line of the header's chip\n"
    "  --chip-socket PATH  the Unix socket the shim reaches the chips on (needed\n"
    "                      with --chip-layout)\n"
    "  --chip-arming-us N  edges in the first N us after the switch to input go\n"
    "                      unreported (default 10; 0 with --ideal)\n"
    "  --chip-latency-us N each event's timestamp late by a uniform 0 to N us\n"
    "                      (default 5; 0 with --ideal)\n"
    "  --chip-outliers-per-million N  that many interrupts in a million run\n"
    "                      --chip-outlier-us later still (default 0)\n"
    "  --chip-outlier-us N (default 100)\n"
    "  --chip-lost-edges 0|1  1: an edge while the previous one's interrupt is\n"
    "                      pending is lost (default 1)\n"
    "  --chip-level-direction 0|1  1: with both edges asked for, an event's\n"
    "                      direction is the line's level when its interrupt runs\n"
    "                      (default 1)\n"
    "  --chip-no-v2        a kernel without uAPI v2: its ioctls fail with ENOTTY\n"
    "  --chip-no-permission  opening a chip fails with EACCES (group gpio, 0660)\n"
    "  --chip-used C:L:NAME  line L of gpiochipC is held by consumer NAME\n"
    "                      (repeatable)\n"
    "  --help              show this text\n"
    "\n"
    "ANSWER is KIND[:ARGS][+MOD...]:\n"
    "  none                no answer; the line just rises on release\n"
    "  bytes:B1,B2,B3,B4,B5  these five hex bytes, as they are\n"
    "  dht22:T,H           DHT22 frame for T degrees C and H %, one decimal each\n"
    "  dht11:T,H           DHT11 frame for whole T and H\n"
    "  drift               DHT22 readings of a room warming from 18 C and drying\n"
    "                      from 60 % over five minutes, and back (--ideal: drifting\n"
    "                      slowly around 21.5 C and 48 %, a step each answer)\n"
    "  gaps:G1,G2,...      rising edges G us apart, the first G1 after the release\n"
    "  capture:FILE:N      answer N of a capture file (lines \"N | bytes | T H |\n"
    "                      rising edges in us from the release\"), a DHT11's if\n"
    "                      the file's comments say \"(DHT11)\"\n"
    "MOD:\n"
    "  +badsum             flip the checksum byte\n"
    "  +drop=N             leave out the N-th rising edge after the release\n"
    "  +extra=N            add a 0-bit-like pulse after the N-th rising edge\n"
    "  +noise=N            add N glitches (2-5 us low spikes)\n"
    "  +jitter=US          this answer's jitter instead of --jitter\n"
    "  +nolow              leave out the 80 us low / 80 us high response\n"
    "  +latch=K            latch up once K answers came since power-up: no answer\n"
    "                      until the supply is cut for 1 s or more\n"
    "dht11 and DHT11 captures follow the DHT11's rules, all others the DHT22's.\n"
    "drop and extra apply in the order written; +nolow must come before them.\n"
    "\n"
    "Commands served: MODES MODEG PUD READ WRITE WDOG BR1 BR2 TICK HWVER PIGPV NO NB\n"
    "NP NC NOIB; any other gets PI_UNKNOWN_COMMAND (-88). Log events: cmd, start\n"
    "(one per start signal; answer=short, soon, unpowered, warming or latched when\n"
    "refused), frame (after an answer's last edge), abort (the host took the line\n"
    "back mid-frame), power (the power GPIO changed), latch, client, listen, exit.\n"
    "SIGTERM or SIGINT stops the daemon (exit status 0).\n";

// What the command line asked for, filled in by parse_options. Fields that start at -1 mean "not
// given", because 0 is a valid request for most of them; parse_options settles the mode-dependent
// ones after the last argument, so --ideal works wherever it stands.
struct Options {
    SensorConfig sensor;
    bool ideal = false;
    int sample_us = -1; // -1: as the mode has it
    int keep_alive_s = -1;
    // 0 asks for a free port. The number really bound comes back from server_listen, so code that
    // reports the port must not use this field.
    unsigned port = kDefaultPort;
    std::string port_file;
    std::string log_path;
    // Wider than the 32-bit tick counter so that -1 can mean "not given" while 0 to 4294967295 all
    // stay usable. It goes to line_init unresolved.
    long long tick_start = -1;
    ChipConfig chips;
    long arming_us = -1; // -1: as the mode has it
    long latency_us = -1;
};

// Read end first, write end second. Global because a signal handler gets no argument through which
// main could hand it the descriptor.
int g_stop_pipe[2] = {-1, -1};

// Turns a signal into a byte on a pipe whose read end server_run holds. The shutdown work then
// happens in main, in ordinary context, and not here, where locking, allocating or stdio could
// deadlock on whatever the signal interrupted. write() is among the calls allowed in a handler.
void on_stop_signal(int) {
    // The handler may run between a failing call and the code that reads its errno; without saving
    // and restoring, that code would see the error of this write instead.
    int saved = errno;
    char byte = 1;
    ssize_t ignored = write(g_stop_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

// Ends the process, so callers need no error path: code after a call to it may rely on the
// condition it tested. It is meant for start-up, before the line and chips run, since std::exit
// skips main's orderly stop.
[[noreturn]] void bad_arguments(const std::string &message) {
    std::fprintf(stderr, "pigpiod-sim: %s\nTry 'pigpiod-sim --help'.\n", message.c_str());
    std::exit(kExitBadArguments);
}

// Accepts decimal from 0 to max and exits through bad_arguments otherwise, so callers can narrow
// the result without a further check as long as max fits their type. Base 10 means "010" is ten,
// and "0x10" is refused because conversion stops at the x.
unsigned long long parse_number(const std::string &option, const std::string &text,
                                unsigned long long max) {
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a leftover value would
    // make a good number look bad.
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // Each test closes a gap in strtoull. Empty text converts to 0 with end at the terminator.
    // "-1" wraps to the largest unsigned value, which --seed would take as in range. A number too
    // large also returns that value, and errno alone tells the difference.
    if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || value > max) {
        bad_arguments(option + " needs a whole number from 0 to " + std::to_string(max) +
                      ", not '" + text + "'");
    }
    return value;
}

// Shared by --answer and --answers-file, so answers from both land in one list in command-line
// order, which is the order the start signals use them. The text in where tells the user which
// source the bad answer came from.
void add_answer(Options &options, const std::string &text, const std::string &where) {
    Answer answer;
    std::string error;
    if (!parse_answer(text, answer, error)) {
        bad_arguments("bad " + where + " '" + text + "': " + error);
    }
    options.sensor.answers.push_back(answer);
}

// A long script would not fit on a command line (the kernel limits the
// arguments to a few megabytes); a file has no such limit.
void add_answers_file(Options &options, const std::string &path) {
    std::ifstream in(path);
    if (!in) {
        bad_arguments("cannot read --answers-file '" + path + "': " + std::strerror(errno));
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // getline removes the newline but leaves the carriage return of a CRLF file, which would
        // otherwise become part of the answer. Done before the blank test, so an empty CRLF line
        // is skipped as well.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        add_answer(options, line, "answer at " + path + ":" + std::to_string(number));
    }
    // The loop ends the same way at the end of the file and on a read error. Without this test a
    // half-read script would run as if it were complete, its last answer repeating too early.
    if (in.bad()) {
        bad_arguments("cannot read --answers-file '" + path + "'");
    }
}

ChipUsedLine parse_used_line(const std::string &text) {
    size_t first = text.find(':');
    size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos || second + 1 == text.size()) {
        bad_arguments("--chip-used needs CHIP:LINE:CONSUMER, not '" + text + "'");
    }
    ChipUsedLine used;
    // The limit of 63 is a coarse bound on the number. Whether the chip and line exist depends on
    // the layout, which may come later on the command line, so parse_options checks that at the
    // end.
    used.chip = static_cast<unsigned>(parse_number("--chip-used", text.substr(0, first), 63));
    used.line = static_cast<unsigned>(
        parse_number("--chip-used", text.substr(first + 1, second - first - 1), 63));
    used.consumer = text.substr(second + 1);
    return used;
}

// Works in two stages. The loop stores each option as it comes, exiting at the first bad one; the
// code after it checks options against each other and fills in defaults that depend on the mode.
// Anything that needs two options belongs in the second stage, as their order is free.
Options parse_options(int argc, char **argv) {
    Options options;
    options.sensor.gpio = kDefaultSensorGpio;
    options.sensor.seed = kDefaultSeed;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (arg == "--ideal") {
            options.ideal = true;
            continue;
        }
        // Flags without a value must be dealt with before the value is fetched below, or they
        // would swallow the next argument. A new flag needs the same treatment.
        if (arg == "--chip-no-v2" || arg == "--chip-no-permission") {
            (arg == "--chip-no-v2" ? options.chips.no_v2 : options.chips.no_permission) = true;
            continue;
        }
        std::string value;
        // The first equals sign splits the option, so later ones stay in the value:
        // "--answer=drift+drop=3" gives "--answer" and "drift+drop=3".
        size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        } else if (i + 1 < argc) {
            // Takes the next word whatever it looks like. "--gpio --ideal" therefore fails in
            // parse_number with '--ideal' as the bad number, rather than turning on the ideal
            // mode.
            value = argv[++i];
        } else {
            bad_arguments(arg.rfind("--", 0) == 0 ? arg + " needs a value"
                                                  : "unexpected argument '" + arg + "'");
        }
        if (arg == "--answer") {
            add_answer(options, value, "--answer");
        } else if (arg == "--answers-file") {
            add_answers_file(options, value);
        } else if (arg == "--jitter") {
            options.sensor.default_jitter_us = static_cast<int>(parse_number(arg, value, 1000));
        } else if (arg == "--seed") {
            options.sensor.seed = parse_number(arg, value, UINT64_MAX);
        } else if (arg == "--min-low-ms") {
            options.sensor.min_low_us =
                static_cast<int64_t>(parse_number(arg, value, kMaxMinLowMs)) * 1000;
        } else if (arg == "--sample-us") {
            options.sample_us = static_cast<int>(parse_number(arg, value, 10));
            // The range check above lets 3 or 7 through; this lookup refuses them.
            if (std::find(std::begin(kSamplePeriodsUs), std::end(kSamplePeriodsUs),
                          static_cast<unsigned>(options.sample_us)) == std::end(kSamplePeriodsUs)) {
                bad_arguments("--sample-us needs 1, 2, 4, 5, 8 or 10, not '" + value + "'");
            }
        } else if (arg == "--keep-alive-s") {
            options.keep_alive_s = static_cast<int>(parse_number(arg, value, kMaxKeepAliveS));
        } else if (arg == "--power-gpio") {
            options.sensor.power_gpio =
                static_cast<int>(parse_number(arg, value, kBankGpioCount - 1));
        } else if (arg == "--power-off-level") {
            options.sensor.power_off_level = parse_number(arg, value, 1) != 0;
        } else if (arg == "--gpio") {
            options.sensor.gpio =
                static_cast<unsigned>(parse_number(arg, value, kBankGpioCount - 1));
        } else if (arg == "--port") {
            options.port = static_cast<unsigned>(parse_number(arg, value, 65535));
        } else if (arg == "--port-file") {
            options.port_file = value;
        } else if (arg == "--tick-start") {
            options.tick_start = static_cast<long long>(parse_number(arg, value, UINT32_MAX));
        } else if (arg == "--log") {
            options.log_path = value;
        } else if (arg == "--chip-layout") {
            // Refused at once, so past the loop the layout is either empty or a known name.
            if (!chip_layout_known(value)) {
                bad_arguments("--chip-layout needs pi4, pi5-old or pi5-new, not '" + value + "'");
            }
            options.chips.layout = value;
        } else if (arg == "--chip-socket") {
            options.chips.socket_path = value;
        } else if (arg == "--chip-arming-us") {
            options.arming_us = static_cast<long>(parse_number(arg, value, kMaxBoardDelayUs));
        } else if (arg == "--chip-latency-us") {
            options.latency_us = static_cast<long>(parse_number(arg, value, kMaxBoardDelayUs));
        } else if (arg == "--chip-outlier-us") {
            // Converted to nanoseconds right here, unlike arming and latency, because its default
            // does not depend on --ideal and needs no "not given" state.
            options.chips.board.outlier_ns =
                static_cast<int64_t>(parse_number(arg, value, kMaxBoardDelayUs)) * 1000;
        } else if (arg == "--chip-outliers-per-million") {
            options.chips.board.outliers_per_million =
                static_cast<uint32_t>(parse_number(arg, value, kMillion));
        } else if (arg == "--chip-lost-edges") {
            options.chips.board.lost_edges = parse_number(arg, value, 1) != 0;
        } else if (arg == "--chip-level-direction") {
            options.chips.board.level_direction = parse_number(arg, value, 1) != 0;
        } else if (arg == "--chip-used") {
            options.chips.used.push_back(parse_used_line(value));
        } else {
            bad_arguments("unknown option '" + arg + "'");
        }
        // Catches empty values of the text options, such as "--port-file=", after they were
        // stored; numeric options have already failed in parse_number. An empty --log is let
        // through and leaves the path as it is by default.
        if (value.empty() && arg != "--log") {
            bad_arguments(arg + " needs a value");
        }
    }
    // Compared after the loop so that the default counts too: "--power-gpio 4" alone is refused,
    // because the sensor sits on GPIO 4 unless --gpio moves it.
    if (options.sensor.power_gpio == static_cast<int>(options.sensor.gpio)) {
        bad_arguments("--power-gpio must not be the sensor's GPIO");
    }
    // Unequal emptiness means one of the two was given without the other.
    if (options.chips.layout.empty() != options.chips.socket_path.empty()) {
        bad_arguments("--chip-layout and --chip-socket go together");
    }
    // Lines are numbered from 0, so a line equal to the chip's line count is already one too far.
    for (const ChipUsedLine &used : options.chips.used) {
        if (used.line >= chip_line_count(options.chips.layout, used.chip)) {
            bad_arguments("--chip-used names no line of the layout: gpiochip" +
                          std::to_string(used.chip) + " line " + std::to_string(used.line));
        }
    }
    options.sensor.realistic = !options.ideal;
    // The kernel stamps each edge itself: with the chips served, the
    // sensor's edges keep their own times unless a sampling period is asked for.
    bool exact_edges = options.ideal || !options.chips.layout.empty();
    // An explicit period wins over the mode: "--ideal --sample-us 5" samples at 5 us,
    // "--chip-layout pi4" with its socket at 1 us, and no option at all at 5 us.
    options.sensor.sample_us =
        options.sample_us >= 0 ? options.sample_us : (exact_edges ? 1 : kDefaultSampleUs);
    // Microseconds in, nanoseconds out: the default 10 becomes 10000. The test is >= 0, so an
    // explicit 0 turns the delay off in the realistic mode too, and an explicit 20 gives 20000
    // even with --ideal.
    options.chips.board.arming_ns = (options.arming_us >= 0 ? options.arming_us
                                     : options.ideal        ? 0
                                                            : kDefaultArmingUs) *
                                    1000;
    options.chips.board.latency_ns = (options.latency_us >= 0 ? options.latency_us
                                      : options.ideal         ? 0
                                                              : kDefaultLatencyUs) *
                                     1000;
    // One --seed covers both the sensor and the board's interrupts. Copied after the loop, when
    // the seed is final.
    options.chips.seed = options.sensor.seed;
    options.sensor.keep_alive_s =
        options.keep_alive_s >= 0 ? options.keep_alive_s : (options.ideal ? 0 : kDefaultKeepAliveS);
    return options;
}

// Written to a temporary name and renamed, so whoever polls for the file
// never reads half of it.
bool write_port_file(const std::string &path, uint16_t port) {
    std::string tmp = path + ".tmp";
    FILE *file = std::fopen(tmp.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    bool ok = std::fprintf(file, "%u\n", port) > 0;
    // fprintf may merely fill a buffer, so a full disk can show up as late as fclose. fclose
    // stands first in the expression so that the file is closed even when fprintf failed.
    ok = std::fclose(file) == 0 && ok;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

void install_signal_handlers() {
    // A client that vanishes mid-send must cost only its own connection.
    signal(SIGPIPE, SIG_IGN);
    // Zeroed, so sa_flags lacks SA_RESTART: a blocking call that a stop signal interrupts may
    // return EINTR instead of being resumed.
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

} // namespace

// Brings the parts up in the order they depend on each other: stop pipe, signal handlers, log,
// listening socket, line, chips, port announcement, server. The stop runs backwards from the chips
// to the log. A failure on the way stops what was already started, so a new step needs its undo in
// each later error branch.
int main(int argc, char **argv) {
    Options options = parse_options(argc, argv);

    // Must come before the handlers are installed; a signal arriving earlier would make the
    // handler write to descriptor -1 and be lost. Close-on-exec keeps the pipe out of programs the
    // process might start.
    if (pipe2(g_stop_pipe, O_CLOEXEC) != 0) {
        std::perror("pigpiod-sim: pipe");
        return 1;
    }
    // From here on, a stop signal during start-up leaves its byte in the pipe, where it waits
    // until server_run is given the read end.
    install_signal_handlers();

    if (!log_open(options.log_path.c_str())) {
        std::fprintf(stderr, "pigpiod-sim: cannot open log '%s': %s\n", options.log_path.c_str(),
                     std::strerror(errno));
        return kExitBadArguments;
    }

    std::string error;
    uint16_t port = 0;
    // Fills in port with the number in use, which differs from options.port when that is 0. The
    // log, the port file and the printed line all use this one.
    int listen_fd = server_listen(static_cast<uint16_t>(options.port), port, error);
    if (listen_fd < 0) {
        std::fprintf(stderr, "pigpiod-sim: %s\n", error.c_str());
        return 1;
    }

    // Lives on main's stack while the server holds a pointer to it, so each return after
    // line_start must be preceded by line_stop.
    Line line;
    line_init(line, options.sensor, options.tick_start);
    // Placed after line_init, because line_tick reads the line's state, and before line_start.
    log_event("listen", "port=%u gpio=%u tick=%u sample_us=%d sensor=%s", port, options.sensor.gpio,
              line_tick(line), options.sensor.sample_us, options.ideal ? "ideal" : "realistic");
    line_start(line);

    // Stays null without --chip-layout, and the stop paths below pass it to chip_stop in that
    // state too.
    ChipEmulator *chips = nullptr;
    if (!options.chips.layout.empty()) {
        // Needs the line already running, so a failure here has to stop the line again.
        chips = chip_start(line, options.chips, error);
        if (chips == nullptr) {
            std::fprintf(stderr, "pigpiod-sim: %s\n", error.c_str());
            line_stop(line);
            return 1;
        }
    }
    // Written once everything serves: whoever waits for it may connect at once.
    if (!options.port_file.empty()) {
        if (!write_port_file(options.port_file, port)) {
            std::fprintf(stderr, "pigpiod-sim: cannot write port file '%s': %s\n",
                         options.port_file.c_str(), std::strerror(errno));
            // The chips work on the line, so they are stopped first, here as at the normal end.
            chip_stop(chips);
            line_stop(line);
            return 1;
        }
    } else if (options.port == 0) {
        // Flushed at once because stdout is fully buffered when it is a pipe; a parent process
        // reading the port would otherwise wait while the server already runs.
        std::printf("%u\n", port);
        std::fflush(stdout);
    }

    Server server;
    server.line = &line;
    server.listen_fd = listen_fd;
    // Serves in this thread and gets the pipe's read end to learn of a stop signal. The shutdown
    // below starts when it returns.
    server_run(server, g_stop_pipe[0]);

    chip_stop(chips);
    line_stop(line);
    // Logged once the chips and the line have stopped, and before log_close ends the log.
    log_event("exit", "status=0");
    log_close();
    return 0;
}
