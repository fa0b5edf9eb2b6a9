// Keypad service codes: the table, the matchers, the codes' actions and the
// handlers of their events; and the vendor banner.
#include "palto/ui/star_cmd.h"

#include "palto/browser/httpc.h"
#include "palto/runtime/app_timer.h"
#include "palto/runtime/dlog.h"
#include "palto/runtime/ifi_info.h"
#include "palto/ui/audio.h"
#include "palto/ui/awaiting_input_state.h"
#include "palto/ui/dsp.h"
#include "palto/ui/palto.h"
#include "palto/ui/palto_text.h"
#include "palto/ui/phonebook.h"
#include "palto/ui/release_state.h"
#include "palto/ui/service_ctl.h"
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libintl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef PALTO_ON_DEVICE
// A build that does not define this runs as a host build, where wipe_syscfg and reboot_device
// refuse to act unless a platform root is set.
#define PALTO_ON_DEVICE 0
#endif

namespace {

enum {
    // The ROW_ values index both STAR_CMD and the codes array of the context, counted from 0: row
    // 2 is "*03", row 3 "*04" and row 7 "*50". Moving a table row means changing them too, or
    // matching_star_cmd2 compares against the wrong code.
    ROW_SET_LAN_IP = 2,
    ROW_SET_PC_IP = 3,
    ROW_GET_PBOOK_NUM = 7,
    // The _WAIT_S values are whole seconds for sleep(), which blocks the calling thread while the
    // message is up.
    SET_IP_WAIT_S = 2,
    SET_PC_IP_VALID_WAIT_S = 1,
    EMPTY_NUMBER_WAIT_S = 2,
    NET_RESET_WAIT_S = 1,
    // Counts the characters of REBOOT_REQUEST without the terminating NUL: 5 for "start", 1 for
    // the blank, 6 for "reboot". The two must change together.
    REBOOT_REQUEST_LEN = 12,
    BEEP_TONE = DSP_TONE_BUSY,
};

constexpr const char *REBOOT_REQUEST = "start reboot";
constexpr const char *DIALABLE = "0123456789*#+";

// The result text the last-number fetch shares with its callers.
char g_star_result[STAR_RESULT_LEN];

palto_struct *record(void *owner)
{
    return static_cast<palto_struct *>(owner);
}

// Cuts the text to size - 1 characters and terminates it, so size must be at least 1. The "%s"
// keeps a percent sign in fetched or configured text from being read as a format.
void put(char *result, std::size_t size, const char *text)
{
    std::snprintf(result, size, "%s", text);
}

// "0" for a text that is not a number a dial string may carry: anything
// else would reach the SIP daemon as a command ("hu...").
void dialable_or_zero(char *text, std::size_t size)
{
    // strspn counts the leading characters found in DIALABLE, so it equals the length only when
    // every character is allowed: "12a4" gives 2 against 4 and becomes "0". The empty text needs
    // its own test, since there both counts are 0.
    if (text[0] == '\0' || std::strspn(text, DIALABLE) != std::strlen(text))
        put(text, size, "0");
}

// Blocks the caller for the length of the tone: 200 ms, passed to usleep as 200000 microseconds.
// The tone sounds until the stop request after the wait.
void beep(palto_struct *palto)
{
    dsp_play_tone(palto->dsp, BEEP_TONE);
    usleep(STAR_BEEP_MS * 1000);
    dsp_play_tone(palto->dsp, DSP_TONE_STOP);
}

void interface_address(const char *name, char *result, std::size_t size)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // The storage is large enough for an address of any family, so the family is checked before
    // the bytes are read as IPv4. A failed lookup and a non-IPv4 address both give "0".
    if (getifaddr(name, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        addr.ss_family != AF_INET) {
        DLOG("Cannot get ip address");
        put(result, size, "0");
        return;
    }
    const auto *in = reinterpret_cast<const sockaddr_in *>(&addr);
    // The address is kept in network order, so its bytes in memory already stand in dotted order
    // whatever the processor's byte order. Reading them as unsigned keeps parts above 127 from
    // printing as negative numbers.
    const auto *b = reinterpret_cast<const unsigned char *>(&in->sin_addr.s_addr);
    char text[STAR_IP_TEXT_LEN];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    put(result, size, text);
}

void get_lan_ip(star_command *, char *result, std::size_t size)
{
    interface_address("eth0", result, size);
}

void get_pc_ip(star_command *, char *result, std::size_t size)
{
    interface_address("eth1", result, size);
}

void get_phone_num(star_command *, char *result, std::size_t size)
{
    // The setting that holds the number depends on the protocol. Another or missing type leaves
    // number null, and like an empty setting that gives "0".
    const char *type = getsyscfg("ENDPOINT_TYPE");
    const char *number = nullptr;
    if (type && std::strcmp(type, "H323") == 0)
        number = getsyscfg("H323_PHONE_NUM");
    else if (type && std::strcmp(type, "SIP") == 0)
        number = getsyscfg("SIP_LOCAL_PHONE_NUM");
    put(result, size, number && number[0] ? number : "0");
}

void transfer_key(star_command *, char *result, std::size_t size)
{
    put(result, size, ":transfer");
}

void hold_key(star_command *, char *result, std::size_t size)
{
    put(result, size, ":hold");
}

void dial_last_rec(star_command *, char *result, std::size_t size)
{
    // The fetched text lies in a buffer that the next fetch overwrites, so it is copied into the
    // caller's result first and checked there.
    put(result, size, httpc_get_num(STAR_LAST_REC_URL));
    dialable_or_zero(result, size);
}

void dial_last_missed(star_command *, char *result, std::size_t size)
{
    put(result, size, httpc_get_num(STAR_LAST_MISSED_URL));
    dialable_or_zero(result, size);
}

void dial_last_dial(star_command *, char *result, std::size_t size)
{
    put(result, size, httpc_get_num(STAR_LAST_DIAL_URL));
    dialable_or_zero(result, size);
}

void show_last_rec(star_command *, char *result, std::size_t size)
{
    put(result, size, httpc_get_num(STAR_LAST_REC_URL));
}

void show_last_missed(star_command *, char *result, std::size_t size)
{
    put(result, size, httpc_get_num(STAR_LAST_MISSED_URL));
}

void show_last_dial(star_command *, char *result, std::size_t size)
{
    put(result, size, httpc_get_num(STAR_LAST_DIAL_URL));
}

// Rows 17 to 20: the flag, its setting, and the beep.
void set_stored_flag(star_command *context, int palto_struct::*flag, int on, const char *key)
{
    // The member pointer lets the do-not-disturb and caller-ID actions share one body. The running
    // flag changes at once, and the saved setting carries the choice over a restart. The result is
    // not touched, so the event goes out with an empty argument.
    palto_struct *palto = context->palto;
    palto->*flag = on;
    setsyscfg(key, on ? "1" : "0");
    syscfg_save();
    beep(palto);
}

void dnd_on(star_command *context, char *, std::size_t)
{
    set_stored_flag(context, &palto_struct::dnd, 1, "ENABLE_DO_NOT_DISTURB");
}

void dnd_off(star_command *context, char *, std::size_t)
{
    set_stored_flag(context, &palto_struct::dnd, 0, "ENABLE_DO_NOT_DISTURB");
}

void all_cid_hidden(star_command *context, char *, std::size_t)
{
    // The setting is worded as a disable, so "1" in DISABLE_ALL_CID goes with cid_hidden = 1.
    set_stored_flag(context, &palto_struct::cid_hidden, 1, "DISABLE_ALL_CID");
}

void all_cid_shown(star_command *context, char *, std::size_t)
{
    set_stored_flag(context, &palto_struct::cid_hidden, 0, "DISABLE_ALL_CID");
}

enum {
    NEXT_CID_SHOW = 2,
    NEXT_CID_HIDE = 3,
};

void next_cid_hidden(star_command *context, char *, std::size_t)
{
    // Unlike the codes for all calls, the choice for the next call is kept only in the UI record
    // and not written to the settings.
    context->palto->next_call_cid = NEXT_CID_HIDE;
    beep(context->palto);
}

void next_cid_shown(star_command *context, char *, std::size_t)
{
    context->palto->next_call_cid = NEXT_CID_SHOW;
    beep(context->palto);
}

int star_command_timeout(void *)
{
    return 0;
}

// A host run without a platform root would reach the host's own flash and
// service daemon; only the phone's build lets that through.
bool device_actions_allowed(const char *what)
{
    if (PALTO_ON_DEVICE)
        return true;
    const char *root = std::getenv(PHONE_ROOT_ENV);
    // An empty variable counts as unset.
    if (root && root[0])
        return true;
    DLOG("%s refused: no %s on this host", what, PHONE_ROOT_ENV);
    return false;
}

// Zeroes one partition up to its size; never creates or grows a file.
int wipe_partition(const char *name)
{
    const std::string path = phone_path(name);
    // Without blocking: a FIFO planted there would hold the loop for ever.
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. A FIFO
    // without a reader fails here as well; one with a reader opens and is turned away by the type
    // check below.
    if (fd < 0) {
        dprint(0, "cannot open %s: %s\n", name, std::strerror(errno));
        return -1;
    }
    // The type is taken from the open descriptor rather than the path, so the object checked is
    // the one that gets written.
    struct stat st;
    if (::fstat(fd, &st) != 0 ||
        !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) {
        DLOG("%s is neither a device nor a regular file", name);
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // For a regular file st_size is the length to wipe. Device nodes do not report their capacity
    // there, so it is found by seeking to the end. The seek back to 0 matters: without it the
    // zeros would start at the end of the device.
    off_t size = st.st_size;
    if (!S_ISREG(st.st_mode)) {
        size = ::lseek(fd, 0, SEEK_END);
        if (size < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
            DLOG("%s: no size: %s", name, std::strerror(errno));
            ::close(fd);
            return -1;
        }
    }
    static const char zeros[STAR_WIPE_BLOCK] = {};
    for (off_t done = 0; done < size;) {
        // The last chunk is cut to what is left, so a regular file keeps its length: 10000 bytes
        // are written as 4096, 4096 and 1808.
        std::size_t chunk = static_cast<std::size_t>(
            size - done < STAR_WIPE_BLOCK ? size - done : static_cast<off_t>(STAR_WIPE_BLOCK));
        ssize_t n = ::write(fd, zeros, chunk);
        // A write of 0 bytes counts as a failure too, since done would not advance and the loop
        // would never end.
        if (n <= 0) {
            DLOG("%s: write at %lld: %s", name, static_cast<long long>(done),
                 n < 0 ? std::strerror(errno) : "nothing written");
            ::close(fd);
            return -1;
        }
        // A short write is no error: the next round goes on from where the descriptor stands.
        done += n;
    }
    // EINVAL and EROFS are what fsync reports for a descriptor that does not support syncing, so
    // they do not fail the wipe. Other errors are logged and leave rc at -1.
    int rc = ::fsync(fd);
    if (rc != 0 && errno != EINVAL && errno != EROFS)
        LOGSYSERR();
    else
        rc = 0;
    if (::close(fd) != 0)
        rc = -1;
    return rc;
}

// "IP addr" and "Number": shown, spoken, kept for a dial that follows.
void display_and_play(palto_struct *palto, const char *format, const char *argument)
{
    if (!argument)
        argument = "";
    open_audio(palto);
    // The 16 extra bytes leave room for the heading before the argument, such as the 9 characters
    // of "IP addr:\n". Longer text is cut.
    char text[PALTO_TEXT_LEN + 16];
    std::snprintf(text, sizeof text, format, argument);
    ui_client_display(&palto->client, text);
    dsp_play_digit(palto->dsp, argument);
    // The mode tells the key handling that a result is up, and star_number receives the bare
    // argument without the heading shown on the display.
    palto->star_input_state = STAR_INPUT_RESULT;
    put(palto->star_number, sizeof palto->star_number, argument);
}

void clear_call(palto_struct *palto)
{
    idle_clear_call(palto, "", "");
}

// The address keyed after a set-address code, "*" between its parts.
void set_address(palto_struct *palto, const char *argument, const char *addr_key,
                 const char *mode_key, int wait_invalid_s, int wait_valid_s)
{
    if (!argument)
        argument = "";
    dprint(0, "data = [%s] \n", argument);
    char address[STAR_CODE_MAX + 1];
    put(address, sizeof address, argument);
    int is_addr = is_ip_address(address);
    dprint(0, "data = [%s]; is_addr = %d \n", address, is_addr);
    int wait_s = wait_invalid_s;
    // Zero means a valid address here, so the non-zero branch is the refusal, and it leaves the
    // settings untouched.
    if (is_addr != 0) {
        ui_client_display(&palto->client, gettext("ERROR IP ADDR!"));
    } else {
        // Address and mode are both set before the apply, so the two take effect together.
        setsyscfg(addr_key, address);
        setsyscfg(mode_key, "FIXED");
        syscfg_apply();
        syscfg_save();
        ui_client_display(&palto->client, "IP ADDR SETTED");
        wait_s = wait_valid_s;
    }
    // The address mode ends for a valid and an invalid entry alike, so a wrong address has to be
    // entered again from its code.
    palto->star_input_state = STAR_INPUT_NONE;
    // The call is cleared only after the wait, which gives the user time to read the message.
    sleep(static_cast<unsigned>(wait_s));
    clear_call(palto);
}

// The index keyed after the phonebook code: 1 to the phonebook's size, else 0.
int pbook_index(const char *text)
{
    int index = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        index = index * 10 + (*p - '0');
        // Testing the limit at every digit also rules out overflow: index is at most 200 before a
        // step, so it never passes 2009. "007" gives 7, while "201", "12*", "0" and an empty text
        // give 0.
        if (index > PBOOK_INDEX_MAX)
            return 0;
    }
    return index;
}

} // namespace

