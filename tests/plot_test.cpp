// quavid-plot as a process against a real MariaDB and Debian's gnuplot: the
// pictures it draws (read back with libpng and GLib's markup parser), the
// gap in a series, several tables, and every way it refuses to draw.

#include "program.h"

#include <dirent.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The plot area's margins and the line colours, as the man page gives them.
constexpr int kMarginLeftPx = 80;
constexpr int kMarginRightPx = 80;
constexpr int kMarginTopPx = 40;
constexpr int kMarginBottomPx = 100;
struct Rgb {
    int r, g, b;
};
constexpr Rgb kTemperature1{0xd6, 0x27, 0x28}, kHumidity1{0x1f, 0x77, 0xb4};
constexpr Rgb kTemperature2{0xff, 0x7f, 0x0e}, kHumidity2{0x17, 0xbe, 0xcf};

// The series: a reading a minute for four hours, none from minute 100 to
// minute 159 (sixty times the typical interval).
constexpr int kStepS = 60;
constexpr int kReadings = 240;
constexpr int kGapFirstMissing = 100;
constexpr int kGapFirstAfter = 160;
// The range drawn: half an hour of nothing on either side.
constexpr int kPaddingS = 1800;
// A zone without summer time, and not UTC, so that local time is local.
constexpr char kZone[] = "IST-5:30";

bool gnuplot_missing() {
    return qt::run({"sh", "-c", "command -v gnuplot"}).status != 0;
}

std::string local(time_t t) {
    struct tm tm = {};
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// readdir64: on a 32-bit build, plain readdir fails on a file system with
// 64-bit inode numbers (as under the armhf emulator on this host).
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent64 *e = readdir64(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

std::string identifier(const std::string &name) {
    std::string quoted = "`";
    for (char c : name)
        quoted += c == '`' ? "``" : std::string(1, c);
    return quoted + "`";
}

class Plot : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("TZ", kZone, 1);
        tzset();
    }

    qt::MariaDB &db = qt::MariaDB::shared();
    std::string dir = qt::make_temp_dir("quavid-plot-");
    std::string table = db.fresh_table();
    // Whole minutes, some hours back.
    time_t first = (time(nullptr) - 6 * 3600) / 60 * 60;
    time_t since = first - kPaddingS;
    time_t until = first + kReadings * kStepS + kPaddingS;

    Plot() {
        if (gnuplot_missing())
            return;
        qt::write_file(dir + "/dht22.ini", db.ini(table));
        fill(table, 0);
    }
    ~Plot() override { qt::remove_tree(dir); }

    // Temperature rising and humidity falling, so that the two lines cross
    // once and neither hides the other.
    void fill(const std::string &name, double offset) {
        std::string values;
        for (int i = 0; i < kReadings; ++i) {
            if (i >= kGapFirstMissing && i < kGapFirstAfter)
                continue;
            values += std::string(values.empty() ? "" : ",") + "(" +
                      std::to_string(15 + offset + i / 24.0) + "," +
                      std::to_string(80 - offset - i / 8.0) + ",FROM_UNIXTIME(" +
                      std::to_string(first + i * kStepS) + "))";
        }
        db.exec("INSERT INTO " + identifier(name) + " (temp, hum, ts) VALUES " + values);
    }

    qt::ProcResult plot(std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.insert(args.begin(), QUAVID_PLOT_BIN);
        qt::ProcOptions opt;
        opt.env = db.env();
        for (const auto &e : env)
            opt.env.push_back(e);
        opt.cwd = dir;
        return qt::run(args, opt);
    }

    std::vector<std::string> range() { return {"--since", local(since), "--until", local(until)}; }

    // The series' range with these options.
    qt::ProcResult draw(const std::vector<std::string> &options,
                        const std::vector<std::string> &env = {}) {
        std::vector<std::string> args = range();
        args.insert(args.end(), options.begin(), options.end());
        return plot(args, env);
    }

    // The x of a time in a picture `width` wide.
    double x_of(time_t t, int width) {
        return kMarginLeftPx +
               double(t - since) / double(until - since) * (width - kMarginLeftPx - kMarginRightPx);
    }
    double gap_from_x(int width) { return x_of(first + (kGapFirstMissing - 1) * kStepS, width); }
    double gap_to_x(int width) { return x_of(first + kGapFirstAfter * kStepS, width); }
};

