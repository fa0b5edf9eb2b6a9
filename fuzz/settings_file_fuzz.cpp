// The text files of the phone's settings: a program's settings file read by
// the option parser, and the fast-dial file read for a number. The first
// byte picks which file the rest is.
#include "fuzz/fuzz_support.h"

#include "palto/runtime/app_option.h"
#include "palto/runtime/registry_record.h"

#include <cstdlib>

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
    int which = in.take_byte() & 1;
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
