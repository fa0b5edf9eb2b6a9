// Pieces of the XML pages that the handlers make for the phone's browser.
#pragma once

#include <string>
#include <string_view>

// What every page begins with: the browser's loader hangs the page under it.
inline constexpr const char *PAGE_DECLARATION = "<?xml version=\"1.0\"?>\n";

// `raw` (a name or text that came from outside, a SIP caller's above all) as
// element text that the phone shows as it stands: escaped for XML, with no
// '\' or "@(" left for the browser to read as an escape or a variable, control
// bytes as blanks and broken UTF-8 as '?'. At most `shown_max` bytes are shown,
// cut before a whole character.
std::string page_text(std::string_view raw, std::size_t shown_max);

// A number that may be dialled by a page: 1 to 31 of 0-9, '*', '#' and '+'.
bool page_dialable(std::string_view number);