#define SKIP_WITHOUT_GNUPLOT()                                                                     \
    if (gnuplot_missing())                                                                         \
    GTEST_SKIP() << "gnuplot is not installed (Debian's gnuplot-nox)"

struct Png {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    std::string error;
    Rgb at(int x, int y) const {
        const unsigned char *p = &rgb[(size_t(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

Png read_png(const std::string &path) {
    Png png;
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        png.error = image.message;
        return png;
    }
    image.format = PNG_FORMAT_RGB;
    png.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, png.rgb.data(), 0, nullptr)) {
        png.error = image.message;
        png.rgb.clear();
        return png;
    }
    png.width = static_cast<int>(image.width);
    png.height = static_cast<int>(image.height);
    return png;
}

bool near(Rgb a, Rgb b) {
    return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) <= 40;
}

// Lines are drawn in colour; background, grid, border and text are grey.
bool coloured(Rgb c) {
    return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}) > 40;
}

// Pixels of a colour in the plot area between two x's.
int count(const Png &png, Rgb colour, int x_from, int x_to) {
    int n = 0;
    for (int y = kMarginTopPx; y < png.height - kMarginBottomPx; ++y)
        for (int x = std::max(x_from, kMarginLeftPx);
             x < std::min(x_to, png.width - kMarginRightPx); ++x)
            n += near(png.at(x, y), colour);
    return n;
}

TEST_F(Plot, PngHasBothLinesAndNothingAcrossTheGap) {
    SKIP_WITHOUT_GNUPLOT();
    qt::ProcResult r = draw({"--out", "day.png", "--size", "900x450"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(
        r.out.find(std::to_string(kReadings - (kGapFirstAfter - kGapFirstMissing)) + " readings"),
        std::string::npos)
        << r.out;

    const Png png = read_png(dir + "/day.png");
    ASSERT_EQ(png.error, "");
    EXPECT_EQ(png.width, 900);
    EXPECT_EQ(png.height, 450);
    const int from = static_cast<int>(std::ceil(gap_from_x(png.width)));
    const int to = static_cast<int>(gap_to_x(png.width));
    ASSERT_GT(to - from, 40) << "the gap must be wide enough to look into";
    for (Rgb colour : {kTemperature1, kHumidity1}) {
        EXPECT_GT(count(png, colour, 0, from), 100) << "before the gap";
        EXPECT_GT(count(png, colour, to, png.width), 100) << "after the gap";
    }
    // A few pixels of slack for the line's width and its antialiased end.
    constexpr int kSlackPx = 4;
    for (int x = from + kSlackPx; x < to - kSlackPx; ++x)
        for (int y = kMarginTopPx; y < png.height - kMarginBottomPx; ++y)
            ASSERT_FALSE(coloured(png.at(x, y))) << "a line pixel at " << x << "," << y;
    std::vector<std::string> left = entries(dir);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"day.png", "dht22.ini"})) << "no temporary file";
}

// The elements of an SVG file, as GLib's markup parser reads them: fails on
// anything that is not well-formed.
struct Svg {
    std::string error;
    std::string width, height;
    std::vector<std::pair<std::string, std::string>> paths; // stroke, d
    std::string text;
};

