// The command line of the built program, run as a process. Accepted options
// are seen at work against the simulated daemon: the start signal lands on the
// chosen GPIO and the (unanswered) reading is printed.

#include "proc.h"
#include "sim_fixture.h"

#include <dlfcn.h>
#include <pigpiod_if2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Runs QUAVID as a child process and checks its exit status, both output streams and the commands
// that reached a simulated pigpio daemon. One daemon serves a whole suite, so its command log
// grows from test to test; a test takes the log's size before its run and judges only what was
// added. Two tables of command lines, rejected and accepted, feed the parameterised tests. The
// single tests after them cover the usage text, periodic reading, and startups that fail for lack
// of memory, client library or daemon.
const std::string kUsage = "\n"
                           "Usage: QUAVID [OPTION] ...\n"
                           "   -g value, gpio, 0-31,                       default 4\n"
                           "   -i value, reading interval in seconds\n"
                           "             0=single reading,                 default 0\n"
                           "   -m value, model 0=auto, 1=DHT11, 2=other,   default auto\n"
                           "   -h string, host name,                       default NULL\n"
                           "   -p value, socket port, 1024-32000,          default 8888\n"
                           "EXAMPLE\n"
                           "QUAVID -g11 -i5\n"
                           "   Read a DHT connected to GPIO 11 every 5 seconds.\n"
                           "\n";

class Options : public ::testing::Test {
  protected:
    // GoogleTest calls this once for each suite built on the fixture, the derived ones included,
    // so each suite begins with a new daemon and an empty command log. Suites run one after
    // another, which lets them share the one static pointer.
    static void SetUpTestSuite() { sim = std::make_unique<qt::SimDaemon>(); }
    static void TearDownTestSuite() { sim.reset(); }

    // Runs QUAVID in an empty directory (no settings file: nothing is
    // stored, and an unanswered reading needs none) aimed at the sim.
    static qt::ProcResult quavid(std::vector<std::string> args) {
        // `args` is the function's own copy, so putting the program's path in front leaves the
        // caller's table row as it was.
        args.insert(args.begin(), QUAVID_BIN);
        return quavid_command(args);
    }
    // The same with QUAVID started by the command `args`.
    static qt::ProcResult quavid_command(const std::vector<std::string> &args) {
        qt::ProcOptions opt;
        opt.env = sim->env();
        opt.cwd = dir();
        return qt::run(args, opt);
    }
    static std::string dir() {
        // Made on the first call and shared by every later run in this test process.
        static std::string d = qt::make_temp_dir("quavid-opts-");
        return d;
    }

    // The GPIOs driven low so far, one per start signal.
    static std::vector<int64_t> lowered() {
        // The log goes back to the start of the suite's daemon, so a caller compares with an
        // earlier count instead of expecting an empty list.
        std::vector<int64_t> gpios;
        for (const qt::SimCmd &c : sim->cmds())
            if (c.name == "WRITE" && c.p2 == 0)
                gpios.push_back(c.p1);
        return gpios;
    }

    static std::unique_ptr<qt::SimDaemon> sim;
};
std::unique_ptr<qt::SimDaemon> Options::sim;

// `message` has no final newline; the test adds it before comparing.
struct Rejected {
    std::vector<std::string> args;
    std::string message; // the whole of standard error
};

// GoogleTest calls this to name the failing row. The brackets keep empty and blank arguments
// visible: {"-g", ""} prints as [-g][].
void PrintTo(const Rejected &c, std::ostream *os) {
    for (const auto &a : c.args)
        *os << '[' << a << ']';
}

class RejectedOption : public Options, public ::testing::WithParamInterface<Rejected> {};

TEST_P(RejectedOption, EndsWithStatus1AndItsMessage) {
    const Rejected &c = GetParam();
    // Equal counts before and after the run show that the options were refused before any command
    // went to the daemon.
    const size_t before = sim->cmds().size();
    qt::ProcResult r = quavid(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sim->cmds().size(), before) << "nothing is contacted";
}

// Expected for both orders of the conflicting options, so the check cannot depend on which one is
// parsed first.
const char kChipAndDaemon[] = "--gpio-chip reads the chip itself: -h and -p name a pigpio daemon, "
                              "which it does not use";
// Follows the number in a -I message; a row supplies the start, such as "invalid -I option (2".
// The result is compared byte for byte with the program's output.
const char kIMessage[] = "). Intervall nust be more than 3 seconds!";

