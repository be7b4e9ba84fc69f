// QUAVID: reads a DHT11/DHT22 sensor through the pigpio daemon or a kernel
// GPIO chip, prints each reading and stores it as a row in a MySQL/MariaDB
// table.
//
// This file is the program around the reader: option parsing, the driver
// (main) and the reading sink (cbf).

#include "QUAVID.h"
#include "forwarder.h"
#include "liveness.h"
#include "mqtt.h"
#include "pigpio_client.h"
#include "settings.h"
#include "spool.h"
#include "statement.h"

#include <getopt.h>
#include <mysql.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// A store waits at most twice on the server: for the login's answer and for
// the statement's; a server that answers neither fails it at the first.
constexpr int kStoreServerWaits = 2;

double storeBoundS(const DatabaseSettings &db) {
    return kStoreServerWaits * static_cast<double>(db.timeout_s.value_or(kSqlTimeoutDefaultS));
}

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

void usage() {
    fputs(kUsageText, stderr);
}

// Ends the process with this message from whichever thread finds a failure:
// the other threads keep running, so static destructors must not run under
// them, and one of them may hold standard output or error in a stuck write.
[[noreturn]] __attribute__((format(printf, 1, 2))) void fatal(const char *fmt, ...) {
    char message[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    liveness_exit(message);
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

const char *orNull(const char *text) {
    return text ? text : "(null)";
}

// An absent setting is passed on as absent, so the client library's
// default applies.
const char *orAbsent(const std::optional<std::string> &value) {
    return value ? value->c_str() : nullptr;
}

// A connection for one reading. A failed login is reported here (when
// `report`) and the handle returned all the same: the statement tried on it
// then fails with the server's reason.
MYSQL *connectDatabase(const DatabaseSettings &db, bool report = true) {
    MYSQL *con = mysql_init(nullptr);
    if (!con) {
        fatal("%s", mysql_error(nullptr));
    }
    const unsigned timeout_s =
        db.timeout_s ? static_cast<unsigned>(*db.timeout_s) : kSqlTimeoutDefaultS;
    mysql_options(con, MYSQL_OPT_CONNECT_TIMEOUT, &timeout_s);
    mysql_options(con, MYSQL_OPT_READ_TIMEOUT, &timeout_s);
    mysql_options(con, MYSQL_OPT_WRITE_TIMEOUT, &timeout_s);
    if (!mysql_real_connect(con, orAbsent(db.server), orAbsent(db.user), orAbsent(db.passwd),
                            orAbsent(db.db), 0, nullptr, 0) &&
        report)
        fprintf(stderr, "Fehler mysql_real_connect():%u (%s)\n", mysql_errno(con),
                mysql_error(con));
    return con;
}

// Times go to and come from the server in UTC: in the session's own zone a
// reading in the hour repeated when the clocks go back would be stored an
// hour off, or meet the reading an hour older at the time key.
bool useUtc(MYSQL *con, bool report) {
    if (mysql_query(con, "SET time_zone = '+00:00'") == 0)
        return true;
    if (report)
        fprintf(stderr, "%s\n", mysql_error(con));
    return false;
}

// The spool settings this run keeps: taken at the start from the settings
// file, or, where it could not be read then, by the first stored reading.
std::mutex runSpoolMutex;
std::optional<SpoolSettings> runSpool; // under runSpoolMutex
std::vector<std::string> reportedKeys; // changes already said, under runSpoolMutex

bool takeSpoolSettings(const Settings &settings, std::string &error) {
    SpoolSettings spool;
    if (!settings_spool(settings, spool, error))
        return false;
    std::lock_guard<std::mutex> lock(runSpoolMutex);
    if (!runSpool)
        runSpool = spool;
    return true;
}

// Says once per key that the file holds another value than the run keeps.
void reportChanges(const Settings &settings, const SpoolSettings &kept) {
    SpoolSettings now;
    std::string error;
    std::vector<SettingChange> changes;
    if (settings_spool(settings, now, error))
        changes = settings_spool_changes(kept, now, settings.path);
    else
        changes.push_back({"", error + ": this run keeps the spool's settings taken at its start"});
    std::lock_guard<std::mutex> lock(runSpoolMutex);
    for (const SettingChange &change : changes) {
        if (std::find(reportedKeys.begin(), reportedKeys.end(), change.key) != reportedKeys.end())
            continue;
        reportedKeys.push_back(change.key);
        fprintf(stderr, "%s\n", change.message.c_str());
    }
}

// Where rows go besides temp and hum; a source is "<hostname>:<gpio>" unless
// the settings name one.
RowColumns rowColumns(const SpoolSettings &spool) {
    std::string source;
    if (spool.source) {
        source = *spool.source;
    } else {
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        source = std::string(host) + ":" + std::to_string(optGPIO);
    }
    return {spool.time_column, spool.source_column, source};
}

// A connection for one attempt of the spool's forwarder, with the settings
// read afresh. A reading whose settings are missing (the file emptied or cut
// while being rewritten) waits in the spool.
MYSQL *forwardConnection(bool report, std::string &table) {
    Settings settings;
    DatabaseSettings db;
    std::string error;
    if (!settings_load(settings, kSettingsFile, error) || !settings_database(settings, db, error)) {
        if (report)
            fprintf(stderr, "%s\n", error.c_str());
        return nullptr;
    }
    if (!db.table) {
        if (report)
            fprintf(stderr, "cannot read sql_table in %s: the key is missing\n", kSettingsFile);
        return nullptr;
    }
    table = *db.table;
    MYSQL *con = connectDatabase(db, report);
    if (!useUtc(con, report)) {
        mysql_close(con);
        return nullptr;
    }
    return con;
}

// Takes the run's spool settings from the file as it is at the start, when it
// can be read whole (`start`); otherwise the first stored reading takes them.
void takeRunSettings(const Settings *start) {
    std::string error;
    if (start)
        takeSpoolSettings(*start, error);
}

void spoolFailure(const std::string &message) {
    fatal("%s", message.c_str());
}

void keyWarning(const std::string &message) {
    liveness_set_warning(message);
}

void printEcho(const DatabaseSettings &db) {
    printf("sql_servername: %s\n", orNull(orAbsent(db.server)));
    printf("sql_user: %s\n", orNull(orAbsent(db.user)));
    printf("sql_db: %s\n", orNull(orAbsent(db.db)));
    printf("sql_table: %s\n", orNull(orAbsent(db.table)));
    printf("gpio: %d\n", db.gpio);
}

void storeReading(const QUAVID_reading &reading) {
    Settings settings;
    DatabaseSettings db;
    std::string error;
    const bool loaded =
        settings_load(settings, kSettingsFile, error) && settings_database(settings, db, error);
    std::optional<SpoolSettings> kept;
    {
        std::lock_guard<std::mutex> lock(runSpoolMutex);
        kept = runSpool;
    }
    if (!kept || !kept->path) {
        // Without a spool every failure ends the run, as it always has.
        if (!loaded || !takeSpoolSettings(settings, error))
            fatal("%s", error.c_str());
        std::lock_guard<std::mutex> lock(runSpoolMutex);
        kept = runSpool;
    }
    // Publishing alone: the reading goes to the broker only. With the spool
    // on, a file without its table is one caught half written, whose
    // reading waits in the spool.
    if (mqtt_on() && loaded && !db.server && (!kept->path || db.table))
        return;
    if (loaded) {
        // A file without its table is one caught half written: what it
        // lacks is no change.
        if (db.table)
            reportChanges(settings, *kept);
        printEcho(db);
    }

    const LivenessStore underway(storeBoundS(db));
    const RowColumns columns = rowColumns(*kept);
    if (kept->path) {
        // What is being committed is on record before the commit.
        fflush(stdout);
        const ForwardTarget target{*kept->path, kept->max_readings, columns};
        const ForwardHooks hooks{forwardConnection, spoolFailure, keyWarning,
                                 liveness_spool_waiting};
        if (!forwarder_keep(target, hooks, reading, error))
            spoolFailure(error);
        return;
    }

    MYSQL *con = connectDatabase(db);
    const RowValues row{reading.timestamp, reading.temperature, reading.humidity};
    const std::string statement = insert_statement(orNull(orAbsent(db.table)), columns, &row, 1);
    if ((columns.time_column && !useUtc(con, false)) || mysql_query(con, statement.c_str())) {
        const std::string failure = mysql_error(con);
        mysql_close(con);
        fatal("%s", failure.c_str());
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
            fatal("lost the connection to the GPIO daemon: %s",
                  pigpio_client(unused)->pigpio_error(error));
        }
    }
    // A failed reading carries no new values: storing it would put stale or
    // zero values into the table as if they had been measured.
    if (reading.status == READ_OK) {
        storeReading(reading);
        if (mqtt_on())
            mqtt_publish_reading(reading);
    }
    // The settings echo, too, shows when it happens.
    fflush(stdout);
    liveness_reading_done(line, reading.timestamp, forwarder_waiting());

    sinkCallsDone.fetch_add(1);
    sinkCallsDone.notify_all();
}

void powerNotice(int powerGpio, int failedReadings) {
    fprintf(stderr, "power-cycled the sensor on GPIO %d after %d failed readings\n", powerGpio,
            failedReadings);
}

// What the watchdog allows a reading: its retries and power cycles, and a
// store with the "sql_timeout" of the settings as they are at the start (a
// file that cannot be read yet gets the default; the first reading says what
// is wrong with it).
LivenessTiming runTiming(const Settings *start) {
    DatabaseSettings db;
    std::string error;
    if (!start || !settings_database(*start, db, error))
        db = DatabaseSettings{};
    const int powerCycleAfter = optPowerGPIO == kNoPowerGpio ? 0 : optPowerCycleAfter;
    return {optInterval, QUAVID_longest_series_s(optModel, optRetries, powerCycleAfter),
            storeBoundS(db)};
}

// What the daemon client library uses for an option not given: its
// environment variable, else its built-in default.
const char *daemonSetting(const char *given, const char *envName, const char *builtIn) {
    if (given)
        return given;
    const char *env = getenv(envName);
    return env && *env ? env : builtIn;
}

// The broker to publish to, from the settings file as it is at the start: a
// file that cannot be read yet is the sink's to report, as without one.
// Ends the run with status 1 on a bad value there.
std::optional<MqttSettings> mqttSettings(const Settings *start, bool &database) {
    if (!start)
        return std::nullopt;
    const Settings &settings = *start;
    std::string error;
    std::optional<MqttSettings> mqtt;
    if (!settings_mqtt(settings, mqtt, error)) {
        // Whole: a path in it may be longer than fatal() takes.
        fprintf(stderr, "%s\n", error.c_str());
        exit(1);
    }
    DatabaseSettings db;
    database = settings_database(settings, db, error) && db.server;
    return mqtt;
}

// Waits for SIGTERM or SIGINT, which every thread blocks, and says
// "offline" before ending by that signal as before.
[[noreturn]] void awaitCleanEnd(const sigset_t &ending) {
    int sig = SIGTERM;
    while (sigwait(&ending, &sig) != 0) {
    }
    mqtt_end_periodic();
    fflush(stdout);
    signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    raise(sig);
    _exit(128 + sig);
}

} // namespace

