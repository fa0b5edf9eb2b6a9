// Frames from the UI server: assembly from a non-blocking connection, and
// the events they become.
#include "palto/uiclient/ui_event.h"

#include "palto/runtime/dlog.h"
#include "palto/runtime/sock_registry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Turns the bytes arriving on non-blocking UI server connections into events for the client's
// state table. Each connection has a slot in g_readers that keeps a partly received frame between
// wakes of the event loop, so ui_reader_attach must run before the callback can read from a
// descriptor. ui_client_sock_callback takes whole frames from read_frame and hands them to
// ui_client_dispatch, which emits an event or passes key frames on to ui_client_key. Speaker keys
// go through one timer shared by the process. A handler may close or replace its own connection,
// so the callback checks the slot again after each dispatch.
enum {
    UI_DISCARD_CHUNK = 1024,
};

// Assembly of the frame in progress on one connection.
struct ui_reader {
    // A free slot keeps its old fd, so a lookup has to test this flag as well.
    bool used;
    int fd;
    unsigned generation; // tells a connection from a later one on the same descriptor
    char head[UI_FRAME_HEADER];
    int head_len;
    int length; // of the payload, once the head is complete
    // Payload bytes received so far, counted for a payload that is being thrown away too.
    int got;
    char payload[UI_PAYLOAD_READ_MAX + 1];
};

ui_reader g_readers[UI_READERS_MAX];
unsigned g_generation;
app_timer *g_skfilter;

ui_reader *find_reader(int fd)
{
    for (ui_reader &r : g_readers) {
        if (r.used && r.fd == fd)
            return &r;
    }
    return nullptr;
}

void start_frame(ui_reader *r)
{
    r->head_len = 0;
    r->length = -1;
    r->got = 0;
}

// After `more` the partial frame stays in the slot and the next wake goes on from there; `lost`
// and `bad` both end the connection.
enum class step { frame, more, lost, bad };

// -1 for anything but four ASCII digits ("-001", " 12", "00a1").
int frame_length(const char *head)
{
    // For the head "C0012" n runs 0, 0, 1, 12. Four digits give 9999 at most, so the int cannot
    // overflow.
    int n = 0;
    for (int i = 1; i < UI_FRAME_HEADER; ++i) {
        if (head[i] < '0' || head[i] > '9')
            return -1;
        n = n * 10 + (head[i] - '0');
    }
    return n;
}

// One read; its byte count, 0 when nothing is there now, -1 when the
// connection is over (errno 0 for the end of stream).
int read_some(int fd, char *buffer, int size)
{
    // The size must be above 0: a read of no bytes also returns 0 and would pass for the end of
    // stream. Both callers ask only while bytes are still owed.
    for (;;) {
        ssize_t n = read(fd, buffer, static_cast<std::size_t>(size));
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0) {
            // read() does not set errno at the end of stream, and a stale value would make the
            // callback log a system error.
            errno = 0;
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return -1;
    }
}

// Reads until one frame to dispatch is whole, or nothing more is there.
step read_frame(ui_reader *r)
{
    for (;;) {
        // A head may come in pieces: with 3 bytes stored, the next read asks for the other 2. Once
        // all 5 are in, later wakes skip this block and carry on with the payload.
        if (r->head_len < UI_FRAME_HEADER) {
            int n = read_some(r->fd, r->head + r->head_len, UI_FRAME_HEADER - r->head_len);
            if (n <= 0)
                return n == 0 ? step::more : step::lost;
            r->head_len += n;
            if (r->head_len < UI_FRAME_HEADER)
                continue;
            r->length = frame_length(r->head);
            // Without a length there is no telling where the next frame begins, so the stream
            // cannot be picked up again.
            if (r->length < 0)
                return step::bad;
        }
        // An oversized payload must still be read to its end, or its bytes would be taken for the
        // next head. One of 3000 bytes goes in reads of at most 1024, 1024 and 952.
        bool keep = r->length <= UI_PAYLOAD_READ_MAX;
        while (r->got < r->length) {
            char discard[UI_DISCARD_CHUNK];
            int want = r->length - r->got;
            char *to = keep ? r->payload + r->got : discard;
            if (!keep && want > UI_DISCARD_CHUNK)
                want = UI_DISCARD_CHUNK;
            int n = read_some(r->fd, to, want);
            if (n <= 0)
                return n == 0 ? step::more : step::lost;
            r->got += n;
        }
        if (keep) {
            r->payload[r->length] = '\0';
            return step::frame;
        }
        DLOG("'%c' frame of %d bytes dropped", r->head[0], r->length);
        start_frame(r);
    }
}

