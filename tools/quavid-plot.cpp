// quavid-plot: draws the readings QUAVID stored, temperature and humidity
// over local time, as a PNG or SVG picture made by gnuplot.
//
// The rows come from the database named in "dht22.ini" (read as the logger
// reads it). gnuplot gets one script on its standard input, the data inline
// as datablocks, and writes the picture to its standard output, which is a
// temporary file beside the asked one: no path, password or command line
// of ours reaches gnuplot, and the picture appears whole or not at all.

#include "settings.h"
#include "statement.h"

#include <fcntl.h>
#include <getopt.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

extern char **environ;

namespace {

// What a child that could not execute its program exits with (posix_spawn,
// the shell).
constexpr int kExecFailedStatus = 127;

constexpr char kProgram[] = "quavid-plot";
constexpr char kDefaultTimeColumn[] = "ts";
constexpr long kDefaultHours = 24;
constexpr long kMaxHours = 24L * 366 * 10;
constexpr int kDefaultWidthPx = 1200;
constexpr int kDefaultHeightPx = 600;
constexpr int kMinWidthPx = 400;
constexpr int kMinHeightPx = 300;
constexpr int kMaxSidePx = 10000;
// Each connect, read and write waits this long at most, unless
// "sql_timeout" sets another, as for the logger. A table locked elsewhere
// (LOCK TABLES ... WRITE, an ALTER) holds the SELECT for as long again at
// most: the server's own lock wait ends first, with its reason, and the
// read's time-out, which covers that wait and the answer, only after it.
constexpr int kSqlTimeoutDefaultS = 10;
constexpr int kReadWaitsPerLockWait = 2;
constexpr long kSecondsPerHour = 3600;
// A stretch between two readings longer than this many typical intervals is
// drawn as a gap.
constexpr double kGapFactor = 3.0;

// The plot area's distance from the picture's edges, the same at every size
// (documented in the man page, so that a reader of the picture can find it).
constexpr int kMarginLeftPx = 80;
constexpr int kMarginRightPx = 80;
constexpr int kMarginTopPx = 40;
constexpr int kMarginBottomPx = 100;

// Line colours by table, in the order the tables are given; after the last
// they repeat, dashed.
constexpr const char *kTemperatureColours[] = {"#d62728", "#ff7f0e", "#8c564b", "#e377c2"};
constexpr const char *kHumidityColours[] = {"#1f77b4", "#17becf", "#2ca02c", "#9467bd"};
constexpr size_t kColourCount = std::size(kTemperatureColours);

constexpr char kUsageText[] =
    "Usage: quavid-plot --out FILE.png|FILE.svg [OPTION]...\n"
    "Draws the stored readings of temperature and humidity with gnuplot.\n"
    "  --out FILE        the picture; PNG or SVG by its extension\n"
    "  --settings FILE   the settings file, default dht22.ini\n"
    "  --table NAME      a table to draw; repeatable; default sql_table\n"
    "  --hours N         the last N hours, default 24\n"
    "  --since TIME      from this local time (YYYY-MM-DD[ HH:MM[:SS]])\n"
    "  --until TIME      up to this local time, default now\n"
    "  --size WxH        the picture's size in pixels, default 1200x600\n"
    "  --help            this text\n";

struct Options {
    std::string out;
    std::string settings = kSettingsFile;
    std::vector<std::string> tables;
    std::optional<long> hours;
    std::optional<time_t> since, until;
    int width = kDefaultWidthPx, height = kDefaultHeightPx;
    bool svg = false;
};

struct Reading {
    double t; // seconds since the epoch
    double temperature, humidity;
};

struct Series {
    std::string table;
    std::vector<Reading> readings;
};

void complain(const std::string &message) {
    fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
}

// The whole argument as a whole number in [lo, hi].
bool whole_number(const char *text, long lo, long hi, long &value) {
    char *end = nullptr;
    errno = 0;
    const long number = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || number < lo || number > hi)
        return false;
    value = number;
    return true;
}

// A local date and time, "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or with seconds,
// a 'T' allowed in place of the blank. Dates that do not exist are refused
// rather than carried into the next month.
bool local_time(const char *text, time_t &out) {
    static const char *const formats[] = {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S",
                                          "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M", "%Y-%m-%d"};
    for (const char *format : formats) {
        struct tm tm = {};
        const char *end = strptime(text, format, &tm);
        if (!end || *end != '\0')
            continue;
        struct tm asked = tm;
        tm.tm_isdst = -1;
        const time_t t = mktime(&tm);
        if (t == static_cast<time_t>(-1) || tm.tm_year != asked.tm_year ||
            tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday)
            return false;
        out = t;
        return true;
    }
    return false;
}

