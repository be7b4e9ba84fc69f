// The INSERT statements the sink sends: one row for a reading stored at
// once, many for a spool's backlog.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// What goes into one row of the table.
struct RowValues {
    double timestamp; // seconds since the epoch, when the reading was taken
    float temperature;
    float humidity;
};

// The columns a row fills besides temp and hum. A run keeps them from its
// start.
struct RowColumns {
    std::optional<std::string> time_column;   // set to the reading's time
    std::optional<std::string> source_column; // set to `source`
    std::string source;
};

// `name` as one identifier: backticks around it, each backtick in it doubled,
// so that no name, however long or odd, can change what the statement does.
std::string quote_identifier(const char *name);

// `text` as a string literal that no sql_mode reads differently: its bytes
// in hexadecimal, taken as UTF-8.
std::string string_literal(const std::string &text);

// `seconds` since the epoch as the server's time, to the microsecond (in the
// session's time zone, which the logger sets to UTC).
std::string time_literal(double seconds);

// "INSERT INTO `table` (temp, hum) VALUES (T, H), ..." with the values in six
// decimals; with a time column it is named after hum and set to
// FROM_UNIXTIME of the timestamp, to the microsecond; with a source column it
// comes last, set to the source.
std::string insert_statement(const char *table, const RowColumns &columns, const RowValues *rows,
                             size_t count);
