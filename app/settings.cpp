/*
 * Loads one key file and turns it into checked settings structs. settings_load comes first: it
 * leaves the parsed file and the list of keys holding NUL bytes in a Settings, and the readers
 * below draw on both. groupString and groupInteger fetch one value and separate an absent key,
 * which succeeds with an empty optional, from a bad one, which fails with a message. Stricter
 * helpers add tests for emptiness, range and topic characters. settings_database, settings_spool
 * and settings_mqtt chain these calls with ||, so the first bad key stops the reading and its
 * message is the one reported.
 */
#include "settings.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS
constexpr int kSettingsLoadFlags = 3;

// The passwords' values never appear in a message, not even as the part
// GLib quotes when it rejects a value.
constexpr char kPasswordKey[] = "sql_passwd";
constexpr char kMqttPasswordKey[] = "password";

constexpr char kTimeoutKey[] = "sql_timeout";

// Blanks go from both ends, but a carriage return only from the right, where a CRLF line ending
// leaves one: "  port \r" gives "port". A range of nothing but blanks gives an empty string.
std::string trimmed(const char *begin, const char *end) {
    while (begin < end && (*begin == ' ' || *begin == '\t'))
        ++begin;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r'))
        --end;
    return std::string(begin, end);
}

// The tab and newline close off both parts, so "mqtt\tport\n" cannot match an entry for a longer
// key such as "port2".
std::string nul_entry(const char *group, const std::string &key) {
    return std::string(group) + '\t' + key + '\n';
}

// Finds the key lines of the groups read here that hold a NUL byte.
std::string keys_with_nul(const char *data, size_t length) {
    // The data may hold NUL bytes, so lines are found by length with memchr; a string function
    // would stop at the first NUL and miss the rest.
    std::string found;
    std::string group;
    const char *end = data + length;
    for (const char *line = data; line < end;) {
        const char *eol = static_cast<const char *>(memchr(line, '\n', end - line));
        // A last line without a newline runs to the end of the data; line then becomes end + 1 and
        // the loop stops.
        if (!eol)
            eol = end;
        const std::string text = trimmed(line, eol);
        if (!text.empty() && text[0] == '[') {
            // For "[mqtt]" the bracket is at 5, so the 4 characters from position 1 give "mqtt".
            // Without a closing bracket the rest of the line is taken.
            const size_t close = text.find(']');
            group = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        } else if ((group == kSettingsGroup || group == kMqttGroup) &&
                   memchr(line, '\0', eol - line)) {
            // A line without "=" names no key, so it adds no entry even when it holds a NUL byte.
            const char *equals = static_cast<const char *>(memchr(line, '=', eol - line));
            if (equals)
                found += nul_entry(group.c_str(), trimmed(line, equals));
        }
        line = eol + 1;
    }
    return found;
}

// A match counts only at the start of the list or right after a newline, so the needle cannot be
// found in the tail of another entry. A key that appears on several lines is reported if any of
// them holds a NUL byte.
bool holds_nul(const Settings &settings, const char *key, const char *group = kSettingsGroup) {
    const std::string needle = nul_entry(group, key);
    for (size_t at = 0; (at = settings.nul_keys.find(needle, at)) != std::string::npos; ++at)
        if (at == 0 || settings.nul_keys[at - 1] == '\n')
            return true;
    return false;
}

// The reason goes into the message unchanged, so a caller handling a password must not pass one
// that quotes the value.
std::string key_error(const Settings &settings, const char *key, const char *reason) {
    return "cannot read " + std::string(key) + " in " + settings.path + ": " + reason;
}

// A missing key and a missing group both count as "not set"; any other GLib error means the value
// is there but unusable.
bool absent(const GError *err) {
    return g_error_matches(err, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND) ||
           g_error_matches(err, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND);
}

} // namespace

// The pointer is still null when settings_load could not read the file, and g_key_file_free does
// not accept null.
Settings::~Settings() {
    if (file)
        g_key_file_free(file);
}

