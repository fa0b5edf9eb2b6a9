// The phone's settings as the environment or the store holds them: each input
// line "KEY=VALUE" is one setting, then the phone builds its groups, lines and
// accounts from them and is torn down again.
#include "fuzz/fuzz_support.h"

#include "vorda/phone/group.h"
#include "vorda/phone/phone.h"
#include "vorda/runtime/options.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Only names a setting can have, so that nothing else of the process moves.
bool setting_name(std::string_view key)
{
    if (key.empty() || key.size() > 64)
        return false;
    for (char c : key)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    fuzz_root();
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> keys;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view row = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::size_t eq = row.find('=');
        if (eq == std::string_view::npos || !setting_name(row.substr(0, eq)))
            continue;
        std::string key(row.substr(0, eq));
        std::string value(row.substr(eq + 1));
        if (value.find('\0') != std::string::npos)
            continue;
        setenv(key.c_str(), value.c_str(), 1);
        keys.push_back(key);
    }

    options_set_defaults();
    gi_syscfg_type = 1;
    app a{};
    a.name = "app";
    phone p{};
    if (phone_init(&p, &a) == 0 && phone_set_config_from_syscfg(&p) == 0 && p.groups.count > 0)
        fuzz_reached();
    phone_destroy(&p);
    for (const std::string &key : keys)
        unsetenv(key.c_str());
    options_set_defaults();
    return 0;
}