// A row's position is also its index in the codes of a context, so order matters beyond the
// first-match rule. Rows with a null action emit their event with an empty argument. The closing
// row's null key ends the loops over the table, so it must stay last.
const star_cmd_row STAR_CMD[STAR_CMD_ROWS + 1] = {
    {"STAR_CMD_GET_LAN_IP", "*01", "SCMD_GET_IP", get_lan_ip},
    {"STAR_CMD_GET_PC_IP", "*02", "SCMD_GET_IP", get_pc_ip},
    {"STAR_CMD_SET_LAN_IP", "*03", "SCMD_SET_LAN_IP", nullptr},
    {"STAR_CMD_SET_PC_IP", "*04", "SCMD_SET_PC_IP", nullptr},
    {"STAR_CMD_GET_PHONE_NUM", "*05", "SCMD_GET_AND_DIS", get_phone_num},
    {"STAR_CMD_TRANSFER_KEY", "*41", "SCMD_TRANSFER_KEY", transfer_key},
    {"STAR_CMD_HOLD_KEY", "*42", "SCMD_HOLD_KEY", hold_key},
    {"STAR_CMD_GET_PHBOOK_NUM", "*50", "SCMD_GET_PBOOK_NUM", nullptr},
    {"STAR_CMD_DIAL_LAST_REC_NUM", "*51", "SCMD_DIAL", dial_last_rec},
    {"STAR_CMD_DIAL_LAST_MISSED_NUM", "*52", "SCMD_DIAL", dial_last_missed},
    {"STAR_CMD_DIAL_LAST_DIAL_NUM", "*53", "SCMD_DIAL", dial_last_dial},
    {"STAR_CMD_GET_LAST_REC_NUM", "*54", "SCMD_GET_AND_DIS", show_last_rec},
    {"STAR_CMD_GET_LAST_MISSED_NUM", "*55", "SCMD_GET_AND_DIS", show_last_missed},
    {"STAR_CMD_GET_LAST_DIAL_NUM", "*56", "SCMD_GET_AND_DIS", show_last_dial},
    {"STAR_CMD_RESET_NET_CFG", "*07263948", "SCMD_NET_RESET", nullptr},
    {"STAR_CMD_RESET_SYSCFG", "*07263915", "SCMD_RESET_CFG", nullptr},
    {"STAR_CMD_DO_NOT_DISTURB", "*80", "SCMD_ENABLE_DONOT_DISTURB", dnd_on},
    {"STAR_CMD_DISABLE_DONOT_DISTURB", "*85", "SCMD_DISABLE_DONOT_DISTURB", dnd_off},
    {"STAR_CMD_DISABLE_ALL_CID", "*81", "SCMD_DISABLE_ALL_CID", all_cid_hidden},
    {"STAR_CMD_ENABLE_ALL_CID", "*82", "SCMD_ENABLE_ALL_CID", all_cid_shown},
    {"STAR_CMD_DISABLE_NEXT_CID", "*83", "SCMD_DISABLE_NEXT_CID", next_cid_hidden},
    {"STAR_CMD_ENABLE_NEXT_CID", "*84", "SCMD_ENABLE_NEXT_CID", next_cid_shown},
    {nullptr, nullptr, nullptr, nullptr},
};

