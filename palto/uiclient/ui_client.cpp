// The UI-server client: connections, frames and the senders.
#include "palto/uiclient/ui_client.h"

#include "palto/runtime/dlog.h"
#include "palto/runtime/sock_registry.h"
#include "palto/runtime/sock_util.h"
#include "palto/uiclient/ui_event.h"
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <libintl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Connects to the UI server over a local socket and sends it the frames that draw text, menus,
// inputs and icons. A new connection is checked, attached to the event reader and registered for
// its events; closing takes these steps back. The senders shape their payload and pass it to
// ui_client_send, which writes one frame and reports the connection lost when that fails. The last
// plain text stays in shown for ui_client_reconnect to draw again, and screens of other kinds
// empty it. Frames and menus are built in static buffers, so the senders belong to one thread.
enum {
    UI_TEXT_LEN_DIGITS_MAX = 3,
};

const char *const UI_MAINMENU_FIFO = "/etc/nuvin";
const char UI_MAINMENU_REQUEST[] = "SHOW_MAINMENU";

// Only a server of palto's own user (or root) may draw the phone's screen.
bool server_trusted(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel fills in the peer's uid, not the peer itself; when it cannot be had, the server
    // is refused.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        LOGSYSERR();
        return false;
    }
    if (cred.uid == 0 || cred.uid == geteuid())
        return true;
    DLOG("UI server of uid %u refused", static_cast<unsigned>(cred.uid));
    return false;
}

// A registered, non-blocking connection to the UI server, or -1.
int connect_server(ui_client *client)
{
    std::string path = phone_path(UI_SERVER_PATH);
    sockaddr_un sa;
    int n = unix_sockaddr(path.c_str(), &sa);
    // A path that does not fit the address skips the socket call, so both failures leave by the
    // same exit.
    int fd = n < 0 ? -1 : socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOGSYSERR();
        return -1;
    }
    // A wedged server with a full backlog would hold a blocking connect for ever.
    auto len = static_cast<socklen_t>(sizeof sa.sun_family + n);
    if (connect_within(fd, reinterpret_cast<sockaddr *>(&sa), len, UI_WRITE_WAIT_MS) != 0) {
        LOGSYSERR();
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    // The attach stands last in this chain, so a failure here leaves no reader to detach. The
    // server's uid is looked at before anything from it is read.
    if (!server_trusted(fd) || flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
        ui_reader_attach(fd) < 0) {
        LOGFAIL();
        close(fd);
        return -1;
    }
    // Registered under this client's address: the record must stay in place while connected, and a
    // copy of it, such as the saved channel 1, gets no events itself.
    if (register_sock(fd, POLLIN, client, ui_client_sock_callback) < 0) {
        LOGFAIL();
        ui_reader_detach(fd);
        close(fd);
        return -1;
    }
    return fd;
}

void close_connection(ui_client *client, int *fd)
{
    if (*fd < 0)
        return;
    // Must name the same client and callback as the registration. It comes before the close
    // because the system may give the number to the next descriptor opened, which would then meet
    // the old entry.
    unregister_sock(*fd, client, ui_client_sock_callback);
    ui_reader_detach(*fd);
    close(*fd);
    *fd = -1;
}

int send_text(ui_client *client, int fd, char type, const char *text)
{
    if (text == nullptr)
        text = "";
    return ui_client_send(client, fd, type, text, static_cast<int>(std::strlen(text)));
}

// The format must take exactly one int; a longer result is cut to UI_SMALL_NUMBER_MAX characters.
int send_number(ui_client *client, char type, const char *format, int n)
{
    char text[UI_SMALL_NUMBER_MAX + 1];
    std::snprintf(text, sizeof text, format, n);
    return send_text(client, client->socket, type, text);
}

