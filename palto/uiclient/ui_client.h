// A client of the UI server: its connection (and the volume bar's overlay
// connection), the frames palto draws with, and the UI state it is in.
#pragma once

#include "palto/runtime/app_timer.h"
#include "palto/uiclient/ui_state.h"

enum {
    UI_FRAME_BUF = 8192,                        // one frame and its terminator
    UI_PAYLOAD_SEND_MAX = UI_FRAME_BUF - 5 - 1, // longer payloads are refused
    UI_TEXT_FIELD = 128,
    UI_TEXT_LEN_QUERY_MAX = 511,
    UI_SMALL_NUMBER_MAX = 4, // "%d" payloads of 'B' and 'r'
    UI_WRITE_WAIT_MS = 2000, // a server that takes nothing for this long is gone
    UI_SHOWN_MAX = 512,      // a longer text is not kept for a redraw
    UI_SKFILTER_MS = 250,
    UI_TEXT_LEN_POLL_MS = 10,
    UI_TEXT_LEN_WAIT_MS = 1000,
};

inline constexpr const char *UI_SERVER_PATH = "/tmp/kesto.0"; // under phone_path()
inline constexpr const char *UI_TEXT_LEN_KEY = "TXT_LEN";

// Told once a connection of the client has ended (end of stream, a read
// error, a server that took nothing): it is already unregistered, closed and
// -1 wherever the live client held it; `fd` is the descriptor it was. A
// saved copy (channel 1 while channel 2 is up) is the owner's to clear with
// ui_client_forget_fd. The hook may reconnect (ui_client_reconnect) later,
// from a timer: the server is not back within the callback.
using ui_conn_lost_fn = void (*)(void *owner, int fd);

struct ui_client {
    int socket;         // the current channel; every frame but the overlay text
    int overlay_socket; // channel 3 (the volume bar)
    int skfilter_flag;  // 1 after a speaker key, 0 after any key that became "OnKeyPress"
    app_timer *state_timer;
    const char *state_name;
    const ui_event_handler *state_table;
    char timeout_event[UI_TEXT_FIELD];
    char key_buffer[UI_TEXT_FIELD];
    // Kept so that a lost server can be found again and the screen redrawn.
    int state_timeout; // as the last state load was given it
    ui_conn_lost_fn on_lost;
    // The text the screen shows, "" while it shows something else: a state
    // without a time-out draws nothing when entered again.
    char shown[UI_SHOWN_MAX];
};

// Zeroes the record, descriptors -1. 0.
int ui_client_init(ui_client *client);
// Connects to the UI server, registers the connection and creates the state
// timer; the first call of the process also creates the speaker-key filter
// with this client. 0, or -1 (logged, nothing registered).
int ui_client_open(ui_client *client);
// A further connection as the socket (open2) or the overlay socket (open3).
// The descriptor it replaces is left alone. 0 or -1.
int ui_client_open2(ui_client *client);
int ui_client_open3(ui_client *client);
// Only the state timer. 0.
int ui_client_open_have_no_kesto(ui_client *client);
// Destroys the state timer, leaves the state, closes the socket.
void ui_client_close(ui_client *client);
// Unregister and close the socket / the overlay socket, which become -1.
void ui_client_close2(ui_client *client);
void ui_client_close3(ui_client *client);
// As ui_client_close, then "SHOW_MAINMENU" into the FIFO "/etc/nuvin".
void ui_client_close_show_mainmenu(ui_client *client);

// Channel 2 works on a copy of channel 1: what the channels need.
// The saved client takes over, keeping the live overlay socket: the copy's
// may have been closed since.
void ui_client_restore(ui_client *live, const ui_client *saved);
// Sets to -1 the client's descriptors that are `fd` (a connection that ended).
void ui_client_forget_fd(ui_client *client, int fd);
// Connects a new socket (as ui_client_open2), draws the text the screen
// showed, and enters the current state again with its time-out, which
// redraws the screen where the state has one. 0 or -1.
int ui_client_reconnect(ui_client *client);

// Senders: bytes written, -1 when the write failed (the connection is then
// given up), 0 when the frame cannot be built. `items` ends with nullptr.
int ui_client_send(ui_client *client, int fd, char type, const char *payload, int length);
int ui_client_display(ui_client *client, const char *text);
int ui_client_display2(ui_client *client, const char *text); // on the overlay socket
int ui_client_menu(ui_client *client, const char *const *items);
int ui_client_record_menu(ui_client *client, const char *const *items);
int ui_client_pbook_menu(ui_client *client, const char *const *items);
int ui_client_menu_canlocate(ui_client *client, const char *const *items, int start);
int ui_client_display_bmp_photo(ui_client *client, int on);
// 'I' (or 'P'), then 'S' for mode "DTMF" or "ALPHABET", then 'L' when max > 0;
// the last frame's result, or the prompt's when that failed.
int ui_client_input(ui_client *client, const char *prompt, const char *mode, int max);
int ui_client_input_password(ui_client *client, const char *prompt, const char *mode, int max);
int ui_client_show_icon_on(ui_client *client, const char *name);
int ui_client_show_icon_off(ui_client *client, const char *name);
int ui_client_set_lcd_contrast(ui_client *client, const char *text);
int ui_client_cal_text_len(ui_client *client, const char *text);
int ui_client_set_daytime_type(ui_client *client, int n);
// Display width of `text` as the UI server counts it: TXT_LEN := "0", the
// 'l' frame, then TXT_LEN polled until it changes or a second has passed.
// A value that is not 1 to 3 digits gives the byte length. Blocks the loop.
int ui_client_query_text_len(ui_client *client, const char *text);

// Frame layout: type letter, four decimal digits of length, payload. The
// frame and a NUL go into `frame` (UI_FRAME_BUF bytes): its length, or -1
// for a payload that does not fit.
int ui_client_encode(char *frame, char type, const char *payload, int length);