int create_star_command(palto_struct *palto)
{
    // calloc leaves every code an empty string and the timer null until they are filled below.
    auto *context = static_cast<star_command *>(std::calloc(1, sizeof(star_command)));
    if (!context) {
        LOGSYSERR();
        return -1;
    }
    context->palto = palto;
    reload_star_cmd(context);
    context->timer =
        _create_timer(STAR_TIMER_MS, context, star_command_timeout, "star_command_timeout");
    // A missing timer is only logged: the codes work without it, and the context is still stored
    // and 0 returned.
    if (!context->timer)
        LOGFAIL();
    palto->star_cmd = context;
    return 0;
}

void reload_star_cmd(star_command *context)
{
    // All defaults are restored before any setting is read, so a code whose setting was removed or
    // left blank falls back to its default instead of keeping the earlier value.
    for (int i = 0; STAR_CMD[i].key; ++i)
        put(context->codes[i], sizeof context->codes[i], STAR_CMD[i].code);
    for (int i = 0; STAR_CMD[i].key; ++i) {
        const char *value = getsyscfg(STAR_CMD[i].key);
        if (value)
            reconfig_star_cmd(context, STAR_CMD[i].key, value);
    }
}

int reconfig_star_cmd(star_command *context, const char *key, const char *value)
{
    while (*value == ' ' || *value == '\t' || *value == '\n' || *value == '\r')
        ++value;
    // An empty code must not get into the table: as a prefix of length 0 it would match any typed
    // digits in matching_star_cmd2.
    if (!*value)
        return -1;
    for (int i = 0; STAR_CMD[i].key; ++i) {
        if (std::strcmp(STAR_CMD[i].key, key) != 0)
            continue;
        // A value longer than STAR_CODE_MAX characters is cut to fit.
        put(context->codes[i], sizeof context->codes[i], value);
        DLOG("%s = [%s]", key, context->codes[i]);
        return 0;
    }
    return -1;
}

