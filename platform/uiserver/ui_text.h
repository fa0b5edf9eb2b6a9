// Texts of the UI-server stand-in: the LCD's icon glyphs, widths, and the
// escapes of its control lines.
#pragma once

#include <string>
#include <string_view>

// Bytes 250 to 254 of the LCD font are icons, not characters.
inline constexpr unsigned char UI_GLYPH_FIRST = 250;
inline constexpr unsigned char UI_GLYPH_LAST = 254;

// The UTF-8 glyph drawn for an icon byte; any other byte as it is.
std::string ui_glyph(unsigned char byte);
// The text with each icon byte replaced by its glyph.
std::string ui_shown(std::string_view text);
// The text's width on the LCD: code points of UTF-8, each byte of a broken
// sequence (and each icon) one column.
long ui_columns(std::string_view text);

// Bytes for one control line: '\\', '\n', '\r', '\t' and bytes outside
// printable ASCII as escapes (\xHH); a space stays, unless `token`.
std::string ui_escape(std::string_view bytes, bool token = false);
// The bytes of an escaped text; false on a broken escape.
bool ui_unescape(std::string_view text, std::string *out);
