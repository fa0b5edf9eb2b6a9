// Channels of the phone's UI-server client, and finding a lost server again.
#include "palto/ui/ui_channel.h"

#include "palto/runtime/app_timer.h"
#include "palto/runtime/dlog.h"
#include "palto/ui/palto.h"
#include "palto/uiclient/ui_client.h"

// Moves the phone's record between UI-server connections by changing what its one ui_client holds.
// Channel 2 copies the client aside and puts a new connection in its socket; channel 3 leaves that
// socket alone, uses the overlay one and notes the channel below it. Closing a channel undoes
// this, and a lost main socket leads to reconnect_soon, whose timer retries until one is open.
enum {
    UI_RECONNECT_MS = 1000,
};

namespace {

ui_client saved_channel1;           // channel 1 while a call's screens own the display
int below_overlay = PALTO_CHANNEL1; // the channel the volume bar was opened on
app_timer *reconnect_timer;

int reconnect_tick(void *owner)
{
    auto *palto = static_cast<palto_struct *>(owner);
    // A socket opened by another path in the meantime counts as success too.
    if (palto->client.socket >= 0 || ui_client_reconnect(&palto->client) == 0)
        stop_timer(reconnect_timer);
    return 0;
}

// Tries at once, then every second until the server answers.
void reconnect_soon(palto_struct *palto)
{
    if (palto->client.socket >= 0 || ui_client_reconnect(&palto->client) == 0)
        return;
    if (!reconnect_timer)
        reconnect_timer = _create_timer(UI_RECONNECT_MS, palto, reconnect_tick, "ui_reconnect");
    // Started once only: reconnect_tick never starts it again, and a second loss during the
    // retries leaves the running timer as it is.
    if (reconnect_timer && !reconnect_timer->entry)
        start_timer(reconnect_timer, 0);
}

void restore_channel1(palto_struct *palto)
{
    ui_client_restore(&palto->client, &saved_channel1);
    palto->channel = PALTO_CHANNEL1;
    // The channel 1 connection may have ended during the call; palto_ui_lost then cleared it in
    // the copy, and it is missed only now.
    if (palto->client.socket < 0)
        reconnect_soon(palto);
}

} // namespace

int change_channel(palto_struct *palto, int n)
{
    DLOG("Change channel = %d, palto->channel=%d", n, palto->channel);
    if (n == palto->channel)
        return -1;
    switch (n) {
    case PALTO_CHANNEL2:
        if (palto->channel == PALTO_CHANNEL3)
            DLOG("palto channel = CHANNEL3, and now open CHANNEL2");
        // Copied before the open, which overwrites client.socket: the channel 1 descriptor would
        // otherwise be held nowhere.
        saved_channel1 = palto->client;
        if (ui_client_open2(&palto->client) < 0) {
            LOGFAIL();
            return -1;
        }
        if (palto->channel == PALTO_CHANNEL3)
            below_overlay = PALTO_CHANNEL2;
        palto->channel = PALTO_CHANNEL2;
        return 0;
    case PALTO_CHANNEL3:
        if (ui_client_open3(&palto->client) < 0) {
            LOGFAIL();
            return -1;
        }
        // Noted only after the open succeeded, so a failed one changes neither field.
        below_overlay = palto->channel;
        palto->channel = PALTO_CHANNEL3;
        return 0;
    case PALTO_CHANNEL1:
        if (palto->channel == PALTO_CHANNEL3)
            close_channel(palto, PALTO_CHANNEL3);
        // Tested after the bar is closed, as that may have uncovered channel 2: from 3 over 2 the
        // steps are 3, 2, 1.
        if (palto->channel == PALTO_CHANNEL2) {
            ui_client_close2(&palto->client);
            restore_channel1(palto);
        }
        palto->channel = PALTO_CHANNEL1;
        return 0;
    default:
        return 0;
    }
}

void close_channel(palto_struct *palto, int id)
{
    DLOG("close channel id is %d, current channel id is %d", id, palto->channel);
    if (id == PALTO_CHANNEL3) {
        ui_client_close3(&palto->client);
        // If a call's channel was opened under the bar, channel is already 2 and must stay so.
        if (palto->channel == PALTO_CHANNEL3)
            palto->channel = below_overlay;
    } else if (id == PALTO_CHANNEL2) {
        ui_client_close2(&palto->client);
        restore_channel1(palto);
    }
}

void palto_ui_lost(void *owner, int fd)
{
    auto *palto = static_cast<palto_struct *>(owner);
    ui_client_forget_fd(&saved_channel1, fd);
    if (palto->channel == PALTO_CHANNEL3 && palto->client.overlay_socket < 0)
        palto->channel = below_overlay;
    if (palto->client.socket < 0)
        reconnect_soon(palto);
}

const ui_client *ui_channel_saved(void)
{
    return &saved_channel1;
}
