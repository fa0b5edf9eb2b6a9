// Texts of the UI-server stand-in.
#include "platform/uiserver/ui_text.h"

#include "platform/standin/standin_log.h"

#include <charconv>
#include <cctype>
#include <cstdio>

namespace {

// One glyph per icon byte, 250 first: signal bars and the marks palto pairs.
constexpr const char *GLYPHS[] = {"\u25c7", "\u25c6", "\u25bd", "\u25b2", "\u25a0"};

// Length of the UTF-8 sequence at text[i], or 1 when it is broken.
std::size_t utf8_length(std::string_view text, std::size_t i)
{
    // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes. Continuation bytes
    // match no pattern and count as 1, and so do the icon bytes: 0xFA >> 3 is 0x1F, not 0x1E.
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
    // Also keeps the loop below from reading past the end when the text stops inside a sequence.
    if (n <= 1 || i + n > text.size())
        return 1;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
            return 1;
    return n;
}

} // namespace

std::string ui_glyph(unsigned char byte)
{
    // The range test keeps the index within the five glyphs; byte 252 gives index 2.
    if (byte >= UI_GLYPH_FIRST && byte <= UI_GLYPH_LAST)
        return GLYPHS[byte - UI_GLYPH_FIRST];
    return std::string(1, static_cast<char>(byte));
}

std::string ui_shown(std::string_view text)
{
    std::string out;
    // Going byte by byte leaves valid UTF-8 whole, because bytes 250 to 254 never occur in it.
    for (char c : text)
        out += ui_glyph(static_cast<unsigned char>(c));
    return out;
}

long ui_columns(std::string_view text)
{
    long n = 0;
    for (std::size_t i = 0; i < text.size(); i += utf8_length(text, i))
        ++n;
    return n;
}

std::string ui_escape(std::string_view bytes, bool token)
{
    return standin_escape(bytes, token);
}

bool ui_unescape(std::string_view text, std::string *out)
{
    // Cleared first, so text must not point into *out. On failure *out holds what was decoded up
    // to the broken escape.
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            *out += text[i];
            continue;
        }
        if (++i == text.size())
            return false;
        switch (text[i]) {
        case '\\':
            *out += '\\';
            break;
        case 'n':
            *out += '\n';
            break;
        case 'r':
            *out += '\r';
            break;
        case 't':
            *out += '\t';
            break;
        case '0':
            *out += '\0';
            break;
        case 'x': {
            unsigned value = 0;
            const char *hex = text.data() + i + 1;
            // The second digit is at i + 2 and must lie inside the text. In "\x41" i is 1 at the
            // 'x', and 3 is still below the size of 4.
            if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(hex[0])) ||
                !std::isxdigit(static_cast<unsigned char>(hex[1])))
                return false;
            std::from_chars(hex, hex + 2, value, 16);
            *out += static_cast<char>(value);
            // Stops on the last digit; the loop's own step moves past it.
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}