int matching_star_cmd(star_command *context, const char *digits)
{
    if (!context || !digits || !digits[0])
        return 0;
    for (int i = 0; STAR_CMD[i].key; ++i) {
        // The whole text must be equal, so a code followed by a parameter does not match here and
        // is left to matching_star_cmd2.
        if (std::strcmp(digits, context->codes[i]) != 0)
            continue;
        // Starts empty because some rows have no action and some actions write no result.
        char result[STAR_RESULT_LEN] = "";
        if (STAR_CMD[i].action)
            STAR_CMD[i].action(context, result, sizeof result);
        // The action has finished before the event goes out, so the event's handlers find its
        // changes already made. The result is a local buffer that ends with this call.
        ui_client_emit_event(&context->palto->client, STAR_CMD[i].event, result);
        return 1;
    }
    return 0;
}

int matching_star_cmd2(star_command *context, const char *digits)
{
    if (!context || !digits)
        return 0;
    static const struct {
        int row;
        const char *event;
    } with_parameter[] = {
        {ROW_SET_LAN_IP, "SET_ETH0_IP"},
        {ROW_SET_PC_IP, "SET_ETH1_IP"},
        {ROW_GET_PBOOK_NUM, "GET_PHONE_BOOK_NUM"},
    };
    for (const auto &p : with_parameter) {
        const char *code = context->codes[p.row];
        std::size_t n = std::strlen(code);
        // digits[n] is read only after the first n characters matched, so it lies within the text.
        // With code "*03", "*03192*168*0*7" emits SET_ETH0_IP with "192*168*0*7", while "*03"
        // alone is passed over, as its start event belongs to matching_star_cmd.
        if (std::strncmp(digits, code, n) != 0 || digits[n] == '\0')
            continue;
        char rest[STAR_CODE_MAX + 1];
        put(rest, sizeof rest, digits + n);
        ui_client_emit_event(&context->palto->client, p.event, rest);
        return 1;
    }
    return 0;
}