// Expects a fresh Settings, since the file pointer is assigned without releasing an earlier one.
bool settings_load(Settings &settings, const char *path, std::string &error) {
    settings.path = path;
    gchar *data = nullptr;
    gsize length = 0;
    GError *err = nullptr;
    // Read once and parse that copy: the NUL check and the parser see the
    // same bytes even while the file is being replaced.
    if (!g_file_get_contents(path, &data, &length, &err)) {
        error = "cannot read " + settings.path + ": " + err->message;
        g_error_free(err);
        return false;
    }
    // Stored in the object before parsing, so the destructor releases it even when the parse
    // fails.
    settings.file = g_key_file_new();
    const bool parsed = g_key_file_load_from_data(
        settings.file, data, length, static_cast<GKeyFileFlags>(kSettingsLoadFlags), &err);
    // The scan needs the raw bytes, so it has to run before they are freed.
    if (parsed)
        settings.nul_keys = keys_with_nul(data, length);
    g_free(data);
    if (!parsed) {
        error = "cannot read " + settings.path + ": " + err->message;
        g_error_free(err);
        return false;
    }
    return true;
}

namespace {

// Returns true with a value, true with none when the key is absent, or false with a message. The
// value is cleared first, so nothing from an earlier read survives the last two.
bool groupString(const Settings &settings, const char *group, const char *key,
                 std::optional<std::string> &value, std::string &error) {
    value.reset();
    GError *err = nullptr;
    gchar *text = g_key_file_get_string(settings.file, group, key, &err);
    if (!text) {
        const bool missing = absent(err);
        // Each group has its own password key, so the group decides which name is secret. For that
        // key a fixed reason replaces GLib's text.
        const bool secret = strcmp(group, kSettingsGroup) == 0 ? strcmp(key, kPasswordKey) == 0
                                                               : strcmp(key, kMqttPasswordKey) == 0;
        if (!missing)
            error = key_error(settings, key, secret ? "the value is not UTF-8" : err->message);
        g_error_free(err);
        return missing;
    }
    if (holds_nul(settings, key, group)) {
        g_free(text);
        error = key_error(settings, key, "the value holds a NUL byte");
        return false;
    }
    // The text is copied, so GLib's buffer can be freed. A line "key=" yields a present but empty
    // string, which nonEmptyString tells apart from an absent key.
    value = text;
    g_free(text);
    return true;
}

bool groupInteger(const Settings &settings, const char *group, const char *key,
                  std::optional<long long> &value, std::string &error) {
    value.reset();
    GError *err = nullptr;
    const gint64 number = g_key_file_get_int64(settings.file, group, key, &err);
    // Failure is judged by err and not by the number, because 0 is also a valid value.
    if (err) {
        const bool missing = absent(err);
        if (!missing)
            error = key_error(settings, key, err->message);
        g_error_free(err);
        return missing;
    }
    value = number;
    return true;
}

} // namespace

bool settings_string(const Settings &settings, const char *key, std::optional<std::string> &value,
                     std::string &error) {
    return groupString(settings, kSettingsGroup, key, value, error);
}

bool settings_integer(const Settings &settings, const char *key, std::optional<long long> &value,
                      std::string &error) {
    return groupInteger(settings, kSettingsGroup, key, value, error);
}

int settings_echo_integer(const Settings &settings, const char *key) {
    // With no error pointer a failure is dropped, so a real 0 and an unreadable value look alike;
    // settings_integer tells them apart.
    return g_key_file_get_integer(settings.file, kSettingsGroup, key, nullptr);
}

