// Query-string helpers of the browser.
#include "palto/browser/url.h"

#include "palto/browser/browser_log.h"
#include "palto/browser/field.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr const char *LOG_FILE = "utils.c";
// The reader looks at this much of a query; adding and deleting see all of it,
// or they would cut a pair that runs past this.
constexpr std::size_t QUERY_READ_MAX = 511;

int hex_value(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// Where a pair lies in the whole text: [start, end) is "name=value".
struct url_pair {
    std::size_t start;
    std::size_t value;
    std::size_t end;
};

std::size_t query_start(std::string_view text)
{
    std::size_t q = text.find('?');
    return q == std::string_view::npos ? 0 : q + 1;
}

// The pair that answers a reader asking for `name`: the first whose name
// begins `name`, before any pair with an empty value or without "=".
std::optional<url_pair> find_pair(std::string_view text, std::string_view name,
                                  std::size_t limit = std::string_view::npos)
{
    std::size_t base = query_start(text);
    std::string_view query = text.substr(base, limit);
    std::size_t pos = 0;
    while (pos < query.size()) {
        std::size_t amp = query.find('&', pos);
        std::size_t end = amp == std::string_view::npos ? query.size() : amp;
        std::string_view pair = query.substr(pos, end - pos);
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos || eq + 1 == pair.size())
            return std::nullopt;
        if (name.substr(0, eq) == pair.substr(0, eq) && name.size() >= eq)
            return url_pair{base + pos, base + pos + eq + 1, base + end};
        pos = end + 1;
    }
    return std::nullopt;
}

// The pair of exactly `name`, wherever it is: what setting and removing a
// variable work on, so that a neighbour whose name is a prefix stays.
std::optional<url_pair> find_named_pair(std::string_view text, std::string_view name)
{
    std::size_t base = query_start(text);
    std::size_t pos = base;
    while (pos < text.size()) {
        std::size_t end = std::min(text.find('&', pos), text.size());
        std::string_view pair = text.substr(pos, end - pos);
        std::size_t eq = std::min(pair.find('='), pair.size());
        if (pair.substr(0, eq) == name)
            return url_pair{pos, std::min(pos + eq + 1, end), end};
        pos = end + 1;
    }
    return std::nullopt;
}

// `text` with name=value set in its query, which begins at `base`: every
// pair of that name gives way (an older one before it would shadow the new
// value), and so do empty pairs, which would end every later search.
std::string with_pair(std::string_view text, std::size_t base, std::string_view name,
                      std::string_view value)
{
    std::string out(text.substr(0, base));
    std::string_view query = text.substr(base);
    bool any = false;
    for (std::size_t pos = 0; pos < query.size();) {
        std::size_t end = std::min(query.find('&', pos), query.size());
        std::string_view pair = query.substr(pos, end - pos);
        if (!pair.empty() && pair.substr(0, std::min(pair.find('='), pair.size())) != name) {
            if (any)
                out += '&';
            out += pair;
            any = true;
        }
        pos = end + 1;
    }
    if (any)
        out += '&';
    out += name;
    out += '=';
    out += value;
    return out;
}

} // namespace

int url_decode(const char *source, char *destination)
{
    if (source == nullptr || destination == nullptr)
        return -1;
    char *out = destination;
    for (const char *p = source; *p != '\0'; ++p) {
        if (*p == '+') {
            *out++ = ' ';
        } else if (*p == '%' && hex_value(p[1]) >= 0 && hex_value(p[2]) >= 0) {
            *out++ = static_cast<char>(hex_value(p[1]) * 16 + hex_value(p[2]));
            p += 2;
        } else {
            *out++ = *p;
        }
    }
    *out = '\0';
    return 0;
}

int url_get_param(const char *query, const char *name, char *value, std::size_t size)
{
    if (query == nullptr || name == nullptr || *name == '\0')
        return -1;
    std::string_view text(query);
    auto found = find_pair(text, name, QUERY_READ_MAX);
    if (!found)
        return -1;
    field_copy(value, size, text.substr(found->value, found->end - found->value));
    return 0;
}

int url_add_param(char *url, std::size_t size, const char *name, const char *value)
{
    if (url == nullptr || name == nullptr || *name == '\0')
        return -1;
    std::string_view text(url);
    std::string_view v = field_text(value);
    std::string result;
    if (text.empty())
        result = std::string(name) + "=" + std::string(v);
    else if (text.find('?') != std::string_view::npos)
        result = with_pair(text, query_start(text), name, v);
    else if (text.find('/') == std::string_view::npos)
        result = with_pair(text, 0, name, v);
    else
        result = std::string(text) + "?" + name + "=" + std::string(v);
    if (result.size() + 1 > size) {
        // The value may be a password: only the name is logged.
        std::string why = std::string("no room for ") + name;
        BROWSER_RECV_ERROR(LOG_FILE, why.c_str());
        return -1;
    }
    std::memcpy(url, result.c_str(), result.size() + 1);
    return 0;
}

int url_del_param(char *query, const char *name, char *value, std::size_t size)
{
    if (query == nullptr || name == nullptr)
        return -1;
    std::string_view text(query);
    auto found = find_named_pair(text, name);
    if (!found) {
        std::fprintf(stderr, "No variable %s to delete\n", name);
        return 0;
    }
    if (value != nullptr)
        field_copy(value, size, text.substr(found->value, found->end - found->value));
    std::size_t base = query_start(text);
    if (found->end < text.size()) {
        std::size_t from = found->end + 1;
        std::memmove(query + found->start, query + from, text.size() - from + 1);
    } else if (found->start > base) {
        // The "&" before a last pair goes with it: left, it would stand
        // before whatever is added next.
        query[found->start - 1] = '\0';
    } else {
        query[found->start] = '\0';
    }
    return 0;
}

int strrncmp(const char *text, const char *suffix, int n)
{
    if (text == nullptr || suffix == nullptr)
        return -1;
    if (n <= 0)
        return 0;
    std::size_t len = std::strlen(text);
    if (len < static_cast<std::size_t>(n))
        return 1;
    return std::strncmp(text + len - n, suffix, n) == 0 ? 0 : 1;
}