int matching_star_cmd_donot_event(star_command *context, const char *digits)
{
    // Empty digits are answered before the context is looked at, so they give 0 even with a null
    // context. Otherwise the digits must equal a full code: "*07263948" gives 9 and "*0726" gives
    // -1 with the default codes.
    if (!digits || !digits[0])
        return 0;
    if (!context)
        return -1;
    for (int i = 0; STAR_CMD[i].key; ++i)
        if (std::strcmp(digits, context->codes[i]) == 0)
            return static_cast<int>(std::strlen(context->codes[i]));
    return -1;
}

const char *httpc_get_num(const char *url)
{
    // Cleared first so that a failed fetch cannot return the number of an earlier call.
    g_star_result[0] = '\0';
    char host[HTTPC_HOST_SIZE];
    char path[HTTPC_PATH_SIZE];
    uint16_t port = 0;
    // Stays null when the URL does not parse or the client cannot be opened. The request is then
    // skipped and the function ends with "0".
    httpc_client *client = nullptr;
    if (httpcParseURL(url, host, &port, path) == 0)
        client = httpcOpenClient(host, port);
    if (client && httpcInitRequest(client, HTTPC_GET, url) == 0) {
        httpcSetContentType(client, "text/html");
        int sent = -1;
        // Stops at the first send that succeeds and tries again at once after a failure, without a
        // pause.
        for (int i = 0; i < STAR_FETCH_TRIES && sent < 0; ++i)
            sent = httpcSendRequest(client);
        int status = sent < 0 ? -1 : httpcGetResponse(client, 0);
        if (status == 200) {
            // One byte more than is ever read, all zero, so the body is terminated however many
            // bytes arrive.
            char body[STAR_FETCH_MAX + 1] = {};
            int got = 0, n;
            // The reply may come in pieces, so reading goes on until the buffer is full or a read
            // returns 0 or less.
            while (got < STAR_FETCH_MAX &&
                   (n = httpcReadResponse(client, body + got, STAR_FETCH_MAX - got)) > 0)
                got += n;
            // One number: the first line, and never past a NUL.
            body[std::strcspn(body, "\r\n")] = '\0';
            // The result holds 127 characters and a NUL, so a first line that fills all 128 body
            // bytes loses its last character.
            put(g_star_result, sizeof g_star_result, body);
        } else if (sent >= 0) {
            DLOG("fetch of %s failed: status %d", url, status);
        } else {
            DLOG("fetch of %s failed: not sent", url);
        }
    }
    if (client)
        httpcCloseClient(client);
    // Covers every way to end up without a number: no client, a failed send, another status, or an
    // empty first line.
    if (!g_star_result[0])
        put(g_star_result, sizeof g_star_result, "0");
    // Points into the shared buffer and holds only until the next call, so callers copy it.
    return g_star_result;
}

