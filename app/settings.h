// The settings file "dht22.ini": a GLib key file, group "dht22", read afresh
// for every stored reading. The program's sink and the companion tools read
// it through here, so that every one of them reports a broken file the same
// way: the file's name and the reason, never a silent default.
#pragma once

#include <optional>
#include <string>
#include <vector>

typedef struct _GKeyFile GKeyFile;

inline constexpr char kSettingsFile[] = "dht22.ini";
inline constexpr char kSettingsGroup[] = "dht22";
inline constexpr char kMqttGroup[] = "mqtt";

// One loaded settings file; released with the object.
struct Settings {
    std::string path;
    GKeyFile *file = nullptr;
    // Keys of the group whose line holds a NUL byte: the key-file parser
    // would cut such a value short without a word.
    std::string nul_keys; // each: group, '\t', key, '\n'

    Settings() = default;
    ~Settings();
    Settings(const Settings &) = delete;
    Settings &operator=(const Settings &) = delete;
};

// Loads `path`. On failure returns false with a message that names the file
// and gives GLib's reason.
bool settings_load(Settings &settings, const char *path, std::string &error);

// A text value of the group. An absent key (or group) is no error: `value`
// is left empty. A value that is not UTF-8 or that holds a NUL byte is:
// false, with a message naming the key.
bool settings_string(const Settings &settings, const char *key, std::optional<std::string> &value,
                     std::string &error);

// A whole-number value of the group: absent leaves `value` empty; a value
// that is not a whole number is an error naming the key.
bool settings_integer(const Settings &settings, const char *key, std::optional<long long> &value,
                      std::string &error);

// A whole number as the settings echo shows it: 0 when absent or not a
// number.
int settings_echo_integer(const Settings &settings, const char *key);

// What the sink and the plot tool take from the group to reach the
// database. Absent keys stay empty, so that the client library's defaults
// apply.
struct DatabaseSettings {
    std::optional<std::string> server, user, passwd, db, table;
    int gpio = 0; // echoed only; the pin read is the one given with -g
    // "sql_timeout": the bound on each connect, read and write, in whole
    // seconds, kSqlTimeoutMinS to kSqlTimeoutMaxS; absent: the caller's.
    std::optional<int> timeout_s;
};

inline constexpr int kSqlTimeoutMinS = 1;
inline constexpr int kSqlTimeoutMaxS = 3600;

// Reads the keys above in the order "sql_server", "sql_username",
// "sql_passwd", "sql_db", "sql_table", "gpio", "sql_timeout"; the first
// unreadable one ends it with false and its message.
bool settings_database(const Settings &settings, DatabaseSettings &out, std::string &error);

// The durable local spool, the reading's own time in the table and the
// board's name in it. With `path` absent the sink stores as it always has. A
// run takes these once, at its start, and keeps them: a file caught half
// written must not turn the spool off or prune it.
inline constexpr long long kSpoolMaxDefault = 525600; // a year at one reading a minute

struct SpoolSettings {
    std::optional<std::string> path;           // "spool"
    std::optional<std::string> time_column;    // "sql_time_column"
    long long max_readings = kSpoolMaxDefault; // "spool_max"
    std::optional<std::string> source_column;  // "sql_source_column"
    std::optional<std::string> source;         // "sql_source"; absent: the caller's default
};

// Reads "spool", "sql_time_column", "spool_max", "sql_source_column" and
// "sql_source". A spool needs the time column (a reading that waited would
// otherwise be stored with the time it finally reached the server), and a
// source needs its column; empty names and a spool_max below 1 are refused
// with a message naming the key.
bool settings_spool(const Settings &settings, SpoolSettings &out, std::string &error);

// One message for each key whose value in `now` differs from `kept`, the
// value the run keeps; `key` names the key each message is about.
struct SettingChange {
    std::string key, message;
};
std::vector<SettingChange> settings_spool_changes(const SpoolSettings &kept,
                                                  const SpoolSettings &now,
                                                  const std::string &path);
// The MQTT broker the readings are also published to: the group "mqtt",
// read once at the start and kept for the run, since one connection lives
// across readings.
inline constexpr int kMqttPortDefault = 1883;
inline constexpr int kMqttKeepaliveDefaultS = 60;
inline constexpr int kMqttKeepaliveMinS = 5;
inline constexpr int kMqttKeepaliveMaxS = 3600;
inline constexpr char kDiscoveryPrefixDefault[] = "homeassistant";

struct MqttSettings {
    std::string server;                                     // "server"
    int port = kMqttPortDefault;                            // "port"
    std::optional<std::string> user, password;              // "user", "password"
    std::optional<std::string> topic;                       // "topic"; absent: the caller's default
    std::optional<std::string> tls_ca;                      // "tls_ca": a CA file; turns TLS on
    bool discovery = true;                                  // "discovery"
    std::string discovery_prefix = kDiscoveryPrefixDefault; // "discovery_prefix"
    int keepalive_s = kMqttKeepaliveDefaultS;               // "keepalive"
};

// Reads the group "mqtt". Every value present is checked, and the first bad
// one ends it with false and a message naming the key (a password's value
// never appears). `out` is set only when the group names a server, which
// turns publishing on.
bool settings_mqtt(const Settings &settings, std::optional<MqttSettings> &out, std::string &error);
