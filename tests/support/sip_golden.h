// SIP messages of the tests and their golden texts (in tests/vorda_sip/golden/
// unless a test names its own folder of the source tree):
// printed with the daemon's printer and compared byte for byte. With
// GOLDEN_UPDATE=1 in the environment a comparison writes the file instead.
#pragma once

#include "vorda/sip/osip_message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

struct sip_message_deleter {
    void operator()(osip_message_t *m) const { osip_message_free(m); }
};
using sip_message = std::unique_ptr<osip_message_t, sip_message_deleter>;

// The parsed text, or nullptr when it does not parse.
inline sip_message sip_parsed(const std::string &text)
{
    osip_message_t *m = nullptr;
    osip_message_init(&m);
    sip_message owned(m);
    if (vorda::sip::osip_message_parse(m, text.c_str()) != 0)
        return nullptr;
    return owned;
}

// The printer's text, or "(failed)".
inline std::string sip_printed(osip_message_t *m)
{
    char *text = nullptr;
    if (!m || vorda::sip::osip_message_to_str_route(m, &text, 0) != 0)
        return "(failed)";
    std::string out(text);
    osip_free(text);
    return out;
}

inline const char GOLDEN_DIR[] = "tests/vorda_sip/golden/";

inline std::string golden_path(const std::string &name, const char *dir = GOLDEN_DIR)
{
    return std::string(PHONE_SOURCE_DIR) + "/" + dir + name;
}

// Fails the test when the printed message differs from golden file `name`.
inline void expect_golden(const std::string &name, osip_message_t *m, const char *dir = GOLDEN_DIR)
{
    std::string text = sip_printed(m);
    const char *update = std::getenv("GOLDEN_UPDATE");
    if (update && std::strcmp(update, "1") == 0) {
        std::ofstream(golden_path(name, dir), std::ios::binary) << text;
        return;
    }
    std::ifstream in(golden_path(name, dir), std::ios::binary);
    ASSERT_TRUE(in) << "no golden file " << name;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(text, want.str()) << "golden " << name;
}
