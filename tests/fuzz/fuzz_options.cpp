// The program's number reading and option parsing, fed arbitrary command
// lines. The input is split on NUL bytes into the arguments after the
// program name; each argument is also read as a number on its own.
//
// getNum is held to a reference reading written out here from the rules it
// documents (C's reading with base 0, clamped to 64 bits, whole argument or
// -1); parseOpts to the outcomes the program's exit statuses promise.

#include "fuzz_check.h"
#include "program_under_test.h"

#include <unistd.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr int kExitAccepted = 0;
constexpr int kExitBadValue = 1;
constexpr int kExitUsage = 255;

// The program's defaults, restored before every command line.
constexpr int kDefaultGpio = 4;
constexpr int kDefaultModel = 0;
constexpr int kDefaultIntervalS = 0;
constexpr int kDefaultRunIntervalS = 0;
constexpr int kDefaultRetries = 0;
constexpr int kDefaultPowerOffLevel = 0;
constexpr int kDefaultPowerCycleAfter = 3;

constexpr char kOptionLetters[] = "ghiImp";

struct NumericOption {
    const char *name; // a letter, or a long option's name
    int64_t lo, hi;
    const char *message; // printf format of the rejection, taking the value
};

// The README's ranges and the program's rejection messages, as a user sees
// them.
const NumericOption kNumericOptions[] = {
    {"g", 0, 31, "invalid -g option (%" PRId64 ")"},
    {"i", 0, 86400, "invalid -i option (%" PRId64 ")"},
    {"I", 3, 86400, "invalid -I option (%" PRId64 "). Intervall nust be more than 3 seconds!"},
    {"m", 0, 2, "invalid -m option (%" PRId64 ")"},
    {"retries", 0, 10, "invalid --retries option (%" PRId64 ")"},
    {"power-gpio", 0, 31, "invalid --power-gpio option (%" PRId64 ")"},
    {"power-off-level", 0, 1, "invalid --power-off-level option (%" PRId64 ")"},
    {"power-cycle-after", 1, 100, "invalid --power-cycle-after option (%" PRId64 ")"},
};

const NumericOption *numericOption(const std::string &name) {
    for (const NumericOption &o : kNumericOptions)
        if (name == o.name)
            return &o;
    return nullptr;
}

// The long option that takes any text.
constexpr char kChipOption[] = "gpio-chip";

const char *const kLongNames[] = {"retries", "power-gpio", "power-off-level", "power-cycle-after",
                                  kChipOption};

// The long option that `written` (what follows "--", up to any "=") names:
// the exact name, or the one name it is a prefix of; empty if none or many.
std::string longOption(const std::string &written) {
    std::string found;
    for (const char *name : kLongNames) {
        if (written == name)
            return name;
        if (!written.empty() && std::string(name).compare(0, written.size(), written) == 0) {
            if (!found.empty())
                return "";
            found = name;
        }
    }
    return found;
}

bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A digit's value in bases up to 16, or 16 for anything else.
unsigned digitValue(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    return 16;
}

int64_t referenceNumber(const char *text) {
    const char *p = text;
    while (isCSpace(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digitValue(p[2]) < 16) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8; // the leading 0 is itself an octal digit
    }

    // The magnitude's limit: 2^63 for a negative number, 2^63 - 1 otherwise.
    const uint64_t limit =
        static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1u : 0u);
    uint64_t magnitude = 0;
    bool clamped = false;
    size_t digits = 0;
    for (unsigned d; (d = digitValue(*p)) < base; ++p, ++digits) {
        if (clamped || magnitude > (limit - d) / base)
            clamped = true;
        else
            magnitude = magnitude * base + d;
    }
    if (digits == 0 || *p != '\0')
        return -1;
    if (clamped)
        return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    if (negative)
        return magnitude == limit ? std::numeric_limits<int64_t>::min()
                                  : -static_cast<int64_t>(magnitude);
    return static_cast<int64_t>(magnitude);
}