std::string format_local(time_t t, const char *format) {
    struct tm tm = {};
    localtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, format, &tm);
    return buf;
}

bool has_suffix(const std::string &text, const char *suffix) {
    const size_t n = strlen(suffix);
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// Returns 0 to go on, or the exit status.
int parse_options(int argc, char *argv[], Options &opt) {
    enum { kOut = 1, kSettings, kTable, kHours, kSince, kUntil, kSize, kHelp };
    static const struct option longs[] = {
        {"out", required_argument, nullptr, kOut},
        {"settings", required_argument, nullptr, kSettings},
        {"table", required_argument, nullptr, kTable},
        {"hours", required_argument, nullptr, kHours},
        {"since", required_argument, nullptr, kSince},
        {"until", required_argument, nullptr, kUntil},
        {"size", required_argument, nullptr, kSize},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    // Long options only; "+" stops at the first operand, which is refused.
    while ((c = getopt_long(argc, argv, "+", longs, nullptr)) != -1) {
        switch (c) {
        case kOut:
            opt.out = optarg;
            break;
        case kSettings:
            opt.settings = optarg;
            break;
        case kTable:
            opt.tables.push_back(optarg);
            break;
        case kHours: {
            long hours = 0;
            if (!whole_number(optarg, 1, kMaxHours, hours)) {
                complain("--hours takes a whole number of hours from 1 to " +
                         std::to_string(kMaxHours) + ", not '" + optarg + "'");
                return 1;
            }
            opt.hours = hours;
            break;
        }
        case kSince:
        case kUntil: {
            time_t t = 0;
            if (!local_time(optarg, t)) {
                complain(std::string(c == kSince ? "--since" : "--until") +
                         " takes a local date and time, YYYY-MM-DD[ HH:MM[:SS]], not '" + optarg +
                         "'");
                return 1;
            }
            (c == kSince ? opt.since : opt.until) = t;
            break;
        }
        case kSize: {
            const char *x = strchr(optarg, 'x');
            long w = 0, h = 0;
            if (!x ||
                !whole_number(std::string(optarg, static_cast<size_t>(x - optarg)).c_str(),
                              kMinWidthPx, kMaxSidePx, w) ||
                !whole_number(x + 1, kMinHeightPx, kMaxSidePx, h)) {
                complain("--size takes WIDTHxHEIGHT in pixels, from " +
                         std::to_string(kMinWidthPx) + "x" + std::to_string(kMinHeightPx) + " to " +
                         std::to_string(kMaxSidePx) + "x" + std::to_string(kMaxSidePx) + ", not '" +
                         optarg + "'");
                return 1;
            }
            opt.width = static_cast<int>(w);
            opt.height = static_cast<int>(h);
            break;
        }
        case kHelp:
            fputs(kUsageText, stdout);
            return -1;
        default: // getopt has said what is wrong
            fprintf(stderr, "Try '%s --help'.\n", kProgram);
            return 1;
        }
    }
    if (optind < argc) {
        complain(std::string("unexpected argument '") + argv[optind] + "'");
        return 1;
    }
    if (opt.out.empty()) {
        complain("--out FILE is required (FILE.png or FILE.svg)");
        return 1;
    }
    if (has_suffix(opt.out, ".svg")) {
        opt.svg = true;
    } else if (!has_suffix(opt.out, ".png")) {
        complain("--out names a .png or .svg file, not '" + opt.out + "'");
        return 1;
    }
    if (opt.hours && opt.since) {
        complain("--hours and --since both set where the range starts; give one");
        return 1;
    }
    return 0;
}

// Names from the settings or the command line reach the server only as
// quoted identifiers, so no name can change the query.
std::string quote_identifier(const std::string &name) {
    return ::quote_identifier(name.c_str());
}

// A text for gnuplot's single-quoted strings, shown as it is: quotes
// doubled, control characters (which would end the command) made visible.
std::string gnuplot_text(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "''";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            quoted += '?';
        else
            quoted += c;
    }
    return quoted + '\'';
}

const char *or_absent(const std::optional<std::string> &value) {
    return value ? value->c_str() : nullptr;
}

struct Connection {
    MYSQL *handle = nullptr;
    ~Connection() {
        if (handle)
            mysql_close(handle);
    }
};

int timeout_s(const DatabaseSettings &db) {
    return db.timeout_s.value_or(kSqlTimeoutDefaultS);
}

// The session works in UTC, so that a DATETIME column reads as what the
// logger wrote and no time is shifted by the server's zone, and waits for
// locks no longer than the time-out.
bool connect(const DatabaseSettings &db, Connection &con, std::string &error) {
    con.handle = mysql_init(nullptr);
    if (!con.handle) {
        error = "cannot initialise the MySQL client library";
        return false;
    }
    const unsigned connect_s = static_cast<unsigned>(timeout_s(db));
    const unsigned read_s = connect_s * kReadWaitsPerLockWait;
    const std::string session =
        "SET SESSION time_zone = '+00:00', lock_wait_timeout = " + std::to_string(timeout_s(db)) +
        ", innodb_lock_wait_timeout = " + std::to_string(timeout_s(db));
    mysql_options(con.handle, MYSQL_OPT_CONNECT_TIMEOUT, &connect_s);
    mysql_options(con.handle, MYSQL_OPT_READ_TIMEOUT, &read_s);
    mysql_options(con.handle, MYSQL_OPT_WRITE_TIMEOUT, &read_s);
    mysql_options(con.handle, MYSQL_INIT_COMMAND, session.c_str());
    if (!mysql_real_connect(con.handle, or_absent(db.server), or_absent(db.user),
                            or_absent(db.passwd), or_absent(db.db), 0, nullptr, 0)) {
        error = "cannot connect to the database: " + std::string(mysql_error(con.handle));
        return false;
    }
    return true;
}

// A time as the UTC session compares it. Unlike FROM_UNIXTIME, which gives
// NULL from 2038 on, a literal has no such limit.
std::string utc_literal(time_t t) {
    struct tm tm = {};
    char text[32] = "";
    if (!gmtime_r(&t, &tm) || !strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm))
        return "NULL";
    return std::string("'") + text + "'";
}