// `known` tells a listed byte without an event from a byte that is not listed; both return
// nullptr.
const char *key_event(unsigned char code, bool *known)
{
    for (int i = 0; i < ui_key_table_size; ++i) {
        if (ui_key_table[i].code == code) {
            *known = true;
            return ui_key_table[i].event;
        }
    }
    *known = false;
    return nullptr;
}

} // namespace

// Keys that share an event, such as 'd' and 'u', are told apart by the handler from the payload it
// is given.
const ui_key_event ui_key_table[] = {
    {'#', "OnPoundKeyPress"},
    {'A', "OnEnterKeyUp"},
    {'B', "OnESCKeyPress"},
    {'C', "OnCancelKeyPress"},
    {'E', "OnMuteKeyPress"},
    {'F', "OnForwardKeyPress"},
    {'H', "OnHeadSetKeyPress"},
    {'M', "OnMenuKeyPress"},
    {'P', "OnPhonebookKeyPress"},
    {'S', "OnEnterKeyPress"},
    {'c', "OnConfKeyPress"},
    {'d', "OnUpDownKeyPress"},
    {'u', "OnUpDownKeyPress"},
    {'f', "OnFlashKeyPress"},
    {'h', "OnHoldKeyPress"},
    {'i', "OnRedialKeyPress"},
    {'l', "OnLRKeyPress"},
    {'r', "OnLRKeyPress"},
    {'s', "OnMessageKeyPress"},
    {'t', "OnTransferKeyPress"},
    {'v', "OnVoiceMailKeyPress"},
    {0xC1, nullptr},
    {0xD2, nullptr},
};
const int ui_key_table_size = sizeof ui_key_table / sizeof ui_key_table[0];

int ui_reader_attach(int fd)
{
    // A slot still held for this descriptor is taken over and reset, so a descriptor never has two
    // slots.
    ui_reader *r = find_reader(fd);
    for (int i = 0; r == nullptr && i < UI_READERS_MAX; ++i) {
        if (!g_readers[i].used)
            r = &g_readers[i];
    }
    if (r == nullptr) {
        DLOG("no room to read connection %d", fd);
        return -1;
    }
    r->used = true;
    r->fd = fd;
    r->generation = ++g_generation;
    start_frame(r);
    return 0;
}

void ui_reader_detach(int fd)
{
    ui_reader *r = find_reader(fd);
    if (r != nullptr)
        r->used = false;
}

void ui_client_lost(ui_client *client, int fd)
{
    // Unregistering comes before the close, since the descriptor number can be reused as soon as
    // it is closed. The hook runs last and finds the client already without the connection.
    unregister_sock(fd, client, ui_client_sock_callback);
    ui_reader_detach(fd);
    close(fd);
    ui_client_forget_fd(client, fd);
    if (client->on_lost != nullptr)
        client->on_lost(client, fd);
}