Svg read_svg(const std::string &path) {
    Svg svg;
    GMarkupParser parser = {};
    parser.start_element = [](GMarkupParseContext *, const gchar *element, const gchar **names,
                              const gchar **values, gpointer data, GError **) {
        Svg &out = *static_cast<Svg *>(data);
        std::string stroke, d, width, height;
        for (int i = 0; names[i]; ++i) {
            const std::string name = names[i];
            if (name == "stroke")
                stroke = values[i];
            else if (name == "d")
                d = values[i];
            else if (name == "width")
                width = values[i];
            else if (name == "height")
                height = values[i];
        }
        if (std::string(element) == "svg" && out.width.empty()) {
            out.width = width;
            out.height = height;
        } else if (std::string(element) == "path" && !d.empty()) {
            out.paths.emplace_back(stroke, d);
        }
    };
    parser.text = [](GMarkupParseContext *, const gchar *text, gsize len, gpointer data,
                     GError **) { static_cast<Svg *>(data)->text.append(text, len); };
    GMarkupParseContext *context =
        g_markup_parse_context_new(&parser, G_MARKUP_PREFIX_ERROR_POSITION, &svg, nullptr);
    const std::string text = qt::read_file(path);
    GError *err = nullptr;
    if (!g_markup_parse_context_parse(context, text.data(), text.size(), &err) ||
        !g_markup_parse_context_end_parse(context, &err)) {
        svg.error = err ? err->message : "parse failed";
        g_clear_error(&err);
    }
    g_markup_parse_context_free(context);
    return svg;
}