// Items joined by "\n". An item that does not fit ends the list: leaving
// out one in the middle would renumber the choices after it.
int send_menu(ui_client *client, char type, const char *const *items, bool translate)
{
    // The menu takes the place of the text, which a reconnect would otherwise draw again.
    client->shown[0] = '\0';
    static char text[UI_FRAME_BUF];
    int len = 0;
    for (int i = 0; items != nullptr && items[i] != nullptr; ++i) {
        const char *item = translate ? gettext(items[i]) : items[i];
        int item_len = static_cast<int>(std::strlen(item));
        int sep = len > 0 ? 1 : 0;
        // The separator is counted with its item, so none is written for an item that then does
        // not fit.
        if (len + sep + item_len > UI_PAYLOAD_SEND_MAX) {
            DLOG("menu cut before item %d", i);
            break;
        }
        if (sep)
            text[len++] = '\n';
        std::memcpy(text + len, item, static_cast<std::size_t>(item_len));
        len += item_len;
    }
    return ui_client_send(client, client->socket, type, text, len);
}

int send_input(ui_client *client, char type, const char *prompt, const char *mode, int max)
{
    client->shown[0] = '\0';
    int rc = send_text(client, client->socket, type, prompt);
    // 0 is a prompt too long to send and -1 a lost connection; in both cases the mode and limit
    // frames would have no input to apply to.
    if (rc <= 0)
        return rc;
    // Other mode names are passed over without an error, and a max of 0 or less sends no limit.
    if (mode != nullptr && (std::strcmp(mode, "DTMF") == 0 || std::strcmp(mode, "ALPHABET") == 0)) {
        rc = send_text(client, client->socket, 'S', mode);
        if (rc < 0)
            return rc;
    }
    if (max > 0) {
        char text[16];
        std::snprintf(text, sizeof text, "%d", max);
        rc = send_text(client, client->socket, 'L', text);
    }
    return rc;
}

// Not moved by setting the clock, so a deadline made from it holds when the phone's time is
// changed.
long monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// 1 to 3 digits: the width; anything else: -1.
int text_len_value(const char *value)
{
    if (value == nullptr)
        return -1;
    std::size_t n = std::strlen(value);
    // The digits must cover the whole text, so "-5" and "1 2" are refused; with three at most,
    // atoi cannot go beyond 999.
    if (n == 0 || n > UI_TEXT_LEN_DIGITS_MAX || std::strspn(value, "0123456789") != n)
        return -1;
    return std::atoi(value);
}

} // namespace

int ui_client_init(ui_client *client)
{
    // Not for a client in use: its open descriptors would be forgotten without being closed.
    std::memset(client, 0, sizeof *client);
    // Descriptor 0 is no connection: a client that never opened writes nowhere.
    client->socket = -1;
    client->overlay_socket = -1;
    client->state_timeout = -1;
    return 0;
}

int ui_client_open(ui_client *client)
{
    skfilter_timer_init(client);
    int fd = connect_server(client);
    if (fd < 0)
        return -1;
    client->socket = fd;
    ui_state_timer_create(client);
    return 0;
}

// Unlike ui_client_open, leaves the timers alone. The old socket number is overwritten, not
// closed, so the caller must have saved it or known it lost.
int ui_client_open2(ui_client *client)
{
    int fd = connect_server(client);
    if (fd < 0)
        return -1;
    client->socket = fd;
    return 0;
}

// Fills overlay_socket only, so the bar and the screen below it have separate connections.
int ui_client_open3(ui_client *client)
{
    int fd = connect_server(client);
    if (fd < 0)
        return -1;
    client->overlay_socket = fd;
    return 0;
}

// Makes the same state timer as ui_client_open but opens no connection; socket stays as it was.
int ui_client_open_have_no_kesto(ui_client *client)
{
    ui_state_timer_create(client);
    return 0;
}

void ui_client_close(ui_client *client)
{
    ui_state_drop(client);
    close_connection(client, &client->socket);
}

// Keeps the client's state, which ui_client_close drops; for channel 2 the caller then restores
// the saved client over it.
void ui_client_close2(ui_client *client)
{
    close_connection(client, &client->socket);
}

void ui_client_close3(ui_client *client)
{
    close_connection(client, &client->overlay_socket);
}

