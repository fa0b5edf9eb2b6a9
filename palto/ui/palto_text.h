// Texts of the idle screen that start-up and SIGHUP set: language, title, width.
#pragma once

#include <cstddef>

struct palto_struct;

enum {
    PALTO_TITLE_COLUMNS = 20,
    PALTO_TITLE_SOURCE_MAX = 31,
};

// LANG ("en_US" when unset) into the environment, the locale and the message domain.
void set_language(void);
// The idle title, centred in 20 columns (empty when there is none). 0.
int set_title(palto_struct *palto);
// Display width of `text` as the UI server counts it (blocks up to a second).
int cal_text_len(palto_struct *palto, const char *text);
// Centres `text` of display width `width` in 20 columns into `out`, an odd
// width leaning right; a text wider than 20 is cut to 20 characters, unpadded.
void palto_centre_text(const char *text, int width, char *out, int out_size);
// Appends `key` to a key buffer of `size` bytes while its terminator still fits.
void append_key(char *buffer, std::size_t size, char key);
