// Single settings in the configuration store, the saved audio levels and the
// time-zone offset.
#pragma once

#include <cstddef>

enum {
    TZ_HOURS_MAX = 24,
    SETTING_SECONDS_MAX = 24 * 60 * 60, // a seconds setting is capped at one day
};

// Copies the key's value into the buffer, cut to fit and terminated; the
// buffer stays as it was when the key has no value. Returns 0.
int get_memorydial_record(const char *key, char *buffer, std::size_t size);
template <std::size_t N>
int get_memorydial_record(const char *key, char (&buffer)[N])
{
    return get_memorydial_record(key, buffer, N);
}
int write_memorydial_record(const char *key, const char *value);
// The key's value is exactly `value`.
bool setting_is(const char *key, const char *value);
// The key's value read as a decimal number; `fallback` when it has none.
int setting_number(const char *key, int fallback);
// A seconds setting as a decimal number within -SETTING_SECONDS_MAX ..
// SETTING_SECONDS_MAX, so that its milliseconds fit an int; `fallback` when
// it has no value. Text that is no number reads as 0.
int setting_seconds(const char *key, int fallback);
int save_volume_and_gray(int speaker, int handset, int ring, int gray, int headset);
// Hours from -24 to 24 from "TZ" ("+8", "-5", "GMT+8"); 0 for anything else.
int set_timezone(void);
// The process time zone follows "TZ", its sign turned for the C library.
void init_tz(void);