void resetOptions() {
    optGPIO = kDefaultGpio;
    optModel = kDefaultModel;
    optInterval = kDefaultIntervalS;
    runInterval = kDefaultRunIntervalS;
    free(optHost);
    optHost = nullptr;
    free(optPort);
    optPort = nullptr;
    optRetries = kDefaultRetries;
    optPowerGPIO = kNoPowerGpio;
    optPowerOffLevel = kDefaultPowerOffLevel;
    optPowerCycleAfter = kDefaultPowerCycleAfter;
    powerOffLevelGiven = false;
    powerCycleAfterGiven = false;
    free(optChip);
    optChip = nullptr;
}

void checkRange(const char *name, int value, const char *option) {
    const NumericOption *o = numericOption(option);
    FUZZ_CHECK(value >= o->lo && value <= o->hi, "accepted %s = %d, outside %" PRId64 "..%" PRId64,
               name, value, o->lo, o->hi);
}

void checkRanges() {
    checkRange("gpio", optGPIO, "g");
    checkRange("interval", optInterval, "i");
    checkRange("model", optModel, "m");
    // -I untouched keeps 0, which is the program's "not given".
    if (runInterval != kDefaultRunIntervalS)
        checkRange("run interval", runInterval, "I");
    checkRange("retries", optRetries, "retries");
    checkRange("power off level", optPowerOffLevel, "power-off-level");
    checkRange("power cycle count", optPowerCycleAfter, "power-cycle-after");
    if (optPowerGPIO != kNoPowerGpio)
        checkRange("power gpio", optPowerGPIO, "power-gpio");
}

// Every value in range, and the power options consistent with each other
// and with the sensor's pin.
void checkAccepted() {
    checkRanges();
    if (optPowerGPIO == kNoPowerGpio) {
        FUZZ_CHECK(!powerOffLevelGiven && !powerCycleAfterGiven,
                   "a power option accepted without --power-gpio");
    } else {
        FUZZ_CHECK(optPowerGPIO != optGPIO, "--power-gpio accepted on the sensor's GPIO %d",
                   optGPIO);
    }
}

// The power options are checked together once every value was accepted.
bool checkPowerRejection(const std::string &message) {
    char own[160];
    snprintf(own, sizeof own, "invalid --power-gpio option (%d): the sensor's own GPIO (-g)",
             optPowerGPIO);
    const bool noPower = optPowerGPIO == kNoPowerGpio;
    if (message == "--power-cycle-after needs --power-gpio") {
        FUZZ_CHECK(noPower && powerCycleAfterGiven, "\"%s\" without cause", message.c_str());
    } else if (message == "--power-off-level needs --power-gpio") {
        FUZZ_CHECK(noPower && powerOffLevelGiven && !powerCycleAfterGiven, "\"%s\" without cause",
                   message.c_str());
    } else if (message == own) {
        FUZZ_CHECK(optPowerGPIO == optGPIO, "\"%s\" with -g %d", message.c_str(), optGPIO);
    } else {
        return false;
    }
    checkRanges();
    return true;
}

// The chip is checked against the daemon's options once every value was
// accepted.
bool checkChipRejection(const std::string &message) {
    if (message == "--gpio-chip reads the chip itself: -h and -p name a pigpio daemon, which it "
                   "does not use") {
        FUZZ_CHECK(optChip && *optChip && (optHost || optPort), "\"%s\" without cause",
                   message.c_str());
    } else if (message == "invalid --gpio-chip option (): give a chip's path such as "
                          "/dev/gpiochip0, or auto") {
        FUZZ_CHECK(optChip && !*optChip, "\"%s\" without cause", message.c_str());
    } else {
        return false;
    }
    checkRanges();
    return true;
}