int star_cmd_display_and_play_ip(void *owner, const char *, const char *argument)
{
    display_and_play(record(owner), "IP addr:\n%s", argument);
    return 0;
}

int star_cmd_display_and_play_num(void *owner, const char *, const char *argument)
{
    display_and_play(record(owner), "Number:\n%s", argument);
    return 0;
}

int star_cmd_start_set_lan_ip(void *owner, const char *, const char *)
{
    // Only the input mode changes here. The address itself comes later as the argument of
    // star_cmd_set_lan_ip.
    record(owner)->star_input_state = STAR_INPUT_LAN_IP;
    return 0;
}

int star_cmd_start_set_pc_ip(void *owner, const char *, const char *)
{
    record(owner)->star_input_state = STAR_INPUT_PC_IP;
    return 0;
}

int star_cmd_start_get_pbook_num(void *owner, const char *, const char *)
{
    record(owner)->star_input_state = STAR_INPUT_PBOOK_INDEX;
    return 0;
}

int star_cmd_set_lan_ip(void *owner, const char *, const char *argument)
{
    set_address(record(owner), argument, "ETH0_IPADDR", "ETH0_MODE", SET_IP_WAIT_S, SET_IP_WAIT_S);
    return 0;
}

int star_cmd_set_pc_ip(void *owner, const char *, const char *argument)
{
    set_address(record(owner), argument, "ETH1_IPADDR", "ETH1_MODE", SET_IP_WAIT_S,
                SET_PC_IP_VALID_WAIT_S);
    return 0;
}

int star_cmd_dial_num(void *owner, const char *event, const char *argument)
{
    // The event name is passed through to palto_dial, and a null argument becomes an empty string.
    palto_dial(owner, event, argument ? argument : "");
    return 0;
}

int star_cmd_get_pbook_num(void *owner, const char *event, const char *argument)
{
    palto_struct *palto = record(owner);
    if (!argument)
        argument = "";
    dprint(0, "data = [%s] \n", argument);
    // Nothing keyed after the code yet: return without a message and without clearing the call.
    if (!argument[0])
        return 0;
    int index = pbook_index(argument);
    char number[PBOOK_NUMBER_LEN] = {};
    // Index 0 stands for text that is no valid index, so it skips the lookup. A failed lookup and
    // an entry with an empty number end in the same "EMPTY NUMBER!" message.
    if (index > 0 && get_number_by_index(index, number, sizeof number) == 0 && number[0]) {
        dprint(0, "phone book num = [%s]; index = %d \n", number, index);
        char text[PALTO_TEXT_LEN + 16];
        std::snprintf(text, sizeof text, "Phone Number:\n%s", number);
        ui_client_display(&palto->client, text);
        palto_dial(palto, event, number);
        return 0;
    }
    ui_client_display(&palto->client, gettext("EMPTY NUMBER!"));
    sleep(EMPTY_NUMBER_WAIT_S);
    clear_call(palto);
    return 0;
}

