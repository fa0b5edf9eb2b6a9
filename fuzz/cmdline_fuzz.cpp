// A command line as the service daemon or a script hands it to vorda: the
// input's NUL-separated words are the arguments after the program's name.
// Each line path pattern that parses is expanded as the lines do.
#include "fuzz/fuzz_support.h"

#include "vorda/phone/cmdline.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum { LINES = 4, PATH_MAX_BYTES = 108 };

void abort_unless(bool held)
{
    if (!held)
        std::abort();
}

// Every line's path from the pattern fits its buffer, whatever the pattern.
void check_pattern(const char *pattern)
{
    if (pattern == nullptr)
        return;
    for (int n = 0; n < LINES; ++n) {
        char path[PATH_MAX_BYTES];
        int r = cmdline_expand_pattern(path, sizeof path, pattern, n);
        abort_unless(r >= -1 && r <= 1);
        abort_unless(std::strlen(path) < sizeof path);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    std::vector<std::string> words(1, "vorda");
    words.emplace_back();
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\0')
            words.emplace_back();
        else
            words.back().push_back(static_cast<char>(data[i]));
    }
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    options_set_defaults();
    start_config config{};
    if (parse_cmd(static_cast<int>(words.size()), argv.data(), &config) == 0) {
        for (int k = 0; k < START_CONFIG_IDENTITIES; ++k)
            abort_unless(config.password[k] != nullptr && config.login_name[k] != nullptr &&
                         config.display_name[k] != nullptr);
        check_pattern(config.ui_pattern);
        check_pattern(config.mg_pattern);
        cmdline_local_port(config.local_port);
        fuzz_reached();
    }
    options_set_defaults();
    return 0;
}