std::string svg_colour(Rgb c) {
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

// The stroke 'rgb(214,  39,  40)' as "214,39,40".
std::string plain_rgb(std::string stroke) {
    std::string out;
    for (char c : stroke)
        if (isdigit(static_cast<unsigned char>(c)) || c == ',')
            out += c;
    return stroke.rfind("rgb(", 0) == 0 ? out : "";
}

// The runs of points of a path's "M x,y L x,y ..." that lie in the plot
// area (the legend's sample line lies below it).
std::vector<std::vector<std::pair<double, double>>> runs_in_plot_area(const std::string &d,
                                                                      int width, int height) {
    std::vector<std::vector<std::pair<double, double>>> runs;
    const char *p = d.c_str();
    while (*p) {
        const char command = *p;
        if (command != 'M' && command != 'L') {
            ++p;
            continue;
        }
        char *end = nullptr;
        const double x = strtod(p + 1, &end);
        const double y = strtod(end + 1, &end);
        p = end;
        if (command == 'M')
            runs.emplace_back();
        if (!runs.empty())
            runs.back().emplace_back(x, y);
    }
    std::erase_if(runs, [&](const auto &run) {
        for (auto [x, y] : run)
            if (x < kMarginLeftPx - 1 || x > width - kMarginRightPx + 1 || y < kMarginTopPx - 1 ||
                y > height - kMarginBottomPx + 1)
                return true;
        return false;
    });
    return runs;
}

TEST_F(Plot, SvgIsWellFormedWithBothLinesBrokenAtTheGap) {
    SKIP_WITHOUT_GNUPLOT();
    qt::ProcResult r = draw({"--out", "day.svg", "--size", "800x400"});
    ASSERT_EQ(r.status, 0) << r.err;

    const Svg svg = read_svg(dir + "/day.svg");
    ASSERT_EQ(svg.error, "");
    EXPECT_EQ(svg.width, "800");
    EXPECT_EQ(svg.height, "400");
    EXPECT_NE(svg.text.find(table + ": " + local(since).substr(0, 16) + " to " +
                            local(until).substr(0, 16)),
              std::string::npos)
        << "the title names the table and the range in local time";
    for (Rgb colour : {kTemperature1, kHumidity1}) {
        std::vector<std::vector<std::pair<double, double>>> runs;
        for (const auto &[stroke, d] : svg.paths)
            if (plain_rgb(stroke) == svg_colour(colour))
                for (auto &run : runs_in_plot_area(d, 800, 400))
                    runs.push_back(run);
        ASSERT_EQ(runs.size(), 2u) << "one line before the gap, one after: " << svg_colour(colour);
        EXPECT_NEAR(runs[0].back().first, gap_from_x(800), 1.0);
        EXPECT_NEAR(runs[1].front().first, gap_to_x(800), 1.0);
    }
}

TEST_F(Plot, SeveralTablesOnOneChart) {
    SKIP_WITHOUT_GNUPLOT();
    const std::string second = db.fresh_table();
    fill(second, 5);
    qt::ProcResult r = draw({"--table", table, "--table", second, "--out", "both.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Png png = read_png(dir + "/both.png");
    ASSERT_EQ(png.error, "");
    EXPECT_EQ(png.width, 1200);
    EXPECT_EQ(png.height, 600);
    for (Rgb colour : {kTemperature1, kHumidity1, kTemperature2, kHumidity2})
        EXPECT_GT(count(png, colour, 0, png.width), 100)
            << colour.r << "," << colour.g << "," << colour.b;
}

// The range's last second is taken whole: a reading stored within the
// second --until names (or the second "now" falls in) is in the range.
TEST_F(Plot, ReadingWithinTheLastSecondIsInTheRange) {
    SKIP_WITHOUT_GNUPLOT();
    const std::string latest = db.fresh_table();
    qt::write_file(dir + "/dht22.ini", db.ini(latest));
    // Alone, so that the time axis must reach it too.
    db.exec("INSERT INTO " + identifier(latest) +
            " (temp, hum, ts) VALUES (21, 51, FROM_UNIXTIME(" + std::to_string(first) + ".5))");
    qt::ProcResult r =
        plot({"--since", local(first - 120), "--until", local(first), "--out", "latest.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(": 1 readings between "), std::string::npos) << r.out;
}

// Ranges and zones that the database's own conversions get wrong: a range
// that ends past 2038 (FROM_UNIXTIME gives NULL there), a DATETIME column,
// which holds times past 2038 too, written in UTC and read by a server whose
// zone is not UTC.
TEST_F(Plot, RangesPast2038AndAServerOutsideUtc) {
    SKIP_WITHOUT_GNUPLOT();
    const std::string wide = db.fresh_table();
    db.exec("ALTER TABLE " + identifier(wide) + " MODIFY ts DATETIME(6)");
    // UTC: 00:00 and 00:30 today, and one past 2038.
    const time_t midnight = first / 86400 * 86400;
    const time_t past2038 = 2170000000;
    for (time_t t : {midnight, midnight + 1800, past2038}) {
        struct tm tm = {};
        gmtime_r(&t, &tm);
        char text[32];
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
        db.exec("INSERT INTO " + identifier(wide) + " (temp, hum, ts) VALUES (20, 50, '" + text +
                "')");
    }
    struct Case {
        const char *name;
        std::string table;
        std::vector<std::string> range;
        int readings;
    };
    const Case cases[] = {
        {"timestamps, to 2038",
         table,
         {"--since", "2026-06-01", "--until", "2038-02-01"},
         kReadings - (kGapFirstAfter - kGapFirstMissing)},
        // The first half hour after midnight UTC, its last second whole.
        {"datetimes, one hour",
         wide,
         {"--since", local(midnight), "--until", local(midnight + 1799)},
         1},
        {"datetimes, to 2040", wide, {"--since", local(midnight + 1), "--until", "2040-01-01"}, 2},
    };
    db.exec("SET GLOBAL time_zone = '+05:00'");
    for (const Case &c : cases) {
        qt::write_file(dir + "/dht22.ini", db.ini(c.table));
        std::vector<std::string> args = c.range;
        args.insert(args.end(), {"--out", "range.png"});
        qt::ProcResult r = plot(args);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_NE(r.out.find(": " + std::to_string(c.readings) + " readings between "),
                  std::string::npos)
            << c.name << ": " << r.out;
    }
    db.exec("SET GLOBAL time_zone = SYSTEM");
}

// A table locked for writing elsewhere holds no chart for ever: the lock wait
// ends with the server's reason, within the time-out.
TEST_F(Plot, LockedTableEndsWithinTheTimeout) {
    SKIP_WITHOUT_GNUPLOT();
    qt::write_file(dir + "/dht22.ini", db.ini(table) + "sql_timeout=2\n");
    db.exec("LOCK TABLES " + identifier(table) + " WRITE");
    const auto start = std::chrono::steady_clock::now();
    qt::ProcResult r = plot({"--out", "locked.png"});
    const double took_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    db.exec("UNLOCK TABLES");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quavid-plot: cannot read the table " + identifier(table) +
                         ": it stayed locked by another connection for 2 s (Lock wait timeout "
                         "exceeded; try restarting transaction)\n");
    EXPECT_LT(took_s, 2 * 2 + 2);
    EXPECT_FALSE(qt::file_exists(dir + "/locked.png"));
}

// A table name is shown as it is: it can neither end gnuplot's string and
// run a command, nor end the SQL identifier.
TEST_F(Plot, TableNameStaysText) {
    SKIP_WITHOUT_GNUPLOT();
    const std::string odd = "it's `x`'); system('touch pwned'); print('";
    db.exec("CREATE TABLE " + identifier(odd) + " LIKE " + identifier(table));
    fill(odd, 0);
    qt::ProcResult r = draw({"--table", odd, "--out", "odd.svg"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(qt::file_exists(dir + "/pwned"));
    const Svg svg = read_svg(dir + "/odd.svg");
    ASSERT_EQ(svg.error, "");
    EXPECT_NE(svg.text.find(odd + ": "), std::string::npos) << svg.text;
    EXPECT_NE(svg.text.find(odd + " humidity"), std::string::npos) << svg.text;
    db.exec("DROP TABLE " + identifier(odd));
}

// gnuplot stands in for itself on PATH: records what it was given, then
// fails or succeeds as told.
std::string fake_gnuplot(const std::string &dir, bool fail) {
    const std::string script =
        "#!/bin/sh\n"
        "printf '%s\\n' \"$0\" \"$@\" > '" +
        dir + "/args'\nenv > '" + dir + "/env'\ncat > '" + dir + "/script'\n" +
        (fail ? "echo 'line 7: undefined variable: nonsense' >&2\nexit 1\n" : "printf 'picture'\n");
    qt::write_file(dir + "/gnuplot", script);
    chmod((dir + "/gnuplot").c_str(), 0755);
    return "PATH=" + dir + ":/usr/bin:/bin";
}

// Also the default range: the last 24 hours, which hold the whole series.
TEST_F(Plot, PasswordReachesOnlyTheDatabase) {
    SKIP_WITHOUT_GNUPLOT();
    const std::string fake = qt::make_temp_dir("quavid-plot-fake-");
    qt::ProcResult r = plot({"--out", "p.png"}, {fake_gnuplot(fake, false)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" 180 readings between "), std::string::npos) << r.out;
    EXPECT_EQ(qt::read_file(dir + "/p.png"), "picture");
    const std::string script = qt::read_file(fake + "/script");
    EXPECT_NE(script.find("plot $d0"), std::string::npos) << script;
    double from = 0, to = 0;
    const size_t xrange = script.find("set xrange [");
    ASSERT_NE(xrange, std::string::npos) << script;
    ASSERT_EQ(sscanf(script.c_str() + xrange, "set xrange [%lf:%lf]", &from, &to), 2);
    EXPECT_NEAR(to - from, 24 * 3600, 1);
    for (const std::string &seen :
         {r.out, r.err, qt::read_file(fake + "/args"), qt::read_file(fake + "/env"), script})
        EXPECT_EQ(seen.find(db.password()), std::string::npos) << seen;
    EXPECT_EQ(qt::read_file(fake + "/args"), fake + "/gnuplot\n");
    qt::remove_tree(fake);
}

struct Refusal {
    const char *name;
    std::vector<std::string> args; // "RANGE" stands for the series' range
    std::string message;           // part of standard error
    std::string ini_extra{};       // appended to dht22.ini
    std::vector<std::string> env{};
};

void PrintTo(const Refusal &c, std::ostream *os) {
    *os << c.name;
}

class Refused : public Plot, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, StatusOneAClearMessageAndNoFile) {
    SKIP_WITHOUT_GNUPLOT();
    const Refusal &c = GetParam();
    qt::write_file(dir + "/dht22.ini", db.ini(table) + c.ini_extra);
    std::vector<std::string> args;
    for (const std::string &a : c.args) {
        if (a == "RANGE") {
            for (const std::string &r : range())
                args.push_back(r);
        } else {
            args.push_back(a);
        }
    }
    std::vector<std::string> env = c.env;
    std::string fake;
    if (!env.empty() && env[0] == "FAKE") {
        fake = qt::make_temp_dir("quavid-plot-fake-");
        env[0] = fake_gnuplot(fake, true);
    }
    qt::ProcResult r = plot(args, env);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(db.password()), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"dht22.ini"}) << "no picture, no leftovers";
    if (!fake.empty())
        qt::remove_tree(fake);
}

const Refusal kRefusals[] = {
    {"NoRowsInRange",
     {"--since", "2001-01-01", "--until", "2001-01-02", "--out", "x.png"},
     "no readings in `readings_"},
    {"UnknownTable",
     {"RANGE", "--table", "no_such_table", "--out", "x.png"},
     "cannot read the table `no_such_table`: Table 'quavid_test.no_such_table' doesn't exist"},
    {"UnknownTimeColumn",
     {"RANGE", "--out", "x.svg"},
     "Unknown column 'taken_at'",
     "sql_time_column=taken_at\n"},
    {"WrongPassword",
     {"RANGE", "--out", "x.png"},
     "cannot connect to the database: Access denied for user 'quavid'@'localhost'",
     "[dht22]\nsql_passwd=not-the-password\n"},
    {"ServerDown",
     {"RANGE", "--out", "x.png"},
     "cannot connect to the database: Can't connect to local server",
     "",
     {"MYSQL_UNIX_PORT=/nonexistent/mysqld.sock"}},
    {"MissingSettings", {"--settings", "other.ini", "--out", "x.png"}, "cannot read other.ini"},
    {"GnuplotFails",
     {"RANGE", "--out", "x.png"},
     "gnuplot failed with status 1:\nline 7: undefined variable: nonsense",
     "",
     {"FAKE"}},
    {"GnuplotMissing",
     {"RANGE", "--out", "x.png"},
     "cannot run gnuplot",
     "",
     {"PATH=/nonexistent"}},
    {"NoOut", {"RANGE"}, "--out FILE is required"},
    {"OtherExtension", {"RANGE", "--out", "x.jpg"}, "--out names a .png or .svg file, not 'x.jpg'"},
    {"HoursZero", {"--hours", "0", "--out", "x.png"}, "--hours takes a whole number"},
    {"HoursNotANumber", {"--hours", "1x", "--out", "x.png"}, "--hours takes a whole number"},
    {"HoursAndSince",
     {"--hours", "2", "--since", "2026-01-01", "--out", "x.png"},
     "--hours and --since both"},
    {"NoSuchDate", {"--since", "2026-02-30", "--out", "x.png"}, "--since takes a local date"},
    {"NotADate", {"--until", "yesterday", "--out", "x.png"}, "--until takes a local date"},
    {"SinceAfterUntil",
     {"--since", "2026-01-02", "--until", "2026-01-01", "--out", "x.png"},
     "--since must come before --until"},
    {"SizeWithoutHeight",
     {"RANGE", "--size", "800", "--out", "x.png"},
     "--size takes WIDTHxHEIGHT"},
    {"SizeTooSmall", {"RANGE", "--size", "10x10", "--out", "x.png"}, "--size takes WIDTHxHEIGHT"},
    {"UnknownOption", {"--colour", "red", "--out", "x.png"}, "Try 'quavid-plot --help'."},
    {"Operand", {"RANGE", "--out", "x.png", "extra"}, "unexpected argument 'extra'"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Refused, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