// A rejection names the option whose value getopt handed over last (optarg
// still points at it), with that value as read.
void checkRejection(const std::vector<std::string> &args, const std::string &message) {
    if (checkPowerRejection(message) || checkChipRejection(message))
        return;
    FUZZ_CHECK(optarg != nullptr, "rejected with no option value: \"%s\"", message.c_str());
    // Every option takes a value, so a value sits right after the letter in
    // "-Xvalue" or after the "=" in "--name=value", or is the whole argument
    // after a lone "-X" or "--name".
    std::string option;
    for (size_t k = 0; k < args.size() && option.empty(); ++k) {
        const std::string &a = args[k];
        const std::string before = k > 0 ? args[k - 1] : "";
        const bool isLong = a.rfind("--", 0) == 0;
        if (isLong && a.find('=') != std::string::npos && optarg == a.c_str() + a.find('=') + 1)
            option = longOption(a.substr(2, a.find('=') - 2));
        else if (!isLong && a.size() >= 2 && a[0] == '-' && optarg == a.c_str() + 2)
            option = a.substr(1, 1);
        else if (optarg == a.c_str() && before.rfind("--", 0) == 0 && before.size() > 2)
            option = longOption(before.substr(2));
        else if (optarg == a.c_str() && before.size() == 2 && before[0] == '-')
            option = before.substr(1, 1);
    }
    FUZZ_CHECK(!option.empty(), "rejected value \"%s\" is no option's argument", optarg);
    const NumericOption *o = numericOption(option);
    FUZZ_CHECK(o != nullptr, "%s rejected; it takes any text", option.c_str());
    const int64_t value = referenceNumber(optarg);
    FUZZ_CHECK(value < o->lo || value > o->hi, "%s %s (%" PRId64 ") rejected within its range",
               option.c_str(), optarg, value);
    char expected[160];
    snprintf(expected, sizeof expected, o->message, value);
    FUZZ_CHECK(message == expected, "message \"%s\", expected \"%s\"", message.c_str(), expected);
}

// Status 255 is for an option the program does not know, or for a known one
// left without its value, which can only happen at the end of the line.
void checkUsageError(const std::vector<std::string> &args) {
    if (optopt >= kOptRetries) {
        const std::string &last = args.empty() ? "" : args.back();
        const std::string name = last.size() > 2 ? longOption(last.substr(2)) : "";
        FUZZ_CHECK(last.rfind("--", 0) == 0 && last.find('=') == std::string::npos &&
                       (numericOption(name) != nullptr || name == kChipOption),
                   "long option %d refused as lacking its value, but the line ends with \"%s\"",
                   optopt, last.c_str());
        return;
    }
    const bool known = optopt > 0 && optopt < 256 && strchr(kOptionLetters, optopt) != nullptr;
    if (!known)
        return;
    FUZZ_CHECK(!args.empty() && args.back().size() >= 2 && args.back()[0] == '-' &&
                   args.back().back() == optopt,
               "-%c refused as lacking its value, but the line does not end with it", optopt);
}

void checkParse(std::vector<std::string> args) {
    std::vector<char *> argv;
    char program[] = "QUAVID";
    argv.push_back(program);
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    resetOptions();
    optind = 0; // glibc: start over, forgetting the previous line
    opterr = 0;
    optopt = 0;
    std::string message;
    const int result = parseOpts(static_cast<int>(argv.size() - 1), argv.data(), message);

    switch (result) {
    case kExitAccepted:
        FUZZ_CHECK(message.empty(), "accepted with message \"%s\"", message.c_str());
        checkAccepted();
        break;
    case kExitBadValue:
        checkRejection(args, message);
        break;
    case kExitUsage:
        FUZZ_CHECK(message.empty(), "usage error with message \"%s\"", message.c_str());
        checkUsageError(args);
        break;
    default:
        FUZZ_CHECK(false, "parseOpts returned %d", result);
    }
    resetOptions();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> args;
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (size > 0)
        args.push_back(current);

    for (const std::string &a : args) {
        const int64_t got = getNum(a.c_str());
        const int64_t expected = referenceNumber(a.c_str());
        FUZZ_CHECK(got == expected, "getNum(\"%s\") = %" PRId64 ", expected %" PRId64, a.c_str(),
                   got, expected);
    }
    checkParse(args);
    return 0;
}