bool settings_database(const Settings &settings, DatabaseSettings &out, std::string &error) {
    // Values go straight into out, so after a failure it may be partly filled; use it only when
    // true is returned.
    if (!settings_string(settings, "sql_server", out.server, error) ||
        !settings_string(settings, "sql_username", out.user, error) ||
        !settings_string(settings, kPasswordKey, out.passwd, error) ||
        !settings_string(settings, "sql_db", out.db, error) ||
        !settings_string(settings, "sql_table", out.table, error))
        return false;
    out.gpio = settings_echo_integer(settings, "gpio");

    std::optional<long long> timeout;
    std::string reason;
    // groupInteger does not consult nul_keys, hence the separate test. GLib's reason is discarded:
    // "abc", 0 and 3601 all get the same message, giving the range 1 to 3600.
    if (!settings_integer(settings, kTimeoutKey, timeout, reason) ||
        holds_nul(settings, kTimeoutKey) ||
        (timeout && (*timeout < kSqlTimeoutMinS || *timeout > kSqlTimeoutMaxS))) {
        const std::string range = "the value must be whole seconds from " +
                                  std::to_string(kSqlTimeoutMinS) + " to " +
                                  std::to_string(kSqlTimeoutMaxS);
        error = key_error(settings, kTimeoutKey, range.c_str());
        return false;
    }
    if (timeout)
        out.timeout_s = static_cast<int>(*timeout);
    return true;
}

namespace {

// Refuses a key that is present without a value, while an absent key still passes.
bool nonEmptyString(const Settings &settings, const char *key, std::optional<std::string> &value,
                    std::string &error, const char *group = kSettingsGroup) {
    if (!groupString(settings, group, key, value, error))
        return false;
    if (value && value->empty()) {
        error = key_error(settings, key, "the value is empty");
        return false;
    }
    return true;
}

} // namespace

bool settings_spool(const Settings &settings, SpoolSettings &out, std::string &error) {
    std::optional<long long> max;
    if (!nonEmptyString(settings, "spool", out.path, error) ||
        !nonEmptyString(settings, "sql_time_column", out.time_column, error) ||
        !settings_integer(settings, "spool_max", max, error))
        return false;
    // Checked even when no spool is configured: 0 is refused, 1 is the smallest limit, and an
    // absent key gives kSpoolMaxDefault.
    if (max && *max < 1) {
        error = key_error(settings, "spool_max", "the value must be 1 or more");
        return false;
    }
    out.max_readings = max.value_or(kSpoolMaxDefault);
    if (!nonEmptyString(settings, "sql_source_column", out.source_column, error) ||
        !nonEmptyString(settings, "sql_source", out.source, error))
        return false;
    // The reverse is allowed: a source column without a source passes.
    if (out.source && !out.source_column) {
        error = "sql_source needs sql_source_column in " + settings.path +
                ": the column the source is stored in";
        return false;
    }
    if (out.path && !out.time_column) {
        error = "spool needs sql_time_column in " + settings.path +
                ": without it a reading that waited in the spool would be stored with the time "
                "it reached the database, not the time it was taken";
        return false;
    }
    return true;
}

namespace {

// Gives an absent key a text of its own, so settings_spool_changes also notices a key that was
// added or removed.
std::string shown(const std::optional<std::string> &value) {
    return value ? *value : "(absent)";
}

// A whole number within [lo, hi]; absent leaves `value` as it was.
bool mqttInteger(const Settings &settings, const char *key, long long lo, long long hi, int &value,
                 std::string &error) {
    std::optional<long long> number;
    std::string reason;
    // Every failure ends in the same range message, so port=70000 and port=abc both report 1 to
    // 65535.
    if (!groupInteger(settings, kMqttGroup, key, number, reason) ||
        holds_nul(settings, key, kMqttGroup) || (number && (*number < lo || *number > hi))) {
        const std::string range = "the value must be a whole number from " + std::to_string(lo) +
                                  " to " + std::to_string(hi);
        error = key_error(settings, key, range.c_str());
        return false;
    }
    // The narrowing keeps the number because the bounds callers pass, at most 65535, fit an int.
    if (number)
        value = static_cast<int>(*number);
    return true;
}

// A topic that readings are published under: MQTT forbids the wildcards in
// a published topic, and a broker drops the client that sends one.
bool mqttTopic(const Settings &settings, const char *key, std::optional<std::string> &value,
               std::string &error) {
    // Emptiness is tested first, then wildcards: "home/dht" passes and "home/+/dht" is refused.
    // The discovery prefix goes through here too.
    if (!nonEmptyString(settings, key, value, error, kMqttGroup))
        return false;
    if (value && value->find_first_of("+#") != std::string::npos) {
        error = key_error(settings, key, "a topic to publish under cannot hold + or #");
        return false;
    }
    return true;
}

} // namespace