// The range's last second is taken whole: a row stamped 0.5 s after the
// second "now" fell in belongs to it, as does one in the second --until names.
bool fetch(Connection &con, const std::string &table, const std::string &time_column, time_t since,
           time_t until, int lock_wait_s, Series &series, std::string &error) {
    const std::string ts = quote_identifier(time_column);
    // Seconds since the epoch without UNIX_TIMESTAMP, which, too, stops at 2038.
    const std::string query = "SELECT TIMESTAMPDIFF(MICROSECOND, '1970-01-01 00:00:00', " + ts +
                              ") / 1e6, temp, hum " + "FROM " + quote_identifier(table) +
                              " WHERE " + ts + " >= " + utc_literal(since) + " AND " + ts + " < " +
                              utc_literal(until + 1) + " AND temp IS NOT NULL AND hum IS NOT NULL" +
                              " ORDER BY " + ts;
    MYSQL_RES *result = nullptr;
    if (mysql_query(con.handle, query.c_str()) || !(result = mysql_store_result(con.handle))) {
        error = "cannot read the table " + quote_identifier(table) + ": ";
        if (mysql_errno(con.handle) == ER_LOCK_WAIT_TIMEOUT)
            error += "it stayed locked by another connection for " + std::to_string(lock_wait_s) +
                     " s (" + mysql_error(con.handle) + ")";
        else
            error += mysql_error(con.handle);
        return false;
    }
    series.table = table;
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
        if (!row[0] || !row[1] || !row[2])
            continue;
        series.readings.push_back(
            {strtod(row[0], nullptr), strtod(row[1], nullptr), strtod(row[2], nullptr)});
    }
    mysql_free_result(result);
    return true;
}

// The median interval between readings: what "typical" means for the gaps,
// unmoved by the gaps themselves.
double typical_interval(const std::vector<Reading> &readings) {
    std::vector<double> steps;
    for (size_t i = 1; i < readings.size(); ++i)
        steps.push_back(readings[i].t - readings[i - 1].t);
    if (steps.empty())
        return 0;
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    return steps[steps.size() / 2];
}

// gnuplot knows no time zones: the times it gets are local times written as
// if they were UTC.
double as_local(double t) {
    const time_t whole = static_cast<time_t>(std::floor(t));
    struct tm tm = {};
    localtime_r(&whole, &tm);
    return t + static_cast<double>(tm.tm_gmtoff);
}

