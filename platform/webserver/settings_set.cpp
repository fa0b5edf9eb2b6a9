// CGI handler of "/palto/settings_set.xml": the phone's setting forms post
// here, and the posted settings go into the configuration store.
#include "platform/syscfg/syscfg.h"
#include "platform/webserver/form.h"
#include "platform/webserver/page_xml.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// What a posted value may be. No value is ever logged or shown: some are passwords.
enum class value_kind {
    text,    // printable text
    dial,    // a number the phone may dial, or empty
    one_of,  // one of the texts in `choices`, separated by '|'
    seconds, // decimal digits
};

struct setting_rule {
    const char *key;
    value_kind kind;
    const char *choices = nullptr;
};

// Every setting that a page of the stand-in may set; anything else is refused.
constexpr setting_rule settings[] = {
    {"SIP_PHONE_AUTH_ID", value_kind::text},
    {"SIP_PHONE_AUTH_PASSWD", value_kind::text},
    {"ENDPOINT_TYPE", value_kind::one_of, "SIP|H323"},
    {"PHONE_LOCK", value_kind::one_of, "0|1"},
    {"LOCK_PASSWD", value_kind::text},
    {"TIME_FORMAT", value_kind::one_of, "12|24"},
    {"TIME_SHOW_TYPE", value_kind::one_of, "0|1|2"},
    {"ENABLE_SCREEN_SAVER", value_kind::one_of, "0|1"},
    {"SCREEN_SAVER_TIMER", value_kind::seconds},
    {"VOICE_MAIL_NUM", value_kind::dial},
    {"SIP_VOICE_MAIL", value_kind::dial},
};

// Longest value kept: what the phone's edit fields hold.
constexpr std::size_t VALUE_MAX = 63;
// Longest page the answer returns to.
constexpr std::size_t BACK_MAX = 100;
constexpr const char *BACK_DEFAULT = "/pages/palto/main.xml";

const setting_rule *rule_of(std::string_view key)
{
    for (const auto &r : settings)
        if (key == r.key)
            return &r;
    return nullptr;
}

bool printable(std::string_view v)
{
    for (char c : v)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return true;
}

bool value_fits(const setting_rule &rule, std::string_view v)
{
    if (v.size() > VALUE_MAX)
        return false;
    switch (rule.kind) {
    case value_kind::text:
        return printable(v);
    case value_kind::dial:
        return v.empty() || page_dialable(v);
    case value_kind::seconds:
        return !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
    case value_kind::one_of:
        for (std::string_view rest = rule.choices; !rest.empty();) {
            std::size_t bar = rest.find('|');
            if (rest.substr(0, bar) == v)
                return true;
            rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        }
        return false;
    }
    return false;
}

// The page the answer steps back to: a page of the stand-in named in the query, else the main menu.
std::string back_page()
{
    const char *query = std::getenv("QUERY_STRING");
    form_fields fields = form_decode(query ? query : "");
    const std::string *back = form_value(fields, "back");
    if (back == nullptr || back->size() > BACK_MAX || !back->starts_with("/pages/") ||
        back->find("..") != std::string::npos ||
        back->find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/_.-") !=
            std::string::npos)
        return BACK_DEFAULT;
    return *back;
}

// Checks every posted pair before anything is stored: 0, or the refusing status with `why`.
int take_pairs(const form_fields &fields, syscfg_pairs *pairs, std::string *why)
{
    if (fields.empty()) {
        *why = "no setting posted";
        return 400;
    }
    for (const auto &f : fields) {
        const setting_rule *rule = rule_of(f.name);
        if (rule == nullptr) {
            *why = "not a setting of these pages";
            return 400;
        }
        if (!value_fits(*rule, f.value)) {
            *why = std::string("bad value for ") + rule->key;
            return 400;
        }
        pairs->emplace_back(rule->key, f.value);
    }
    return 0;
}

} // namespace

int main()
{
    std::string body;
    if (int refused = cgi_read_post(&body)) {
        cgi_answer(refused, "a form post is expected");
        return 0;
    }
    syscfg_pairs pairs;
    std::string why;
    if (int refused = take_pairs(form_decode(body), &pairs, &why)) {
        std::fprintf(stderr, "settings_set: refused: %s\n", why.c_str());
        cgi_answer(refused, why);
        return 0;
    }
    if (syscfg_set_many(pairs) != 0 || syscfg_save() != 0) {
        cgi_answer_stored("settings_set", 500, "the configuration store failed");
        return 0;
    }
    // Names only: the values may be passwords.
    std::string names;
    for (const auto &p : pairs)
        names += (names.empty() ? "" : ", ") + p.first;
    std::fprintf(stderr, "settings_set: stored %s\n", names.c_str());
    std::string back = back_page();
    cgi_answer_page(std::string(PAGE_DECLARATION) +
                    "<display title=\"SETTINGS\" timeout=\"3\" action=\"" + back +
                    "\">\n <text>Settings saved</text>\n</display>\n");
    return 0;
}