// The fuzz targets include this file for its parsing and statement building.
#ifndef QUAVID_NO_MAIN
int main(int argc, char *argv[]) {
    // A write to a dead daemon or database connection must come back as an
    // error, not kill the process by signal.
    signal(SIGPIPE, SIG_IGN);

    initOpts(argc, argv);

    // The settings file as it is at the start, read once: the spool's
    // settings, the broker and the watchdog's bounds come from it. A file
    // that cannot be read yet is the first reading's to report.
    Settings atStart;
    std::string atStartError;
    const Settings *start =
        settings_load(atStart, kSettingsFile, atStartError) ? &atStart : nullptr;
    takeRunSettings(start);

    bool database = true;
    const std::optional<MqttSettings> mqtt = mqttSettings(start, database);
    // A clean end of periodic publishing is caught on the main thread: the
    // signals are blocked before any thread exists, so that every thread
    // inherits that.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    if (mqtt && optInterval != 0)
        pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    // Once, before any thread exists: initialising the client library costs
    // milliseconds that would otherwise fall on the first reading.
    if (mysql_library_init(0, nullptr, nullptr)) {
        fprintf(stderr, "cannot initialise the MySQL client library\n");
        return 1;
    }

    // From here every wait on the daemon or the database is bounded, this
    // run's end included.
    const LivenessWatch watch(runTiming(start));

    // The watchdog's and the sink's failures end the process at once; the
    // broker then sends the will, "offline".
    if (mqtt) {
        std::string error;
        if (!mqtt_start(*mqtt, {optGPIO, optModel, optInterval, database}, error))
            fatal("%s", error.c_str());
    }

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
        if (mqtt_on())
            awaitCleanEnd(ending);
        for (;;)
            std::this_thread::sleep_for(kIdleSleep);
    }

    liveness_ready();
    const int readings = QUAVID_manual_read(reader);
    // A decoded reading reaches the sink on the daemon client's callback
    // thread, which may still be storing it.
    for (int done; (done = sinkCallsDone.load()) < readings;)
        sinkCallsDone.wait(done);
    forwarder_finish();
    theReader.store(nullptr);
    QUAVID_cancel(reader);
    if (daemon)
        daemon->pigpio_stop(pi);
    if (mqtt_on())
        mqtt_end_single();
    mysql_library_end();
    return 0;
}
#endif
