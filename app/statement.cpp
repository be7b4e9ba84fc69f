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

} // namespace

// A decimal literal: the server takes it exactly, where a floating-point one
// could lose the last microsecond.
std::string time_literal(double seconds) {
    char buf[64];
    snprintf(buf, sizeof buf, "FROM_UNIXTIME(%.6f)", seconds);
    return buf;
}

std::string string_literal(const std::string &text) {
    static const char kHexDigits[] = "0123456789ABCDEF";
    std::string literal = "_utf8mb4 X'";
    for (const unsigned char c : text) {
        literal += kHexDigits[c >> 4];
        literal += kHexDigits[c & 0xf];
    }
    literal += '\'';
    return literal;
}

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

std::string insert_statement(const char *table, const RowColumns &columns, const RowValues *rows,
                             size_t count) {
    std::string statement = "INSERT INTO " + quote_identifier(table) + " (temp, hum";
    for (const std::optional<std::string> &column : {columns.time_column, columns.source_column})
        if (column) {
            statement += ", ";
            statement += quote_identifier(column->c_str());
        }
    statement += ") VALUES ";
    const std::string source =
        columns.source_column ? ", " + string_literal(columns.source) : std::string();
    for (size_t i = 0; i < count; ++i) {
        if (i)
            statement += ", ";
        // Appended piece by piece: GCC 12 at -O3 takes `"(" + std::string`
        // for an overlapping copy (-Wrestrict).
        statement += '(';
        statement += fixed6(rows[i].temperature);
        statement += ", ";
        statement += fixed6(rows[i].humidity);
        if (columns.time_column) {
            statement += ", ";
            statement += time_literal(rows[i].timestamp);
        }
        statement += source;
        statement += ')';
    }
    return statement;
}
