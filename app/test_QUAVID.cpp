// QUAVID: reads a DHT11/DHT22 sensor through the pigpio daemon or a kernel
// GPIO chip, prints each reading and stores it as a row in a MySQL/MariaDB
// table.
//
// This file is the program around the reader: option parsing, the driver
// (main) and the reading sink (cbf).

#include "QUAVID.h"
#include "liveness.h"
#include "pigpio_client.h"
#include "settings.h"
#include "spool.h"
#include "statement.h"

#include <getopt.h>
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace {

int optGPIO = 4;
char *optHost = nullptr; // absent: the client library's default
char *optPort = nullptr; // absent: the client library's default
int optModel = MODEL_AUTO;
int optInterval = 0;             // seconds; 0 is a single reading
constexpr int kNoPowerGpio = -1; // the sensor's supply is not switched
int runInterval = 0;             // accepted and checked; nothing else uses it
int optRetries = 0;              // more attempts after a failed reading
int optPowerGPIO = kNoPowerGpio;
int optPowerOffLevel = 0;
int optPowerCycleAfter = 3; // failed readings in a row
bool powerOffLevelGiven = false;
bool powerCycleAfterGiven = false;
// The GPIO chip's path or "auto"; absent: the pigpio daemon.
char *optChip = nullptr;

constexpr int64_t kGpioMax = 31;
constexpr int64_t kModelMax = MODEL_OTHER;
constexpr int64_t kIntervalMaxS = 86400;
constexpr int64_t kRunIntervalMinS = 3;
constexpr int64_t kRetriesMax = 10;
constexpr int64_t kLevelMax = 1;
constexpr int64_t kPowerCycleAfterMin = 1;
constexpr int64_t kPowerCycleAfterMax = 100;

// Codes of the long options, past every short option's letter.
enum : int {
    kOptRetries = 256,
    kOptPowerGpio,
    kOptPowerOffLevel,
    kOptPowerCycleAfter,
    kOptGpioChip,
};

const struct option kLongOptions[] = {
    {"retries", required_argument, nullptr, kOptRetries},
    {"power-gpio", required_argument, nullptr, kOptPowerGpio},
    {"power-off-level", required_argument, nullptr, kOptPowerOffLevel},
    {"power-cycle-after", required_argument, nullptr, kOptPowerCycleAfter},
    {"gpio-chip", required_argument, nullptr, kOptGpioChip},
    {nullptr, 0, nullptr, 0},
};

// The periodic main thread only waits; readings happen on other threads.
constexpr auto kIdleSleep = std::chrono::seconds(60);

// The bound on each connect, read and write of the store, unless
// "sql_timeout" sets another: a server that accepts the connection and then
// never answers (stopped, or behind a half-dead network) must fail the store
// rather than hold it for ever. A healthy store takes milliseconds; 10 s
// rides out a busy server and still ends a stuck store well within the
// shortest watchdog bound (31 s at -i 1).
constexpr unsigned kSqlTimeoutDefaultS = 10;

constexpr char kUsageText[] = "\n"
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

// Finished sink calls; single mode waits for the first before shutting down.
std::atomic<int> sinkCallsDone{0};

// The reader, for the sink to ask whether a time-out means the daemon is gone.
std::atomic<QUAVID_reader *> theReader{nullptr};

// The spool's backlog after the latest stored reading, for the service's
// status line; 0 without a spool.
std::atomic<long long> spoolWaiting{0};

void usage() {
    fputs(kUsageText, stderr);
}

[[noreturn]] __attribute__((format(printf, 1, 2))) void fatal(const char *fmt, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fprintf(stderr, "%s\n", buf);
    fflush(stderr);
    exit(1);
}

// Ends the process from whichever thread finds a failure: the other threads
// keep running, so static destructors must not run under them.
[[noreturn]] void sinkFailure() {
    fflush(stdout);
    fflush(stderr);
    _exit(1);
}

// An option's number, or -1 when the text is not wholly a number (which every
// option rejects). Base prefixes, leading white space and a sign are
// accepted; values beyond the 64-bit range clamp to its limits.
int64_t getNum(const char *text) {
    char *end = nullptr;
    long long value = strtoll(text, &end, 0);
    if (end == text || *end != '\0')
        return -1;
    return value;
}

// A failed copy leaves the option absent, so the library default applies.
void replaceText(char **slot, const char *text) {
    free(*slot);
    *slot = strdup(text);
}

constexpr int kOptsAccepted = 0;
constexpr int kOptsBadValue = 1;
constexpr int kOptsUnknown = 255;

// Options that only make sense together, checked once the whole line is read
// so that their order does not matter. Returns the complaint, or nothing.
std::optional<std::string> checkPowerOptions() {
    char buf[128];
    if (optPowerGPIO == kNoPowerGpio) {
        if (powerCycleAfterGiven)
            return std::string("--power-cycle-after needs --power-gpio");
        if (powerOffLevelGiven)
            return std::string("--power-off-level needs --power-gpio");
    } else if (optPowerGPIO == optGPIO) {
        snprintf(buf, sizeof buf, "invalid --power-gpio option (%d): the sensor's own GPIO (-g)",
                 optPowerGPIO);
        return std::string(buf);
    }
    return std::nullopt;
}

// The chip is read directly: an option that names a daemon is a mistake,
// not something to ignore.
std::optional<std::string> checkChipOptions() {
    if (!optChip)
        return std::nullopt;
    if (!*optChip)
        return std::string("invalid --gpio-chip option (): give a chip's path such as "
                           "/dev/gpiochip0, or auto");
    if (optHost || optPort)
        return std::string("--gpio-chip reads the chip itself: -h and -p name a pigpio daemon, "
                           "which it does not use");
    return std::nullopt;
}

// Parses the command line into the option globals. Returns kOptsAccepted, or
// kOptsBadValue with the rejection's message in `message`, or kOptsUnknown
// for an unknown option or a missing argument (getopt has said which).
int parseOpts(int argc, char *argv[], std::string &message) {
    struct Numeric {
        int *global;
        int64_t lo, hi;
        const char *rejected; // printf format taking the 64-bit value
        bool *given = nullptr;
    };
    const auto numeric = [](int opt) -> Numeric {
        switch (opt) {
        case 'g':
            return {&optGPIO, 0, kGpioMax, "invalid -g option (%" PRId64 ")"};
        case 'i':
            return {&optInterval, 0, kIntervalMaxS, "invalid -i option (%" PRId64 ")"};
        case 'I':
            return {&runInterval, kRunIntervalMinS, kIntervalMaxS,
                    "invalid -I option (%" PRId64 "). Intervall nust be more than 3 seconds!"};
        case 'm':
            return {&optModel, 0, kModelMax, "invalid -m option (%" PRId64 ")"};
        case kOptRetries:
            return {&optRetries, 0, kRetriesMax, "invalid --retries option (%" PRId64 ")"};
        case kOptPowerGpio:
            return {&optPowerGPIO, 0, kGpioMax, "invalid --power-gpio option (%" PRId64 ")"};
        case kOptPowerOffLevel:
            return {&optPowerOffLevel, 0, kLevelMax,
                    "invalid --power-off-level option (%" PRId64 ")", &powerOffLevelGiven};
        case kOptPowerCycleAfter:
            return {&optPowerCycleAfter, kPowerCycleAfterMin, kPowerCycleAfterMax,
                    "invalid --power-cycle-after option (%" PRId64 ")", &powerCycleAfterGiven};
        default:
            return {nullptr, 0, 0, nullptr};
        }
    };

    int opt;
    while ((opt = getopt_long(argc, argv, "g:h:i:I:m:p:", kLongOptions, nullptr)) != -1) {
        if (opt == 'h') {
            replaceText(&optHost, optarg);
        } else if (opt == 'p') {
            replaceText(&optPort, optarg);
        } else if (opt == kOptGpioChip) {
            replaceText(&optChip, optarg);
        } else if (Numeric n = numeric(opt); n.global) {
            const int64_t value = getNum(optarg);
            if (value < n.lo || value > n.hi) {
                char buf[128];
                snprintf(buf, sizeof buf, n.rejected, value);
                message = buf;
                return kOptsBadValue;
            }
            *n.global = static_cast<int>(value);
            if (n.given)
                *n.given = true;
        } else {
            return kOptsUnknown;
        }
    }
    for (const auto &check : {checkPowerOptions, checkChipOptions}) {
        if (std::optional<std::string> complaint = check()) {
            message = *complaint;
            return kOptsBadValue;
        }
    }
    return kOptsAccepted;
}

// Returns only when every option was accepted.
void initOpts(int argc, char *argv[]) {
    std::string message;
    switch (parseOpts(argc, argv, message)) {
    case kOptsAccepted:
        return;
    case kOptsBadValue:
        fatal("%s", message.c_str());
    default:
        usage();
        exit(255);
    }
}

std::string insertStatement(const char *table, float temperature, float humidity,
                            const std::optional<std::string> &time_column = std::nullopt,
                            double timestamp = 0) {
    const RowValues row{timestamp, temperature, humidity};
    return insert_statement(table, time_column, &row, 1);
}

const char *orNull(const char *text) {
    return text ? text : "(null)";
}

// An absent setting is passed on as absent, so the client library's
// default applies.
const char *orAbsent(const std::optional<std::string> &value) {
    return value ? value->c_str() : nullptr;
}

// A connection for one reading. A failed login is reported here and the
// handle returned all the same: the statement tried on it then fails with
// the server's reason.
MYSQL *connectDatabase(const DatabaseSettings &db) {
    MYSQL *con = mysql_init(nullptr);
    if (!con) {
        fprintf(stderr, "%s\n", mysql_error(nullptr));
        sinkFailure();
    }
    const unsigned timeout_s =
        db.timeout_s ? static_cast<unsigned>(*db.timeout_s) : kSqlTimeoutDefaultS;
    mysql_options(con, MYSQL_OPT_CONNECT_TIMEOUT, &timeout_s);
    mysql_options(con, MYSQL_OPT_READ_TIMEOUT, &timeout_s);
    mysql_options(con, MYSQL_OPT_WRITE_TIMEOUT, &timeout_s);
    if (!mysql_real_connect(con, orAbsent(db.server), orAbsent(db.user), orAbsent(db.passwd),
                            orAbsent(db.db), 0, nullptr, 0))
        fprintf(stderr, "Fehler mysql_real_connect():%u (%s)\n", mysql_errno(con),
                mysql_error(con));
    return con;
}

void storeReading(const QUAVID_reading &reading) {
    Settings settings;
    DatabaseSettings db;
    SpoolSettings spool;
    std::string error;
    if (!settings_load(settings, kSettingsFile, error) || !settings_database(settings, db, error) ||
        !settings_spool(settings, spool, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        sinkFailure();
    }

    printf("sql_servername: %s\n", orNull(orAbsent(db.server)));
    printf("sql_user: %s\n", orNull(orAbsent(db.user)));
    printf("sql_db: %s\n", orNull(orAbsent(db.db)));
    printf("sql_table: %s\n", orNull(orAbsent(db.table)));
    printf("gpio: %d\n", db.gpio);

    const char *table = orNull(orAbsent(db.table));
    if (spool.path) {
        // What is being committed is on record before the commit.
        fflush(stdout);
        long long waiting = 0;
        if (!spool_store(
                spool, table, reading, [&] { return connectDatabase(db); }, waiting, error)) {
            fprintf(stderr, "%s\n", error.c_str());
            sinkFailure();
        }
        spoolWaiting.store(waiting);
        return;
    }

    MYSQL *con = connectDatabase(db);
    const std::string statement = insertStatement(table, reading.temperature, reading.humidity,
                                                  spool.time_column, reading.timestamp);
    if (mysql_query(con, statement.c_str())) {
        fprintf(stderr, "%s\n", mysql_error(con));
        mysql_close(con);
        sinkFailure();
    }
    mysql_close(con);
}

// The reading sink: prints every reading and stores the good ones.
void cbf(QUAVID_reading reading) {
    char line[128];
    snprintf(line, sizeof line, "%d %.1f %.1f", reading.status,
             static_cast<double>(reading.temperature), static_cast<double>(reading.humidity));
    printf("%s\n", line);
    // Shown at once, even while the store below waits for the database.
    fflush(stdout);
    // Without its daemon the logger would time out forever: end, so that a
    // supervisor restarts it once the daemon is back.
    if (QUAVID_reader *reader = theReader.load(); reader && reading.status == READ_TIMEOUT) {
        if (int error = QUAVID_daemon_error(reader)) {
            std::string unused;
            fprintf(stderr, "lost the connection to the GPIO daemon: %s\n",
                    pigpio_client(unused)->pigpio_error(error));
            sinkFailure();
        }
    }
    // A failed reading carries no new values: storing it would put stale or
    // zero values into the table as if they had been measured.
    if (reading.status == READ_OK)
        storeReading(reading);
    // The settings echo, too, shows when it happens.
    fflush(stdout);
    liveness_reading_done(line, reading.timestamp, spoolWaiting.load());

    sinkCallsDone.fetch_add(1);
    sinkCallsDone.notify_all();
}

void powerNotice(int powerGpio, int failedReadings) {
    fprintf(stderr, "power-cycled the sensor on GPIO %d after %d failed readings\n", powerGpio,
            failedReadings);
}

// What the daemon client library uses for an option not given: its
// environment variable, else its built-in default.
const char *daemonSetting(const char *given, const char *envName, const char *builtIn) {
    if (given)
        return given;
    const char *env = getenv(envName);
    return env && *env ? env : builtIn;
}

} // namespace

// The fuzz targets include this file for its parsing and statement building.
#ifndef QUAVID_NO_MAIN
int main(int argc, char *argv[]) {
    // A write to a dead daemon or database connection must come back as an
    // error, not kill the process by signal.
    signal(SIGPIPE, SIG_IGN);

    initOpts(argc, argv);

    // Once, before any thread exists: initialising the client library costs
    // milliseconds that would otherwise fall on the first reading.
    if (mysql_library_init(0, nullptr, nullptr)) {
        fprintf(stderr, "cannot initialise the MySQL client library\n");
        return 1;
    }

    // From here every wait on the daemon or the database is bounded, this
    // run's end included.
    const LivenessWatch watch(optInterval, sinkFailure);

    const PigpioClient *daemon = nullptr;
    int pi = -1;
    QUAVID_reader *reader = nullptr;
    if (optChip) {
        char message[512];
        reader = QUAVID_chip(optChip, optGPIO, optModel, cbf, message, sizeof message);
        if (!reader) {
            fprintf(stderr, "%s\n", message);
            return 1;
        }
    } else {
        std::string error;
        daemon = pigpio_client(error);
        if (!daemon) {
            fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        pi = daemon->pigpio_start(optHost, optPort);
        if (pi < 0) {
            fprintf(stderr, "cannot connect to the GPIO daemon at %s:%s%s: %s\n",
                    daemonSetting(optHost, "PIGPIO_ADDR", "localhost"),
                    daemonSetting(optPort, "PIGPIO_PORT", "8888"),
                    optHost && optPort ? "" : " (the client library's defaults)",
                    daemon->pigpio_error(pi));
            return 1;
        }
        reader = QUAVID(pi, optGPIO, optModel, cbf);
        if (!reader) {
            fprintf(stderr, "cannot create the sensor reader: out of memory\n");
            daemon->pigpio_stop(pi);
            return 1;
        }
    }
    theReader.store(reader);
    QUAVID_retries(reader, optRetries);
    if (optPowerGPIO != kNoPowerGpio && QUAVID_power(reader, optPowerGPIO, optPowerOffLevel,
                                                     optPowerCycleAfter, powerNotice) != 0) {
        // Only a line the chip path cannot have gets here: the options are
        // checked already.
        fprintf(stderr, "%s\n", QUAVID_error(reader));
        QUAVID_cancel(reader);
        return 1;
    }

    if (optInterval != 0) {
        QUAVID_auto_read(reader, static_cast<float>(optInterval));
        liveness_ready();
        for (;;)
            std::this_thread::sleep_for(kIdleSleep);
    }

    liveness_ready();
    const int readings = QUAVID_manual_read(reader);
    // A decoded reading reaches the sink on the daemon client's callback
    // thread, which may still be storing it.
    for (int done; (done = sinkCallsDone.load()) < readings;)
        sinkCallsDone.wait(done);
    theReader.store(nullptr);
    QUAVID_cancel(reader);
    if (daemon)
        daemon->pigpio_stop(pi);
    mysql_library_end();
    return 0;
}
#endif
