// The value of a Replaces header: the dialog it names.
#include "vorda/sip/replaces.h"

#include <string_view>
#include <strings.h>

namespace {

// Cuts a Replaces value at its semicolons with string_views over the caller's text: the piece
// before the first becomes the Call-ID, later pieces are parameters. Nothing is copied until a
// piece is assigned into sip_replaces, and completeness is judged once the whole text was read.
constexpr std::string_view BLANKS = " \t\r\n";

std::string_view trimmed(std::string_view s)
{
    auto start = s.find_first_not_of(BLANKS);
    if (start == std::string_view::npos)
        return {};
    return s.substr(start, s.find_last_not_of(BLANKS) - start + 1);
}

bool named(std::string_view name, const char *want)
{
    std::string_view w(want);
    // Sizes are compared first because a view has no terminator: strncasecmp then stays inside the
    // parameter name.
    return name.size() == w.size() && strncasecmp(name.data(), want, w.size()) == 0;
}

} // namespace

int replaces_parse(const char *value, sip_replaces *out)
{
    if (!value || !out)
        return -1;
    *out = sip_replaces{};
    std::string_view rest(value);
    auto semi = rest.find(';');
    out->call_id = trimmed(rest.substr(0, semi));
    bool to = false, from = false;
    while (semi != std::string_view::npos) {
        rest = rest.substr(semi + 1);
        semi = rest.find(';');
        std::string_view param = rest.substr(0, semi);
        auto eq = param.find('=');
        // Without '=' eq is npos, so the whole piece is the name, as in a bare "early-only".
        std::string_view name = trimmed(param.substr(0, eq));
        std::string_view val = eq == std::string_view::npos ? "" : trimmed(param.substr(eq + 1));
        if (named(name, "to-tag")) {
            out->to_tag = val;
            to = true;
        } else if (named(name, "from-tag")) {
            out->from_tag = val;
            from = true;
        } else if (named(name, "early-only")) {
            out->early_only = true;
        }
    }
    if (out->call_id.empty() || !to || !from || out->to_tag.empty() || out->from_tag.empty())
        return -1;
    return 0;
}
