#include "statement.h"

#include <cstdio>

namespace {

// The program never calls setlocale, so printf writes a decimal point
// whatever the user's locale.
std::string fixed6(double value) {
    char buf[64];
    snprintf(buf, sizeof buf, "%f", value);
    return buf;
}

// A decimal literal: the server takes it exactly, where a floating-point one
// could lose the last microsecond.
std::string unixTime(double seconds) {
    char buf[64];
    snprintf(buf, sizeof buf, "FROM_UNIXTIME(%.6f)", seconds);
    return buf;
}

} // namespace

std::string quote_identifier(const char *name) {
    std::string quoted = "`";
    for (const char *c = name; *c; ++c) {
        if (*c == '`')
            quoted += '`';
        quoted += *c;
    }
    quoted += '`';
    return quoted;
}

std::string insert_statement(const char *table, const std::optional<std::string> &time_column,
                             const RowValues *rows, size_t count) {
    std::string statement = "INSERT INTO " + quote_identifier(table) + " (temp, hum";
    if (time_column) {
        statement += ", ";
        statement += quote_identifier(time_column->c_str());
    }
    statement += ") VALUES ";
    for (size_t i = 0; i < count; ++i) {
        if (i)
            statement += ", ";
        // Appended piece by piece: GCC 12 at -O3 takes `"(" + std::string`
        // for an overlapping copy (-Wrestrict).
        statement += '(';
        statement += fixed6(rows[i].temperature);
        statement += ", ";
        statement += fixed6(rows[i].humidity);
        if (time_column) {
            statement += ", ";
            statement += unixTime(rows[i].timestamp);
        }
        statement += ')';
    }
    return statement;
}
