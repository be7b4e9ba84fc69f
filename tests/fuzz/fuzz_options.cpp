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

constexpr char kOptionLetters[] = "ghiImp";

struct NumericOption {
    char letter;
    int64_t lo, hi;
    const char *message; // printf format of the rejection, taking the value
};

// The README's ranges and the program's rejection messages, as a user sees
// them.
const NumericOption kNumericOptions[] = {
    {'g', 0, 31, "invalid -g option (%" PRId64 ")"},
    {'i', 0, 86400, "invalid -i option (%" PRId64 ")"},
    {'I', 3, 86400, "invalid -I option (%" PRId64 "). Intervall nust be more than 3 seconds!"},
    {'m', 0, 2, "invalid -m option (%" PRId64 ")"},
};

const NumericOption *numericOption(char letter) {
    for (const NumericOption &o : kNumericOptions)
        if (o.letter == letter)
            return &o;
    return nullptr;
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
}

void checkRange(const char *name, int value, char letter) {
    const NumericOption *o = numericOption(letter);
    FUZZ_CHECK(value >= o->lo && value <= o->hi, "accepted %s = %d, outside %" PRId64 "..%" PRId64,
               name, value, o->lo, o->hi);
}

// A rejection names the option whose value getopt handed over last (optarg
// still points at it), with that value as read.
void checkRejection(const std::vector<std::string> &args, const std::string &message) {
    FUZZ_CHECK(optarg != nullptr, "rejected with no option value: \"%s\"", message.c_str());
    // Every option takes a value, so a value sits either right after the
    // letter in "-Xvalue" or is the whole argument after a lone "-X".
    char letter = 0;
    for (size_t k = 0; k < args.size() && !letter; ++k) {
        const char *a = args[k].c_str();
        if (args[k].size() >= 2 && a[0] == '-' && optarg == a + 2)
            letter = a[1];
        else if (optarg == a && k > 0 && args[k - 1].size() == 2 && args[k - 1][0] == '-')
            letter = args[k - 1][1];
    }
    FUZZ_CHECK(letter != 0, "rejected value \"%s\" is no option's argument", optarg);
    const NumericOption *o = numericOption(letter);
    FUZZ_CHECK(o != nullptr, "-%c rejected; it takes any text", letter);
    const int64_t value = referenceNumber(optarg);
    FUZZ_CHECK(value < o->lo || value > o->hi, "-%c %s (%" PRId64 ") rejected within its range",
               letter, optarg, value);
    char expected[160];
    snprintf(expected, sizeof expected, o->message, value);
    FUZZ_CHECK(message == expected, "message \"%s\", expected \"%s\"", message.c_str(), expected);
}

// Status 255 is for a letter the program does not know, or for a known one
// left without its value, which can only happen at the end of the line.
void checkUsageError(const std::vector<std::string> &args) {
    const bool known = optopt != 0 && strchr(kOptionLetters, optopt) != nullptr;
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
        checkRange("gpio", optGPIO, 'g');
        checkRange("interval", optInterval, 'i');
        checkRange("model", optModel, 'm');
        // -I untouched keeps 0, which is the program's "not given".
        if (runInterval != kDefaultRunIntervalS)
            checkRange("run interval", runInterval, 'I');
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
