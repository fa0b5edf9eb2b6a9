// Language, idle title and display width.
#include "palto/ui/palto_text.h"

#include "palto/runtime/dlog.h"
#include "palto/ui/palto.h"
#include "platform/syscfg/syscfg.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libintl.h>

namespace {

// Unset and empty settings both come back as nullptr, so callers need just one test.
const char *nonempty_cfg(const char *key)
{
    const char *v = getsyscfg(key);
    return v && *v ? v : nullptr;
}

// The key that holds the idle title, or nullptr for none.
const char *title_source(void)
{
    if (const char *t = nonempty_cfg("TITLE_ON_LCD"))
        return t;
    const char *endpoint = getsyscfg("ENDPOINT_TYPE");
    // An unset ENDPOINT_TYPE is treated like any type other than SIP.
    if (!endpoint || std::strcmp(endpoint, "SIP") != 0)
        return nonempty_cfg("H323_PHONE_NUM");
    const char *mode = getsyscfg("SIP_WORK_MODE");
    if (mode && (std::strcmp(mode, "MSVR") == 0 || std::strcmp(mode, "BSVR") == 0))
        return nullptr;
    return nonempty_cfg("SIP_LOCAL_PHONE_NUM");
}

} // namespace

void set_language(void)
{
    const char *lang = getsyscfg("LANG");
    if (!lang || !*lang)
        lang = "en_US";
    setenv("LANG", lang, 1);
    // The empty name makes setlocale read the environment, so LANG has to be set before this call.
    std::setlocale(LC_ALL, "");
    textdomain("palto");
    DLOG("LANG=%s", lang);
}

void palto_centre_text(const char *text, int width, char *out, int out_size)
{
    char cut[PALTO_TITLE_COLUMNS + 1];
    if (width > PALTO_TITLE_COLUMNS) {
        std::snprintf(cut, sizeof cut, "%s", text);
        text = cut;
    }
    // An odd width counts as one more: a text of width 5 is indented by half the columns minus 3.
    int spaces = PALTO_TITLE_COLUMNS / 2 - width / 2 - width % 2;
    // A negative width would make "%*s" pad by its absolute value, pushing a wide text to the
    // right.
    if (spaces < 0)
        spaces = 0;
    std::snprintf(out, out_size, "%*s%s", spaces, "", text);
}

int set_title(palto_struct *palto)
{
    // Cleared first, so without a source the old title does not stay.
    palto->title[0] = '\0';
    const char *source = title_source();
    if (!source)
        return 0;
    char text[PALTO_TITLE_SOURCE_MAX + 1];
    std::snprintf(text, sizeof text, "%s", source);
    palto_centre_text(text, cal_text_len(palto, text), palto->title, sizeof palto->title);
    DLOG("title=[%s]", palto->title);
    return 0;
}

int cal_text_len(palto_struct *palto, const char *text)
{
    return ui_client_query_text_len(&palto->client, text);
}

void append_key(char *buffer, std::size_t size, char key)
{
    std::size_t n = std::strlen(buffer);
    // Room is kept for the NUL: with size 4, "abc" is full and the key is dropped.
    if (n + 1 < size) {
        buffer[n] = key;
        buffer[n + 1] = '\0';
    }
}
