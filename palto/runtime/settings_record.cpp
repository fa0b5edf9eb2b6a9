// Settings records and the time zone.
#include "palto/runtime/settings_record.h"

#include "platform/syscfg/syscfg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Reads and writes single values of the configuration store as text, numbers or bounded seconds,
// and turns the stored time zone into an hour offset or into the process's own zone. The getters
// treat a missing key as an ordinary case and answer with a fallback, zero or an untouched buffer.
// The store and the C library use opposite signs for the zone: set_timezone keeps the store's
// sign, while init_tz turns it.
constexpr const char *TZ_KEY = "TZ";

} // namespace

bool setting_is(const char *key, const char *value)
{
    const char *v = getsyscfg(key);
    return v && std::strcmp(v, value) == 0;
}

int setting_number(const char *key, int fallback)
{
    const char *v = getsyscfg(key);
    // An empty value counts as unset, but text that is no number gives 0, not the fallback.
    return v && v[0] ? std::atoi(v) : fallback;
}

int setting_seconds(const char *key, int fallback)
{
    const char *v = getsyscfg(key);
    if (!v || !v[0])
        return fallback;
    long long n = std::strtoll(v, nullptr, 10); // saturates instead of wrapping
    // The limits are applied while the number is still 64 bits wide, before it is narrowed to int.
    // A stored 100000 becomes 86400.
    if (n > SETTING_SECONDS_MAX)
        return SETTING_SECONDS_MAX;
    if (n < -SETTING_SECONDS_MAX)
        return -SETTING_SECONDS_MAX;
    return static_cast<int>(n);
}

int get_memorydial_record(const char *key, char *buffer, std::size_t size)
{
    const char *value = getsyscfg(key);
    if (value == nullptr || size == 0)
        return 0;
    std::snprintf(buffer, size, "%s", value);
    return 0;
}

int write_memorydial_record(const char *key, const char *value)
{
    // The value only goes to setsyscfg; syscfg_save is not called here, unlike in
    // save_volume_and_gray.
    return setsyscfg(key, value);
}

int save_volume_and_gray(int speaker, int handset, int ring, int gray, int headset)
{
    const struct {
        const char *key;
        int value;
    } LEVELS[] = {{"speaker", speaker},
                  {"handset", handset},
                  {"ring", ring},
                  {"gray", gray},
                  {"HEADSET_VOL", headset}};
    for (const auto &l : LEVELS)
        setsyscfg(l.key, std::to_string(l.value).c_str());
    // One save after the loop covers all five levels.
    syscfg_save();
    return 0;
}

int set_timezone(void)
{
    const char *tz = getsyscfg(TZ_KEY);
    if (tz == nullptr)
        return 0;
    // Only a leading "GMT" is skipped, so "GMT+8" gives 8 while another zone name in front leaves
    // no sign here and gives 0.
    const char *sign = tz;
    if (std::strncmp(tz, "GMT", 3) == 0)
        sign = tz + 3;
    if (*sign != '+' && *sign != '-')
        return 0;
    long hours = std::strtol(sign + 1, nullptr, 0);
    if (hours < -TZ_HOURS_MAX || hours > TZ_HOURS_MAX)
        return 0;
    return static_cast<int>(*sign == '-' ? -hours : hours);
}

void init_tz(void)
{
    const char *tz = getsyscfg(TZ_KEY);
    if (tz == nullptr)
        return;
    // The store says east of Greenwich with '+', the C library with '-'.
    std::string value(tz);
    // Just one sign is turned, the first '+' or, without any, the first '-': "GMT+8" becomes
    // "GMT-8".
    std::size_t at = value.find('+');
    if (at != std::string::npos) {
        value[at] = '-';
    } else if ((at = value.find('-')) != std::string::npos) {
        value[at] = '+';
    }
    setenv("TZ", value.c_str(), 1);
    // Makes the C library take up the changed variable at once.
    tzset();
}