int ui_client_sock_callback(void *object, int events, int fd)
{
    (void)events; // a hang-up is read as the end of stream
    auto *client = static_cast<ui_client *>(object);
    ui_reader *r = find_reader(fd);
    // Without a slot nothing can be assembled, so the descriptor is taken out of the event loop;
    // it is not closed here.
    if (r == nullptr) {
        unregister_sock(fd, object, ui_client_sock_callback);
        return 0;
    }
    unsigned generation = r->generation;
    for (int frames = 0; frames < UI_FRAMES_PER_WAKE; ++frames) {
        step s = read_frame(r);
        if (s == step::more)
            return 0;
        if (s != step::frame) {
            if (s == step::bad)
                DLOG("bad frame length on connection %d: closed", fd);
            else if (errno == 0)
                DLOG("UI server closed connection %d", fd);
            else
                LOGSYSERR();
            ui_client_lost(client, fd);
            return 0;
        }
        char type = r->head[0];
        // The handler works on a copy because it may detach this connection and attach another,
        // which can reuse the slot and its payload buffer.
        char payload[UI_PAYLOAD_READ_MAX + 1];
        std::memcpy(payload, r->payload, static_cast<std::size_t>(r->length) + 1);
        // An input field's text may be a password: no copy outlives its handler.
        if (type == 'I')
            explicit_bzero(r->payload, static_cast<std::size_t>(r->length));
        // The slot is reset before the handler runs; afterwards it may belong to another
        // connection whose frame must not be disturbed.
        start_frame(r);
        ui_client_dispatch(client, type, payload);
        if (type == 'I')
            explicit_bzero(payload, sizeof payload);
        // A handler may have closed this connection, or opened another on its descriptor.
        if (!r->used || r->fd != fd || r->generation != generation)
            return 0;
    }
    return 0;
}

void ui_client_dispatch(ui_client *client, char type, const char *payload)
{
    // A frame of length 0 gives no event, and the cases below can rely on a first byte being
    // there.
    if (payload[0] == '\0')
        return;
    switch (type) {
    case '$':
        // Any first byte other than 'U' counts as down.
        ui_client_emit_event(client, payload[0] == 'U' ? "OnHookFlashUp" : "OnHookFlashDown", "");
        break;
    case 'B':
        ui_client_emit_event(client, "OnKeyInBmpShow", payload);
        break;
    case 'C':
        std::printf("uicli menu choice  buf = [%s] \n ", payload);
        ui_client_emit_event(client, "OnMenuChoice", payload);
        break;
    case 'F':
        if (payload[0] == 'Y')
            ui_client_emit_event(client, "OnActiveConn", payload);
        else if (payload[0] == 'N')
            ui_client_emit_event(client, "OnNoActiveConn", payload);
        break;
    case 'I':
        ui_client_emit_event(client, "OnInput", payload);
        break;
    case 'K':
        ui_client_key(client, payload);
        break;
    default:
        break;
    }
}

void ui_client_key(ui_client *client, const char *payload)
{
    // Through a signed char the bytes 0xC1 and 0xD2 would turn negative and match no table row.
    auto code = static_cast<unsigned char>(payload[0]);
    if (code >= 1 && code <= UI_REDEFINE_KEYS) {
        char number[4];
        std::snprintf(number, sizeof number, "%d", code);
        ui_client_emit_event(client, "OnRedefineKeyPress", number);
        return;
    }
    if (code == 'R') {
        client->skfilter_flag = 1;
        if (g_skfilter == nullptr) {
            ui_client_emit_event(client, UI_SKEY_EVENT, "R");
            return;
        }
        // Each 'R' starts the wait over, so several less than 250 ms apart end in a single event,
        // sent once the key has been quiet that long.
        stop_timer(g_skfilter);
        start_timer(g_skfilter, 1);
        return;
    }
    bool known = false;
    const char *event = key_event(code, &known);
    // A listed key leaves skfilter_flag as it was, even when it has no event.
    if (known) {
        if (event != nullptr)
            ui_client_emit_event(client, event, payload);
        return;
    }
    client->skfilter_flag = 0;
    ui_client_emit_event(client, "OnKeyPress", payload);
}

int skfilter_timer_init(ui_client *client)
{
    // Later calls keep the first timer, and with it the first caller's client as the one that
    // receives the event.
    if (g_skfilter != nullptr)
        return 0;
    g_skfilter = _create_timer(UI_SKFILTER_MS, client, skfilter_timeout, "skfilter_timeout");
    if (g_skfilter == nullptr) {
        LOGFAIL();
        return -1;
    }
    return 0;
}

int skfilter_timeout(void *argument)
{
    DLOG("skfilter timeout!!!!");
    stop_timer(g_skfilter);
    ui_client_emit_event(static_cast<ui_client *>(argument), UI_SKEY_EVENT, "R");
    return 0;
}