// Text that is not wholly a number is reported as -1, while a number out of range is reported as
// itself. The large values guard against narrowing: 4294967301 is 2^32 + 5 and would pass as GPIO
// 5 if cut to 32 bits, and 4294967296 would pass as 0. Beyond 64 bits the value is held at the
// nearest limit, so 99999999999999999999 is shown as 9223372036854775807. "--retr" shows that a
// long option may be shortened while it stays unambiguous.
INSTANTIATE_TEST_SUITE_P(
    Table, RejectedOption,
    ::testing::Values(
        Rejected{{"-g", "32"}, "invalid -g option (32)"},
        Rejected{{"-g", "-1"}, "invalid -g option (-1)"},
        Rejected{{"-g", "1x"}, "invalid -g option (-1)"},
        Rejected{{"-g", ""}, "invalid -g option (-1)"},
        Rejected{{"-g", "   "}, "invalid -g option (-1)"},
        Rejected{{"-g", "+"}, "invalid -g option (-1)"},
        Rejected{{"-g", "0x"}, "invalid -g option (-1)"},
        Rejected{{"-g", "4294967301"}, "invalid -g option (4294967301)"},
        Rejected{{"-g", "9223372036854775807"}, "invalid -g option (9223372036854775807)"},
        Rejected{{"-g", "99999999999999999999"}, "invalid -g option (9223372036854775807)"},
        Rejected{{"-g", "-99999999999999999999"}, "invalid -g option (-9223372036854775808)"},
        Rejected{{"-i", "86401"}, "invalid -i option (86401)"},
        Rejected{{"-i", "-1"}, "invalid -i option (-1)"},
        Rejected{{"-i", "4294967296"}, "invalid -i option (4294967296)"},
        Rejected{{"-I", "2"}, std::string("invalid -I option (2") + kIMessage},
        Rejected{{"-I", "86401"}, std::string("invalid -I option (86401") + kIMessage},
        Rejected{{"-m", "3"}, "invalid -m option (3)"},
        Rejected{{"-m", "-1"}, "invalid -m option (-1)"},
        // The first bad value ends parsing: later options are not looked at.
        Rejected{{"-g", "32", "-x"}, "invalid -g option (32)"},
        Rejected{{"-g5", "-m", "9", "-i", "-4"}, "invalid -m option (9)"},
        Rejected{{"--retries", "11"}, "invalid --retries option (11)"},
        Rejected{{"--retries=-1"}, "invalid --retries option (-1)"},
        Rejected{{"--retries", "2x"}, "invalid --retries option (-1)"},
        Rejected{{"--retr=4294967296"}, "invalid --retries option (4294967296)"},
        Rejected{{"--power-gpio", "32"}, "invalid --power-gpio option (32)"},
        Rejected{{"--power-gpio="}, "invalid --power-gpio option (-1)"},
        Rejected{{"--power-gpio", "17", "--power-off-level", "2"},
                 "invalid --power-off-level option (2)"},
        Rejected{{"--power-gpio", "17", "--power-cycle-after", "0"},
                 "invalid --power-cycle-after option (0)"},
        Rejected{{"--power-gpio", "17", "--power-cycle-after", "101"},
                 "invalid --power-cycle-after option (101)"},
        // The supply's pin cannot be the sensor's, whichever option comes first.
        Rejected{{"--power-gpio", "4"},
                 "invalid --power-gpio option (4): the sensor's own GPIO (-g)"},
        Rejected{{"--power-gpio", "17", "-g", "17"},
                 "invalid --power-gpio option (17): the sensor's own GPIO (-g)"},
        Rejected{{"-g17", "--power-gpio=17"},
                 "invalid --power-gpio option (17): the sensor's own GPIO (-g)"},
        Rejected{{"--power-cycle-after", "5"}, "--power-cycle-after needs --power-gpio"},
        Rejected{{"--power-off-level", "1", "--retries", "2"},
                 "--power-off-level needs --power-gpio"},
        // A bad value is reported before the options are checked together.
        Rejected{{"--power-cycle-after", "5", "-g", "32"}, "invalid -g option (32)"},
        // A chip read directly takes no daemon's address, in either order.
        Rejected{{"--gpio-chip", "auto", "-h", "localhost"}, kChipAndDaemon},
        Rejected{{"-p", "8888", "--gpio-chip=/dev/gpiochip0"}, kChipAndDaemon},
        Rejected{{"--gpio-chip="},
                 "invalid --gpio-chip option (): give a chip's path such as /dev/gpiochip0, or "
                 "auto"},
        Rejected{{"--gpio-chip", "/nonexistent/gpiochip9"},
                 "cannot open the GPIO chip /nonexistent/gpiochip9: there is no such chip "
                 "(gpiodetect lists the chips there are)"},
        // qemu's user-mode emulation answers an ioctl it does not know with
        // ENOSYS, where the kernel says ENOTTY.
        Rejected{{"--gpio-chip", "/dev/null"},
                 std::string("/dev/null is not a GPIO chip: ") +
                     (qt::target_emulated() ? "Function not implemented"
                                            : "Inappropriate ioctl for device")}));

