// The ring screen of an incoming call.
#include "palto/ui/incoming_call.h"

#include "palto/runtime/dlog.h"
#include "palto/ui/auto_answer.h"
#include "palto/ui/dsp.h"
#include "palto/ui/idle_screen.h"
#include "palto/ui/in_calling_state.h"
#include "palto/ui/lamps.h"
#include "palto/ui/multi_account.h"
#include "palto/ui/palto.h"
#include "palto/ui/phonebook.h"
#include "palto/ui/ui_channel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libintl.h>

// Turns an incoming-call report into caller fields, a ring screen and the in-call state. The text
// is split into number and name, a phonebook hit on the called line replaces the name, and the
// joined text becomes the peer that the call screen shows later. A caller matched to its line gets
// the same ring screen, but with a time-out that raises "AutoAnswer" instead of waiting for a key.
enum {
    AUTO_ANSWER_S = 2,
    INCOMING_SCREEN_MAX = 2 * PALTO_TEXT_LEN + 64,
};

namespace {

// Appends `c` to `out` (PALTO_TEXT_LEN bytes) unless it is full.
void put(char *out, std::size_t *n, char c)
{
    // The last byte is kept for the NUL, and the text is terminated after each character, so a
    // long part is cut but valid.
    if (*n < PALTO_TEXT_LEN - 1) {
        out[(*n)++] = c;
        out[*n] = '\0';
    }
}

} // namespace

void parse_incoming_caller(const char *text, char *number, char *name)
{
    number[0] = name[0] = '\0';
    std::size_t nn = 0, na = 0;
    bool in_name = false;
    for (const char *p = text ? text : ""; *p; ++p) {
        if (*p == ')')
            continue;
        // Only the first ',' splits: "201,Smith, J)" gives "201" and "Smith, J".
        if (*p == ',' && !in_name) {
            in_name = true;
            continue;
        }
        if (in_name)
            put(name, &na, *p);
        else
            put(number, &nn, *p);
    }
    // Also replaces a name that did come: ",Bob" ends as "UNKNOWN".
    if (number[0] == '\0')
        std::snprintf(name, PALTO_TEXT_LEN, "%s", "UNKNOWN");
}

int palto_handle_incoming_call(void *owner, const char *, const char *text)
{
    auto *palto = static_cast<palto_struct *>(owner);
    exit_screen_save_mode(palto);
    dsp_enable_dtmf(palto->dsp, 1);
    std::snprintf(palto->call_time, sizeof palto->call_time, "%s", "00:00:00");
    change_channel(palto, PALTO_CHANNEL2);
    parse_incoming_caller(text, palto->caller_number, palto->caller_name);
    const char *number = palto->caller_number;
    bool multi = is_mul_account();
    bool on_line = number[0] == '#' && number[1] >= '1' && number[1] <= '0' + PALTO_LINES;
    if (multi && on_line) {
        const char *found = phoneb_get_name_by_num(number[1] - '0', number + 2);
        // Without a phonebook entry the name from the report stays.
        if (found && found[0]) {
            DLOG("pbname is %s", found);
            std::snprintf(palto->caller_name, sizeof palto->caller_name, "%s", found);
        }
    }
    const char *name = palto->caller_name;
    char joined[2 * PALTO_TEXT_LEN];
    std::snprintf(joined, sizeof joined, "%s %s", name, number);
    // `joined` was built from the record's arrays, not from peer_text, so the old text can go
    // first.
    std::free(palto->peer_text);
    palto->peer_text = strdup(joined);

    char screen[INCOMING_SCREEN_MAX];
    if (multi && on_line) {
        int line = number[1] - '0';
        turn_on_line_led(palto, 0, line);
        std::snprintf(screen, sizeof screen, "%s%c %s:\n%s %s", gettext("LINE"), number[1],
                      gettext("INCOMING CALL"), number + 2, name);
        palto->line_used = line;
        // The match takes the number without its "#2" part.
        if (is_mul_svr() && match_num_by_line(line, number + 2) == 1) {
            ui_client_display(&palto->client, screen);
            _ui_client_load_state(&palto->client, IN_CALLING_STATE_NAME, in_calling_state,
                                  AUTO_ANSWER_S, "AutoAnswer", 1);
            return 0;
        }
    } else {
        std::snprintf(screen, sizeof screen, "%s:\n%s", gettext("INCOMING CALL"), joined);
    }
    ui_client_display(&palto->client, screen);
    // No time-out: the ring screen stays until a key or another event.
    ui_client_load_state(&palto->client, IN_CALLING_STATE_NAME, in_calling_state, -1);
    return 0;
}