std::string fixed(double value, int decimals) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string gnuplot_script(const Options &opt, const std::vector<Series> &series, time_t since,
                           time_t until) {
    std::string s;
    const std::string size = std::to_string(opt.width) + "," + std::to_string(opt.height);
    s += "set encoding utf8\n";
    s += opt.svg ? "set terminal svg size " + size + " fixed noenhanced font 'sans,10'\n"
                 : "set terminal pngcairo size " + size + " noenhanced font 'sans,10'\n";
    // A decimal point whatever the locale.
    s += "set decimalsign '.'\n";
    for (size_t i = 0; i < series.size(); ++i) {
        s += "$d" + std::to_string(i) + " << EOD\n";
        const double gap = kGapFactor * typical_interval(series[i].readings);
        for (size_t k = 0; k < series[i].readings.size(); ++k) {
            const Reading &r = series[i].readings[k];
            // A blank line breaks the line: nothing is drawn across a gap.
            if (k > 0 && r.t - series[i].readings[k - 1].t > gap)
                s += "\n";
            s += fixed(as_local(r.t), 3) + " " + fixed(r.temperature, 2) + " " +
                 fixed(r.humidity, 2) + "\n";
        }
        s += "EOD\n";
    }
    const auto screen_x = [&](int px) { return fixed(double(px) / opt.width, 6); };
    const auto screen_y = [&](int px) { return fixed(double(px) / opt.height, 6); };
    s += "set lmargin at screen " + screen_x(kMarginLeftPx) + "\n";
    s += "set rmargin at screen " + screen_x(opt.width - kMarginRightPx) + "\n";
    s += "set tmargin at screen " + screen_y(opt.height - kMarginTopPx) + "\n";
    s += "set bmargin at screen " + screen_y(kMarginBottomPx) + "\n";

    // Seconds matter only on a short range.
    const bool short_range = until - since <= kSecondsPerHour;
    const char *title_time = short_range ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M";
    std::string names;
    for (const Series &one : series)
        names += (names.empty() ? "" : ", ") + one.table;
    s += "set title " +
         gnuplot_text(names + ": " + format_local(since, title_time) + " to " +
                      format_local(until, title_time)) +
         "\n";
    s += "set xdata time\nset timefmt '%s'\n";
    s += short_range                                 ? "set format x '%H:%M:%S'\n"
         : until - since <= 2 * 24 * kSecondsPerHour ? "set format x '%H:%M'\n"
                                                     : "set format x '%m-%d'\n";
    // To the end of the range's last second, which holds readings too.
    s += "set xrange [" + fixed(as_local(double(since)), 3) + ":" +
         fixed(as_local(double(until + 1)), 3) + "]\n";
    s += "set xlabel 'local time'\n";
    s += "set ylabel 'temperature (°C)'\nset y2label 'relative humidity (%)'\n";
    s += "set ytics nomirror\nset y2tics\nset grid xtics ytics lc rgb '#cccccc' lw 1 dt 1\n";
    // The legend below the plot area, where it hides no reading.
    s += "set key at screen 0.5, screen " + screen_y(8) + " center bottom horizontal maxrows 2\n";

    s += "plot ";
    for (size_t i = 0; i < series.size(); ++i) {
        const std::string data = "$d" + std::to_string(i);
        const std::string dash = std::to_string(i / kColourCount + 1);
        s += std::string(i ? ", " : "") + data + " using 1:2 axes x1y1 with lines lw 2 dt " + dash +
             " lc rgb '" + kTemperatureColours[i % kColourCount] + "' title " +
             gnuplot_text(series[i].table + " temperature") + ", " + data +
             " using 1:3 axes x1y2 with lines lw 2 dt " + dash + " lc rgb '" +
             kHumidityColours[i % kColourCount] + "' title " +
             gnuplot_text(series[i].table + " humidity");
    }
    s += "\n";
    return s;
}

// A file of ours that is removed unless kept.
struct TempFile {
    std::string path;
    int fd = -1;
    bool keep = false;
    ~TempFile() {
        if (fd >= 0)
            close(fd);
        if (!path.empty() && !keep)
            unlink(path.c_str());
    }
};

std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool make_temp(const std::string &dir, const std::string &base, TempFile &temp,
               std::string &error) {
    std::string name = dir + "/." + base + ".XXXXXX";
    temp.fd = mkostemp(name.data(), O_CLOEXEC);
    if (temp.fd < 0) {
        error = "cannot create a file in " + dir + ": " + strerror(errno);
        return false;
    }
    temp.path = name;
    return true;
}

std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