struct Accepted {
    std::vector<std::string> args;
    // Rows without -g expect 4, the default.
    int gpio; // where the start signal must land
};

void PrintTo(const Accepted &c, std::ostream *os) {
    for (const auto &a : c.args)
        *os << '[' << a << ']';
}

class AcceptedOption : public Options, public ::testing::WithParamInterface<Accepted> {};

// An unanswered reading still ends with status 0; the leading 3 on the output line is what tells
// of the failure. Exactly one new start signal proves that the run took a single reading without
// retrying.
TEST_P(AcceptedOption, TakesOneReadingOnItsGpio) {
    const Accepted &c = GetParam();
    const size_t before = lowered().size();
    qt::ProcResult r = quavid(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "3 0.0 0.0\n") << "an unanswered reading is printed, not stored";
    EXPECT_EQ(r.err, "");
    auto gpios = lowered();
    // Has to stop the test on a mismatch, because back() on an empty list is undefined.
    ASSERT_EQ(gpios.size(), before + 1);
    EXPECT_EQ(gpios.back(), c.gpio);
}

// Numbers follow C's prefixes: "0x1F" is 31 and "010" is octal, so 8. Leading blanks and a plus
// sign are allowed, the last of two -g options wins, and words that are not options are passed
// over. -I 3 and -I 86400 are the ends of its range, next to the rejected 2 and 86401.
INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedOption,
    ::testing::Values(Accepted{{}, 4}, Accepted{{"-g", "31"}, 31}, Accepted{{"-g", "0"}, 0},
                      Accepted{{"-g11"}, 11}, Accepted{{"-g", "0x1F"}, 31},
                      Accepted{{"-g", "0X1f"}, 31}, Accepted{{"-g", "010"}, 8},
                      Accepted{{"-g", "  +7"}, 7}, Accepted{{"-g", "5", "-g", "6"}, 6},
                      Accepted{{"word", "-g", "9", "another"}, 9}, Accepted{{"-i", "0"}, 4},
                      Accepted{{"-I", "3"}, 4}, Accepted{{"-I", "86400", "-m", "2"}, 4},
                      Accepted{{"-m", "1", "-g", "17"}, 17}, Accepted{{"--retries", "0"}, 4},
                      Accepted{{"--retries=0x0", "-g", "7"}, 7}));

