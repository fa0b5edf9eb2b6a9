// The phone's settings as other processes leave them: a program's settings
// file read by the option parser, the fast-dial file read for a number, and
// the store's time zone and single values. The first byte picks which.
#include "fuzz/fuzz_support.h"

#include "palto/runtime/app_option.h"
#include "palto/runtime/registry_record.h"
#include "palto/runtime/settings_record.h"
#include "platform/syscfg/syscfg.h"

#include <cstdlib>
#include <string>

namespace {

const app_option table[] = {
    {"level", 'l', nullptr, OPT_INT},   {"verbose", 'v', nullptr, OPT_COUNTER},
    {"server", 's', nullptr, OPT_LIST}, {"ports", 'p', nullptr, OPT_INT_LIST},
    {"quiet", 'q', nullptr, OPT_FLAG},  {"config", 'c', nullptr, OPT_CONF_FILE},
    {nullptr, 0, nullptr, OPT_LIST},
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // No settings file of the user running the fuzzer.
    ::setenv("HOME", fuzz_root().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    fuzz_input in{data, size};
    int which = in.take_byte() % 3;
    if (which == 0) {
        fuzz_write_file("/etc/fuzz.conf", in.rest());
        app_read_conf_files(table, "fuzz");
        bool any = false;
        for (const app_option *row = table; row->long_name != nullptr; ++row)
            for (int i = -1; i < 3; ++i)
                any |= app_getopt(row->long_name, OPT_BY_INDEX, i) != nullptr;
        app_opt_isset("quiet");
        if (any)
            fuzz_reached();
        app_options_clear();
    } else if (which == 2) {
        std::string value(in.rest());
        setsyscfg("TZ", value.c_str());
        setsyscfg("MEMDIAL1", value.c_str());
        int hours = set_timezone();
        if (hours < -TZ_HOURS_MAX || hours > TZ_HOURS_MAX)
            std::abort();
        init_tz();
        char cut[6] = "";
        get_memorydial_record("MEMDIAL1", cut);
        if (cut[sizeof cut - 1] != '\0')
            std::abort();
        if (hours != 0)
            fuzz_reached();
    } else {
        fuzz_write_file(MEMDIAL_FILE, in.rest());
        char value[MEMDIAL_LINE_MAX + 1] = "";
        get_memdial_number("home", value);
        char cut[4] = "";
        get_memdial_number("office", cut);
        if (value[0] != '\0' || cut[0] != '\0')
            fuzz_reached();
    }
    return 0;
}