std::vector<SettingChange> settings_spool_changes(const SpoolSettings &kept,
                                                  const SpoolSettings &now,
                                                  const std::string &path) {
    struct Compared {
        const char *key;
        std::string kept, now;
    };
    // Both sides are compared as text, and this table's order is the order of the messages. A
    // spool_max going from 1000 to 500 gives one message saying it changed to 500 and the run
    // keeps 1000.
    const Compared compared[] = {
        {"spool", shown(kept.path), shown(now.path)},
        {"spool_max", std::to_string(kept.max_readings), std::to_string(now.max_readings)},
        {"sql_time_column", shown(kept.time_column), shown(now.time_column)},
        {"sql_source_column", shown(kept.source_column), shown(now.source_column)},
        {"sql_source", shown(kept.source), shown(now.source)},
    };
    std::vector<SettingChange> changes;
    for (const Compared &c : compared)
        if (c.kept != c.now)
            changes.push_back({c.key, std::string(c.key) + " in " + path + " changed to " + c.now +
                                          ": this run keeps " + c.kept +
                                          ", taken at its start; the new value takes effect at "
                                          "the next start"});
    return changes;
}

bool settings_mqtt(const Settings &settings, std::optional<MqttSettings> &out, std::string &error) {
    out.reset();
    if (!g_key_file_has_group(settings.file, kMqttGroup))
        return true;
    // Values collect in a local object that is moved to out only at the end, so a failure part way
    // leaves out empty.
    MqttSettings mqtt;
    std::optional<std::string> server, prefix;
    if (!nonEmptyString(settings, "server", server, error, kMqttGroup) ||
        !mqttInteger(settings, "port", 1, 65535, mqtt.port, error) ||
        !groupString(settings, kMqttGroup, "user", mqtt.user, error) ||
        !groupString(settings, kMqttGroup, kMqttPasswordKey, mqtt.password, error) ||
        !mqttTopic(settings, "topic", mqtt.topic, error) ||
        !nonEmptyString(settings, "tls_ca", mqtt.tls_ca, error, kMqttGroup) ||
        !mqttTopic(settings, "discovery_prefix", prefix, error) ||
        !mqttInteger(settings, "keepalive", kMqttKeepaliveMinS, kMqttKeepaliveMaxS,
                     mqtt.keepalive_s, error))
        return false;
    GError *err = nullptr;
    // GLib returns FALSE for an error as well as for a real "false", so err has to be looked at
    // before the result is used; an absent key keeps the default of true.
    const gboolean discovery = g_key_file_get_boolean(settings.file, kMqttGroup, "discovery", &err);
    if (!err && holds_nul(settings, "discovery", kMqttGroup)) {
        error = key_error(settings, "discovery", "the value holds a NUL byte");
        return false;
    }
    if (err) {
        const bool missing = absent(err);
        if (!missing)
            error = key_error(settings, "discovery", err->message);
        g_error_free(err);
        if (!missing)
            return false;
    } else {
        mqtt.discovery = discovery;
    }
    // Found now rather than at the first connection, where it would only be
    // one more reason the broker cannot be reached.
    if (mqtt.tls_ca && access(mqtt.tls_ca->c_str(), R_OK) != 0) {
        error = key_error(settings, "tls_ca", (*mqtt.tls_ca + ": " + strerror(errno)).c_str());
        return false;
    }
    // Read through an optional so that an absent key keeps the default prefix instead of
    // overwriting it with an empty string.
    if (prefix)
        mqtt.discovery_prefix = *prefix;
    if (server) {
        mqtt.server = *server;
        out = std::move(mqtt);
    }
    return true;
}