void ui_client_close_show_mainmenu(ui_client *client)
{
    ui_client_close(client);
    std::string path = phone_path(UI_MAINMENU_FIFO);
    // Opening a FIFO this way fails at once when nobody reads it, where a plain open would wait
    // for a reader.
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        LOGSYSERR();
        return;
    }
    struct stat st;
    // A regular file at this path would open just as well, so the type is checked before anything
    // is written.
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        DLOG("%s is no FIFO", path.c_str());
    } else if (write(fd, UI_MAINMENU_REQUEST, sizeof UI_MAINMENU_REQUEST - 1) !=
               static_cast<ssize_t>(sizeof UI_MAINMENU_REQUEST - 1)) {
        LOGSYSERR();
    }
    close(fd);
}

void ui_client_restore(ui_client *live, const ui_client *saved)
{
    // The volume bar may have been opened or closed since the copy was made, so the live overlay
    // socket is the right one.
    int overlay = live->overlay_socket;
    app_timer *timer = live->state_timer; // the copy's may have been destroyed with the live one
    *live = *saved;
    live->overlay_socket = overlay;
    live->state_timer = timer;
}

// Clears the number without closing it, so that a copy does not later write to a descriptor since
// given to something else.
void ui_client_forget_fd(ui_client *client, int fd)
{
    if (fd < 0)
        return;
    if (client->socket == fd)
        client->socket = -1;
    if (client->overlay_socket == fd)
        client->overlay_socket = -1;
}

int ui_client_reconnect(ui_client *client)
{
    if (ui_client_open2(client) < 0)
        return -1;
    // Empty after a menu or an input: then only the state is entered again.
    if (client->shown[0] != '\0') {
        // A server that fails this write is given up here, not found again
        // from inside the finding: the caller's retry does that.
        ui_conn_lost_fn lost = client->on_lost;
        client->on_lost = nullptr;
        int sent = send_text(client, client->socket, 'T', client->shown);
        client->on_lost = lost;
        if (sent < 0)
            return -1;
    }
    ui_client_reenter(client);
    return 0;
}

// The buffer needs length + 6 bytes: the type, four digits, the payload and a terminator. The
// result leaves the terminator out, so 12 bytes of payload give 17.
int ui_client_encode(char *frame, char type, const char *payload, int length)
{
    if (length < 0 || length > UI_PAYLOAD_SEND_MAX)
        return -1;
    frame[0] = type;
    // Writes four digits and a terminator that the payload then covers: 'T' with 12 bytes starts
    // "T0012". This holds only while UI_PAYLOAD_SEND_MAX is below 10000.
    std::snprintf(frame + 1, 5, "%04d", length);
    if (length > 0)
        std::memcpy(frame + 5, payload, static_cast<std::size_t>(length));
    frame[5 + length] = '\0';
    return 5 + length;
}

// Gives the frame's size when sent, 0 when the payload is too long, which leaves the connection
// alone, and -1 when there is no connection or the write failed. An empty payload still gives 5,
// so 0 has one meaning.
int ui_client_send(ui_client *client, int fd, char type, const char *payload, int length)
{
    static char frame[UI_FRAME_BUF];
    int n = ui_client_encode(frame, type, payload, length);
    if (n < 0) {
        DLOG("'%c' frame of %d bytes refused", type, length);
        return 0;
    }
    if (fd < 0)
        return -1;
    if (guarded_write(fd, frame, static_cast<std::size_t>(n), UI_WRITE_WAIT_MS) != 0) {
        LOGSYSERR();
        // Part of the frame may have gone out, and the server would read the next one from the
        // wrong place; the connection is therefore given up.
        ui_client_lost(client, fd);
        return -1;
    }
    return n;
}

