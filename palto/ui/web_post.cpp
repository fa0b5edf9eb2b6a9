// The time text of the idle and call screens.
#include "palto/ui/web_post.h"

#include "platform/syscfg/syscfg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

enum {
    TIME_SHOW_DAY_FIRST = 2,
    NOON_HOUR = 12,
};

void gettime(palto_struct *, time_t time, char *buffer)
{
    const char *show = getsyscfg("TIME_SHOW_TYPE");
    bool day_first = show && std::strtol(show, nullptr, 0) == TIME_SHOW_DAY_FIRST;
    const char *format = getsyscfg("TIME_FORMAT");
    bool twelve = format && std::strcmp(format, "12") == 0;
    const char *pattern = day_first ? (twelve ? "%d-%m-%Y %I:%M:%S" : "%d-%m-%Y %H:%M:%S")
                                    : (twelve ? "%Y-%m-%d %I:%M:%S" : "%Y-%m-%d %H:%M:%S");
    if (time == 0)
        time = std::time(nullptr);
    struct tm local {};
    buffer[0] = '\0';
    if (!localtime_r(&time, &local))
        return;
    std::size_t n = std::strftime(buffer, GETTIME_TEXT_MAX + 1, pattern, &local);
    buffer[n] = '\0';
    if (twelve)
        std::strcpy(buffer + n, local.tm_hour < NOON_HOUR ? "AM" : "PM");
}