int star_cmd_net_reset(void *owner, const char *, const char *)
{
    palto_struct *palto = record(owner);
    beep(palto);
    reset_net_cfg();
    ui_client_display(&palto->client, gettext("NET CFG RESTED!"));
    sleep(NET_RESET_WAIT_S);
    return 0;
}

int star_cmd_syscfg_reset(void *owner, const char *, const char *)
{
    palto_struct *palto = record(owner);
    beep(palto);
    ui_client_display(&palto->client, gettext("START RESET"));
    // A failed wipe ends here without a reboot, so the "REBOOTING..." text appears only once all
    // partitions are zeroed.
    if (wipe_syscfg() != 0)
        return 0;
    ui_client_display(&palto->client, gettext("REBOOTING..."));
    reboot_device();
    return 0;
}

int reset_net_cfg(void)
{
    DLOG("!!!!!!  reset network config !!!!!!!!!!!");
    static const struct {
        const char *key, *value;
    } factory[] = {
        {"DEFAULT_ROUTE", "192.168.0.254"}, {"ETH0_IPADDR", "192.168.0.1"}, {"ETH0_MODE", "FIXED"},
        {"ETH1_IPADDR", "192.168.5.1"},     {"ETH1_MODE", "FIXED"},
    };
    int rc = 0;
    // A key that cannot be set does not stop the others; the failure is only remembered in rc.
    for (const auto &kv : factory)
        if (setsyscfg(kv.key, kv.value) != 0)
            rc = -1;
    // Runs even after a failed key. The save is skipped when the apply fails, because the second
    // operand is then not evaluated.
    if (syscfg_apply() != 0 || syscfg_save() != 0)
        rc = -1;
    return rc;
}

int wipe_syscfg(void)
{
    if (!device_actions_allowed("configuration wipe"))
        return -1;
    // Stops at the first failure, and partitions wiped before it stay zeroed: if "/dev/fla6"
    // fails, "/dev/fla5" is already empty and "/dev/fla7" is untouched.
    for (const char *part : STAR_FLASH_PARTS)
        if (wipe_partition(part) != 0)
            return -1;
    return 0;
}

int reboot_device(void)
{
    if (!device_actions_allowed("reboot"))
        return -1;
    const std::string path = phone_path(QORD_FIFO);
    int fd = open_fifo_for_write(path.c_str());
    if (fd < 0)
        return -1;
    ssize_t n = ::write(fd, REBOOT_REQUEST, REBOOT_REQUEST_LEN);
    // Anything but the full 12 bytes is a failure. errno is logged only for a negative count,
    // since a short write does not set it.
    if (n != REBOOT_REQUEST_LEN) {
        if (n < 0)
            LOGSYSERR();
        std::fputs("write occured error\n", stderr);
        ::close(fd);
        return -1;
    }
    ::close(fd);
    // Success means the request was written to the FIFO, not that the reboot has begun.
    return 0;
}

void reset_syscfg(void)
{
    DLOG("!!!!!!  reset system config !!!!!!!!!!!");
    if (wipe_syscfg() != 0) {
        std::printf(" RESET syscfg fail !!!! \n");
        return;
    }
    // Reached only after a complete wipe. Unlike star_cmd_syscfg_reset, this path neither beeps
    // nor shows anything on the display.
    reboot_device();
}

int set_vendor(palto_struct *palto)
{
    const char *vendor = getsyscfg("VENDOR");
    // Without a vendor text the banner keeps what it held before.
    if (!vendor || !vendor[0])
        return -1;
    // Text beyond VENDOR_SOURCE_MAX characters is cut before the width is measured, so centring
    // works on the text that will be shown.
    char text[VENDOR_SOURCE_MAX + 1];
    std::snprintf(text, sizeof text, "%s", vendor);
    palto_centre_text(text, cal_text_len(palto, text), palto->banner, sizeof palto->banner);
    DLOG("vendor=[%s]", palto->banner);
    return 0;
}