TEST_F(Options, UnknownOptionOrMissingArgumentGivesUsage) {
    // The complaint is separated from the usage text by length alone, so a change to the text must
    // change this count too.
    ASSERT_EQ(kUsage.size(), 440u);
    // The first element spells out its type because the loop's list type is deduced from it; the
    // bare braces after it could not supply one. "--power" fails as the start of three options,
    // --power-gpio, --power-off-level and --power-cycle-after, unlike the unambiguous "--retr".
    for (std::vector<std::string> args : {std::vector<std::string>{"-x"},
                                          {"-g"},
                                          {"-i", "5", "-q", "-g", "3"},
                                          {"--retries"},
                                          {"--bogus", "1"},
                                          {"--power", "17"}}) {
        qt::ProcResult r = quavid(args);
        // Differs from the 1 that a bad value gives, so a caller can tell the two apart.
        EXPECT_EQ(r.status, 255);
        // Stops the test before the subtraction below could wrap round on a shorter output. Equal
        // sizes fail as well, since they would leave no complaint.
        ASSERT_GT(r.err.size(), kUsage.size());
        // The parser's own one-line complaint, then the usage text.
        const std::string complaint = r.err.substr(0, r.err.size() - kUsage.size());
        EXPECT_EQ(r.err.substr(complaint.size()), kUsage);
        EXPECT_EQ(std::count(complaint.begin(), complaint.end(), '\n'), 1) << complaint;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Options, PeriodicModeReadsUntilKilled) {
    const size_t before = lowered().size();
    qt::ProcOptions opt;
    opt.env = sim->env();
    opt.cwd = dir();
    // Runs alongside the test, so the output can be looked at while the program is still working.
    qt::Child child({QUAVID_BIN, "-i", "1", "-g", "12"}, opt);
    // Each reading is shown as it happens, not when the process ends.
    ASSERT_TRUE(qt::wait_until([&] { return child.out_so_far() == "3 0.0 0.0\n3 0.0 0.0\n"; }, 20))
        << child.out_so_far();
    // After two readings the program must still be going, which rules out a run that stops by
    // itself.
    EXPECT_TRUE(child.running());
    child.signal(SIGTERM);
    qt::ProcResult r = child.wait(10);
    // 143: the program was ended by the signal and did not exit with a status of its own.
    EXPECT_EQ(r.status, 128 + SIGTERM);
    auto gpios = lowered();
    // The number of start signals is left open, as a third reading may begin before the signal
    // arrives; only their GPIO is fixed.
    for (size_t i = before; i < gpios.size(); ++i)
        EXPECT_EQ(gpios[i], 12);
}

// The reader's allocation fails: said so, status 1, and no reading taken.
TEST_F(Options, ReaderThatCannotBeCreatedEndsWithStatus1) {
    const size_t before = lowered().size();
    qt::ProcOptions opt;
    opt.env = sim->env();
    // The dynamic linker loads this library ahead of the others, so its definitions take the place
    // of the usual ones in the child alone.
    opt.env.push_back(std::string("LD_PRELOAD=") + FAILNEW_LIB);
    // AddressSanitizer refuses to start when another library is loaded before its runtime, as the
    // preload causes. Builds without it ignore the variable.
    opt.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    opt.cwd = dir();
    qt::ProcResult r = qt::run({QUAVID_BIN}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot create the sensor reader: out of memory\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lowered().size(), before);
}

// Without the daemon's client library the daemon path says which library it
// lacks, and the chip path does not need it. The library is hidden behind
// /dev/null in a mount namespace of the run's own, where one can be made.
TEST_F(Options, MissingClientLibraryFailsOnlyTheDaemonPath) {
    // Asks the loader which file supplied pigpio_start to this test, so the file hidden below is
    // the one in use here and not a guessed path.
    Dl_info where{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&pigpio_start), &where), 0);
    ASSERT_NE(where.dli_fname, nullptr);
    // A harmless trial run: where the namespace is refused, the test is skipped instead of
    // failing.
    if (qt::run({"unshare", "-m", "true"}).status != 0)
        GTEST_SKIP() << "no mount namespace here";
    // Under an emulator the library the program loads is the one in the
    // emulator's root.
    const std::string library = qt::target_file(where.dli_fname);
    const auto without_library = [&](const std::vector<std::string> &args) {
        // The word after the script becomes $0, so the library is $1. Once it is covered, shift
        // drops it and "$@" is the program with its arguments. exec puts the program in the
        // shell's place, so the status and output are its own.
        std::vector<std::string> command = {
            "unshare", "-m",   "sh", "-c", "mount --bind /dev/null \"$1\" && shift && exec \"$@\"",
            "sh",      library};
        for (const std::string &word : qt::target_command(QUAVID_BIN))
            command.push_back(word);
        command.insert(command.end(), args.begin(), args.end());
        // Not quavid(), which would put the program's path in front of unshare.
        return quavid_command(command);
    };
    const size_t before = lowered().size();
    qt::ProcResult daemon = without_library({});
    EXPECT_EQ(daemon.status, 1);
    // rfind from position 0 tests only the beginning; the reason that follows is not compared.
    EXPECT_EQ(daemon.err.rfind("cannot load the pigpio client library libpigpiod_if2.so.1: ", 0),
              0u)
        << daemon.err;
    EXPECT_EQ(daemon.out, "");
    EXPECT_EQ(lowered().size(), before);

    // The chip does not exist either, but a complaint about the chip shows that the program got
    // that far without the library.
    qt::ProcResult chip = without_library({"--gpio-chip", "/nonexistent/gpiochip0"});
    EXPECT_EQ(chip.status, 1);
    EXPECT_EQ(chip.err, "cannot open the GPIO chip /nonexistent/gpiochip0: there is no such chip "
                        "(gpiodetect lists the chips there are)\n");
}

// A daemon that cannot be reached is a failure that names where it looked.
TEST_F(Options, UnreachableDaemonEndsWithStatus1) {
    // The first two cases need this port to have no listener while they run.
    const int port = qt::free_port();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string where;
    };
    // Longer than a usual host name buffer; the message must still carry all 300 characters.
    const std::string long_host(300, 'h');
    // `where` is the text expected after "at ". The colon closing the last two marks the end of
    // the port, so 80 cannot match the start of a longer number. Port 80 lies below the range in
    // the usage text, yet it is tried and named.
    const Case cases[] = {
        {{"-h", "127.0.0.1", "-p", std::to_string(port)}, {}, "127.0.0.1:" + std::to_string(port)},
        {{},
         {"PIGPIO_ADDR=127.0.0.1", "PIGPIO_PORT=" + std::to_string(port)},
         "127.0.0.1:" + std::to_string(port) + " (the client library's defaults)"},
        {{"-p", "80", "-h", "127.0.0.1"}, {}, "127.0.0.1:80:"},
        {{"-h", long_host, "-p", "8888"}, {}, long_host + ":8888:"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), QUAVID_BIN);
        qt::ProcOptions opt;
        // Takes the case's own variables, not sim->env(), so the run is not pointed at the suite's
        // daemon.
        opt.env = c.env;
        opt.cwd = dir();
        qt::ProcResult r = qt::run(args, opt);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("cannot connect to the GPIO daemon at " + c.where), std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