// Runs gnuplot on the script with its picture going to `out_fd`.
bool run_gnuplot(const std::string &script, int out_fd, std::string &error) {
    FILE *input = tmpfile();
    FILE *messages = tmpfile();
    const auto closing = [&] {
        if (input)
            fclose(input);
        if (messages)
            fclose(messages);
    };
    if (!input || !messages || fwrite(script.data(), 1, script.size(), input) != script.size() ||
        fflush(input) != 0) {
        error = std::string("cannot write gnuplot's script: ") + strerror(errno);
        closing();
        return false;
    }
    rewind(input);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fileno(input), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fileno(messages), STDERR_FILENO);
    char name[] = "gnuplot";
    char *args[] = {name, nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, name, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        error = std::string("cannot run gnuplot: ") + strerror(spawned) +
                " (Debian's package gnuplot-nox has it)";
        closing();
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string said = read_all(fileno(messages));
    closing();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        while (!said.empty() && (said.back() == '\n' || said.back() == ' '))
            said.pop_back();
        // 127: the spawned process could not execute gnuplot, where the
        // spawn itself cannot tell (an emulator's, say).
        error = WIFEXITED(status) && WEXITSTATUS(status) == kExecFailedStatus
                    ? "cannot run gnuplot (Debian's package gnuplot-nox has it)"
                : WIFEXITED(status)
                    ? "gnuplot failed with status " + std::to_string(WEXITSTATUS(status))
                    : "gnuplot was killed by signal " + std::to_string(WTERMSIG(status));
        if (!said.empty())
            error += ":\n" + said;
        return false;
    }
    return true;
}

// The picture under its own name, with the mode a new file gets here.
bool publish(TempFile &temp, const std::string &out, std::string &error) {
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st = {};
    if (fstat(temp.fd, &st) != 0 || st.st_size == 0) {
        error = "gnuplot wrote no picture";
        return false;
    }
    if (fchmod(temp.fd, 0666 & ~mask) != 0 || fsync(temp.fd) != 0 ||
        rename(temp.path.c_str(), out.c_str()) != 0) {
        error = "cannot write " + out + ": " + strerror(errno);
        return false;
    }
    temp.keep = true;
    return true;
}

int plot(const Options &opt) {
    Settings settings;
    DatabaseSettings db;
    std::optional<std::string> time_column;
    std::string error;
    if (!settings_load(settings, opt.settings.c_str(), error) ||
        !settings_database(settings, db, error) ||
        !settings_string(settings, "sql_time_column", time_column, error)) {
        complain(error);
        return 1;
    }
    std::vector<std::string> tables = opt.tables;
    if (tables.empty()) {
        if (!db.table) {
            complain("no table: give --table or set sql_table in " + opt.settings);
            return 1;
        }
        tables.push_back(*db.table);
    }

    const time_t until = opt.until ? *opt.until : time(nullptr);
    const time_t since =
        opt.since ? *opt.since : until - opt.hours.value_or(kDefaultHours) * kSecondsPerHour;
    const std::string range = format_local(since, "%Y-%m-%d %H:%M:%S") + " and " +
                              format_local(until, "%Y-%m-%d %H:%M:%S");
    if (since >= until) {
        complain("the range is empty: --since must come before --until");
        return 1;
    }

    Connection con;
    if (!connect(db, con, error)) {
        complain(error);
        return 1;
    }
    std::vector<Series> drawn;
    size_t readings = 0;
    for (const std::string &table : tables) {
        Series series;
        if (!fetch(con, table, time_column.value_or(kDefaultTimeColumn), since, until,
                   timeout_s(db), series, error)) {
            complain(error);
            return 1;
        }
        if (series.readings.empty()) {
            // With other tables to draw, a silent sensor is worth a word,
            // not the whole chart.
            if (tables.size() > 1)
                complain("no readings in " + quote_identifier(table) + " between " + range);
            continue;
        }
        readings += series.readings.size();
        drawn.push_back(std::move(series));
    }
    if (drawn.empty()) {
        complain("no readings in " +
                 (tables.size() == 1 ? quote_identifier(tables[0]) : std::string("any table")) +
                 " between " + range);
        return 1;
    }

    TempFile temp;
    if (!make_temp(directory_of(opt.out), base_of(opt.out), temp, error) ||
        !run_gnuplot(gnuplot_script(opt, drawn, since, until), temp.fd, error) ||
        !publish(temp, opt.out, error)) {
        complain(error);
        return 1;
    }
    printf("%s: %zu readings between %s\n", opt.out.c_str(), readings, range.c_str());
    return 0;
}

} // namespace

int main(int argc, char *argv[]) {
    Options opt;
    if (const int status = parse_options(argc, argv, opt))
        return status < 0 ? 0 : status;
    const int status = plot(opt);
    mysql_library_end();
    return status;
}