int ui_client_display(ui_client *client, const char *text)
{
    // Null is given the full size as its length, so it empties shown just as a text too long to
    // keep does; the frame is sent in either case. A text that is shown itself is not copied onto
    // itself.
    const std::size_t len = text != nullptr ? std::strlen(text) : sizeof client->shown;
    if (len >= sizeof client->shown)
        client->shown[0] = '\0';
    else if (text != client->shown)
        std::memcpy(client->shown, text, len + 1);
    return send_text(client, client->socket, 'T', text);
}

// Not kept in shown: a reconnect opens the main socket only and does not bring the bar back.
int ui_client_display2(ui_client *client, const char *text)
{
    return send_text(client, client->overlay_socket, 'T', text);
}

int ui_client_menu(ui_client *client, const char *const *items)
{
    return send_menu(client, 'M', items, true);
}

int ui_client_record_menu(ui_client *client, const char *const *items)
{
    return send_menu(client, 'R', items, true);
}

int ui_client_pbook_menu(ui_client *client, const char *const *items)
{
    return send_menu(client, 'B', items, true);
}

int ui_client_menu_canlocate(ui_client *client, const char *const *items, int start)
{
    // Unlike the other menus, these items go out as given, without gettext.
    int rc = send_menu(client, 'M', items, false);
    if (rc <= 0 || start <= 0)
        return rc;
    char text[16];
    // Sent in hexadecimal: a start of 26 becomes "1a".
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(start));
    return send_text(client, client->socket, 'p', text);
}

int ui_client_display_bmp_photo(ui_client *client, int on)
{
    client->shown[0] = '\0';
    return send_number(client, 'B', "%d", on);
}

int ui_client_input(ui_client *client, const char *prompt, const char *mode, int max)
{
    return send_input(client, 'I', prompt, mode, max);
}

int ui_client_input_password(ui_client *client, const char *prompt, const char *mode, int max)
{
    return send_input(client, 'P', prompt, mode, max);
}

int ui_client_show_icon_on(ui_client *client, const char *name)
{
    return send_text(client, client->socket, 'N', name);
}

int ui_client_show_icon_off(ui_client *client, const char *name)
{
    return send_text(client, client->socket, 'F', name);
}

int ui_client_set_lcd_contrast(ui_client *client, const char *text)
{
    return send_text(client, client->socket, 'l', text);
}

int ui_client_cal_text_len(ui_client *client, const char *text)
{
    if (text == nullptr)
        text = "";
    // Only the first UI_TEXT_LEN_QUERY_MAX bytes are sent to be measured, which also bounds the
    // scan.
    int len = static_cast<int>(strnlen(text, UI_TEXT_LEN_QUERY_MAX));
    return ui_client_send(client, client->socket, 'l', text, len);
}

int ui_client_set_daytime_type(ui_client *client, int n)
{
    return send_number(client, 'r', "%d", n);
}

int ui_client_query_text_len(ui_client *client, const char *text)
{
    if (text == nullptr)
        text = "";
    int bytes = static_cast<int>(std::strlen(text));
    // The "0" wipes an earlier answer, so any other value found below is new. It also means that a
    // measured width of 0 cannot be told from no answer, and gives the byte count.
    if (setsyscfg(UI_TEXT_LEN_KEY, "0") != 0 || ui_client_cal_text_len(client, text) <= 0)
        return bytes;
    // The server answers through the store, not the stream.
    long deadline = monotonic_ms() + UI_TEXT_LEN_WAIT_MS;
    const char *value = getsyscfg(UI_TEXT_LEN_KEY);
    // Holds the caller while it polls, for about UI_TEXT_LEN_WAIT_MS at most.
    while ((value == nullptr || std::strcmp(value, "0") == 0) && monotonic_ms() < deadline) {
        timespec pause{0, UI_TEXT_LEN_POLL_MS * 1000000L};
        nanosleep(&pause, nullptr);
        value = getsyscfg(UI_TEXT_LEN_KEY);
    }
    if (value == nullptr || std::strcmp(value, "0") == 0)
        return bytes; // no answer in time
    int width = text_len_value(value);
    // An answer that is not one to three digits also falls back to the byte count, so the caller
    // never gets a negative width.
    return width < 0 ? bytes : width;
}
