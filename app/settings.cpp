#include "settings.h"

#include <glib.h>

#include <cstring>

namespace {

// G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS
constexpr int kSettingsLoadFlags = 3;

// The password's value never appears in a message, not even as the part
// GLib quotes when it rejects a value.
constexpr char kPasswordKey[] = "sql_passwd";

constexpr char kTimeoutKey[] = "sql_timeout";

std::string trimmed(const char *begin, const char *end) {
    while (begin < end && (*begin == ' ' || *begin == '\t'))
        ++begin;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r'))
        --end;
    return std::string(begin, end);
}

// Finds the group's key lines that hold a NUL byte.
std::string keys_with_nul(const char *data, size_t length) {
    std::string found;
    std::string group;
    const char *end = data + length;
    for (const char *line = data; line < end;) {
        const char *eol = static_cast<const char *>(memchr(line, '\n', end - line));
        if (!eol)
            eol = end;
        const std::string text = trimmed(line, eol);
        if (!text.empty() && text[0] == '[') {
            const size_t close = text.find(']');
            group = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        } else if (group == kSettingsGroup && memchr(line, '\0', eol - line)) {
            const char *equals = static_cast<const char *>(memchr(line, '=', eol - line));
            if (equals)
                found += trimmed(line, equals) + '\n';
        }
        line = eol + 1;
    }
    return found;
}

bool holds_nul(const Settings &settings, const char *key) {
    const std::string needle = std::string(key) + '\n';
    for (size_t at = 0; (at = settings.nul_keys.find(needle, at)) != std::string::npos; ++at)
        if (at == 0 || settings.nul_keys[at - 1] == '\n')
            return true;
    return false;
}

std::string key_error(const Settings &settings, const char *key, const char *reason) {
    return "cannot read " + std::string(key) + " in " + settings.path + ": " + reason;
}

bool absent(const GError *err) {
    return g_error_matches(err, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND) ||
           g_error_matches(err, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND);
}

} // namespace

Settings::~Settings() {
    if (file)
        g_key_file_free(file);
}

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
    settings.file = g_key_file_new();
    const bool parsed = g_key_file_load_from_data(
        settings.file, data, length, static_cast<GKeyFileFlags>(kSettingsLoadFlags), &err);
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

bool settings_string(const Settings &settings, const char *key, std::optional<std::string> &value,
                     std::string &error) {
    value.reset();
    GError *err = nullptr;
    gchar *text = g_key_file_get_string(settings.file, kSettingsGroup, key, &err);
    if (!text) {
        const bool missing = absent(err);
        if (!missing)
            error =
                key_error(settings, key,
                          strcmp(key, kPasswordKey) == 0 ? "the value is not UTF-8" : err->message);
        g_error_free(err);
        return missing;
    }
    if (holds_nul(settings, key)) {
        g_free(text);
        error = key_error(settings, key, "the value holds a NUL byte");
        return false;
    }
    value = text;
    g_free(text);
    return true;
}

bool settings_integer(const Settings &settings, const char *key, std::optional<long long> &value,
                      std::string &error) {
    value.reset();
    GError *err = nullptr;
    const gint64 number = g_key_file_get_int64(settings.file, kSettingsGroup, key, &err);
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

int settings_echo_integer(const Settings &settings, const char *key) {
    return g_key_file_get_integer(settings.file, kSettingsGroup, key, nullptr);
}

bool settings_database(const Settings &settings, DatabaseSettings &out, std::string &error) {
    if (!settings_string(settings, "sql_server", out.server, error) ||
        !settings_string(settings, "sql_username", out.user, error) ||
        !settings_string(settings, kPasswordKey, out.passwd, error) ||
        !settings_string(settings, "sql_db", out.db, error) ||
        !settings_string(settings, "sql_table", out.table, error))
        return false;
    out.gpio = settings_echo_integer(settings, "gpio");

    std::optional<long long> timeout;
    std::string reason;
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

bool nonEmptyString(const Settings &settings, const char *key, std::optional<std::string> &value,
                    std::string &error) {
    if (!settings_string(settings, key, value, error))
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
    if (max && *max < 1) {
        error = key_error(settings, "spool_max", "the value must be 1 or more");
        return false;
    }
    out.max_readings = max.value_or(kSpoolMaxDefault);
    if (!nonEmptyString(settings, "sql_source_column", out.source_column, error) ||
        !nonEmptyString(settings, "sql_source", out.source, error))
        return false;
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

std::string shown(const std::optional<std::string> &value) {
    return value ? *value : "(absent)";
}

} // namespace

std::vector<SettingChange> settings_spool_changes(const SpoolSettings &kept,
                                                  const SpoolSettings &now,
                                                  const std::string &path) {
    struct Compared {
        const char *key;
        std::string kept, now;
    };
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
