// Pieces of the XML pages that the handlers make for the phone's browser.
#include "platform/webserver/page_xml.h"

namespace {

// The phone dials at most this many characters.
constexpr std::size_t DIAL_MAX = 31;

// Length of the UTF-8 character at the start of `s`, 0 when it is not one.
std::size_t utf8_length(std::string_view s)
{
    // The bytes are read as unsigned, as a plain char may be negative and would then miss the
    // ranges below. `s` must hold at least one byte, since the lead is read before the size is
    // compared.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(0);
    std::size_t n;
    unsigned code;
    // 0x80 to 0xBF only continue a character, 0xC0 and 0xC1 could only start overlong forms, and
    // above 0xF4 lies beyond U+10FFFF, so all of these end in the last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (s.size() < n)
        return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (byte(i) & 0x3F);
    }
    // Two-byte overlong forms are already gone with their leads. E0 80 AF passes the loop, but its
    // code is 0x2F, below 0x800, so it is refused.
    bool overlong = (n == 3 && code < 0x800) || (n == 4 && code < 0x10000);
    bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return overlong || surrogate || code > 0x10FFFF ? 0 : n;
}

} // namespace

std::string page_text(std::string_view raw, std::size_t shown_max)
{
    std::string out;
    std::size_t shown = 0;
    for (std::size_t i = 0; i < raw.size();) {
        unsigned char ch = static_cast<unsigned char>(raw[i]);
        std::string_view piece;
        std::size_t used = 1;
        char one = static_cast<char>(ch);
        if (ch >= 0x80) {
            used = utf8_length(raw.substr(i));
            piece = used ? raw.substr(i, used) : "?";
            // A broken sequence uses up one byte only, so the loop moves on and a good character
            // right after it is kept.
            used = used ? used : 1;
        } else if (ch < 0x20 || ch == 0x7F) {
            piece = " ";
        } else if (ch == '\\') {
            piece = "/";
        } else if (ch == '@' && i + 1 < raw.size() && raw[i + 1] == '(') {
            // Only the '@' is used up here; the '(' comes round next as a plain character, so
            // "@(x" is shown as "@ (x".
            piece = "@ ";
        } else {
            piece = std::string_view(&one, 1);
        }
        // The width is taken before escaping: '&' counts as one byte though five are written. A
        // piece that does not fit ends the text whole.
        std::size_t width = piece.size();
        if (shown + width > shown_max)
            break;
        shown += width;
        i += used;
        for (char c : piece) {
            switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out.push_back(c);
            }
        }
    }
    return out;
}

bool page_dialable(std::string_view number)
{
    if (number.empty() || number.size() > DIAL_MAX)
        return false;
    for (char c : number)
        if (!(c >= '0' && c <= '9') && c != '*' && c != '#' && c != '+')
            return false;
    return true;
}
