// A line's UI channel: socket set-up, the report queue and the commands.
#include "vorda/phone/ui_channel.h"

#include "platform/root/phone_path.h"
#include "vorda/phone/alias.h"
#include "vorda/phone/line.h"
#include "vorda/phone/ui_report.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/options.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Ties a phone line to its user interface over a UDP or unix datagram socket or, when the line has
// no UI path, over standard input and output. line_connect_ui opens the descriptor, keeps it in
// ui_fd and registers the callbacks; after that line_ui_cmd can queue reports, which ui_trans_send
// sends one per call. ui_trans_recv reads into the shared gs_buffer, checks the sender and passes
// the text to ui_process_command, which runs the first matching row of ui_command_array. Many
// handlers only post an event to the line; others set a field or a global, or start a message.
std::string gs_dial_digits;
int gi_mdebug;

namespace {

// The dialects are values of gi_old_ui. DISPATCH_CHOICES counts the consecutive events starting at
// lue_dispatching_keep_hold, so it has to change together with that run.
enum { DIALECT_DEFAULT = 0, DIALECT_NEW_UI = 2, DISPATCH_CHOICES = 5 };

constexpr const char *CONSOLE_COLOUR = "\033[1;36m";
constexpr const char *CONSOLE_PLAIN = "\033[m";
// Only this many bytes of the RSIP report's format go out as the greeting; the rest of the format
// is not sent.
constexpr std::size_t RSIP_GREETING_LEN = 4;

// Looks up through the line's parents for the app; nullptr when the line does not hang under one.
klist<ksock> *line_sockets(line *l)
{
    app *a = obj_find_parent_as<app>(l, "app");
    return a ? &a->sockets : nullptr;
}

bool is_console(const line *l)
{
    return l->ui_path.empty();
}

// Tells the two socket kinds apart: an IPv4 path means a connected socket that needs no
// destination, any other non-empty path a unix address given with each send.
bool is_ipv4(const line *l)
{
    sockaddr_in sin{};
    return parse_sockaddr_in(l->ui_path.c_str(), &sin) == 0;
}

// The unix address of the line's UI; its length, 0 when the path does not fit.
socklen_t ui_address(const line *l, sockaddr_un *un)
{
    *un = sockaddr_un{};
    un->sun_family = AF_UNIX;
    // Equal is already too long, because the NUL has to fit as well.
    if (l->ui_path.size() >= sizeof un->sun_path)
        return 0;
    std::memcpy(un->sun_path, l->ui_path.c_str(), l->ui_path.size() + 1);
    // Counts the family field, the path and its NUL: with the path at offset 2, "/tmp/ui" gives 2
    // + 7 + 1 = 10.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + l->ui_path.size() + 1);
}

int post(line *l, line_event event)
{
    // line_change_state takes the event by pointer, and this copy lives only as long as the call.
    int e = static_cast<int>(event);
    return line_change_state(l, &e);
}

// Sends at once, outside the queue: the greeting.
void send_now(line *l, const char *data, std::size_t len)
{
    sockaddr_un un;
    // `un` is filled only for a unix path. For IPv4 the length stays 0 and the connected socket
    // knows its peer.
    socklen_t unlen = is_ipv4(l) ? 0 : ui_address(l, &un);
    const sockaddr *to = unlen ? reinterpret_cast<const sockaddr *>(&un) : nullptr;
    ssize_t sent;
    while ((sent = sendto(l->ui_fd, data, len, MSG_NOSIGNAL, to, unlen)) < 0 && errno == EINTR) {
    }
    if (sent < 0)
        KLOG("send error:%s", std::strerror(errno));
}

bool has_control(const std::string &text)
{
    // The cast matters where char is signed: the bytes of UTF-8 text from 0x80 up would be
    // negative there and count as control characters.
    for (char ch : text)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            return true;
    return false;
}

// The value of "KEYWORD value<newline>": the text after the keyword and its
// blank without its last character, which was the command's newline.
std::string command_value(const char *text, std::size_t keyword_len)
{
    // "PNUM 123" and its newline arrive as "PNUM 123 ", since ui_process_command has turned the
    // newline into a blank. Past the keyword and one blank that leaves "123 ", and without its
    // last character "123". The length test makes sure there is a character to remove.
    if (std::strlen(text) <= keyword_len + 1)
        return {};
    std::string value(text + keyword_len + 1);
    value.pop_back();
    return value;
}

// The text after the first `skip` characters, empty when it is shorter.
const char *text_after(const char *text, std::size_t skip)
{
    // The length is checked so that a bare "MSG" gives an empty text and not a pointer behind its
    // NUL.
    return std::strlen(text) >= skip ? text + skip : "";
}

int key_digit(const char *text, std::size_t at)
{
    // Returns 0 for no key: "hf2" read at index 2 gives 2, while "hf" and "hf5" give 0.
    if (std::strlen(text) <= at || text[at] < '1' || text[at] > '4')
        return 0;
    return text[at] - '0';
}

int cmd_hook_on(line *l, const char *)
{
    return post(l, line_event::lue_hook_on);
}

int cmd_hook_off(line *l, const char *)
{
    return post(l, line_event::lue_hook_off);
}

int cmd_hook_flash(line *l, const char *text)
{
    // Set before the event is posted, so that the line finds the key while it handles the event.
    l->line_key = key_digit(text, 2);
    return post(l, line_event::lue_hook_flash);
}

// The row for this handler matters although it does nothing: without it the text would fall
// through to cmd_input and be posted as input.
int cmd_ignore(line *, const char *)
{
    return 0;
}

int cmd_hold(line *l, const char *)
{
    return post(l, line_event::lue_hold);
}

int cmd_transfer(line *l, const char *)
{
    return post(l, line_event::lue_transfer);
}

int cmd_conf(line *l, const char *)
{
    return post(l, line_event::lue_conf);
}

int cmd_logout(line *l, const char *)
{
    return post(l, line_event::lue_logout);
}

int cmd_login(line *l, const char *)
{
    return post(l, line_event::lue_login);
}

int cmd_blind_transfer(line *l, const char *)
{
    return post(l, line_event::lue_blind_transfer);
}

int cmd_retrieve(line *l, const char *text)
{
    l->line_key = key_digit(text, std::strlen(":retrieve"));
    return post(l, line_event::lue_retrieve);
}

int cmd_t38(line *l, const char *)
{
    // Without T.38 on the line the command is used up and no event is posted.
    return l->t38 ? post(l, line_event::lue_t38) : 0;
}

int cmd_dispatch(line *l, const char *text)
{
    return process_dispatch(l, text_after(text, std::strlen("DISPATCH ")));
}

// The builders reuse the work buffer that holds the command: they get a copy.
int cmd_message(line *l, const char *text)
{
    std::string rest = text_after(text, std::strlen("MSG "));
    alias_message(l, rest.c_str());
    return 0;
}

int cmd_notify(line *l, const char *text)
{
    std::string rest = text_after(text, std::strlen("NTF "));
    alias_notify(l, rest.c_str());
    return 0;
}

int cmd_dnd(line *l, const char *)
{
    return post(l, line_event::lue_dnd);
}

int cmd_rpid(line *l, const char *text)
{
    // Cleared first, so an empty or refused name leaves the line with none and not with the
    // previous one.
    l->rpid_name.clear();
    std::string name = command_value(text, std::strlen("RPID"));
    // Newlines are already blanks by now; this catches the others, such as a carriage return or a
    // tab.
    if (has_control(name)) {
        KLOG("RPID name with control characters refused");
        return 0;
    }
    l->rpid_name = name;
    return 0;
}

int cmd_hardware(line *l, const char *text)
{
    // The keyword "HW" has matched, so text[2] is at worst the NUL. Anything but 'F' counts as
    // success.
    return post(l, text[2] == 'F' ? line_event::lue_hw_fail : line_event::lue_hw_ok);
}

int cmd_mdebug(line *, const char *)
{
    gi_mdebug = 1;
    return 0;
}

int cmd_pnum(line *, const char *text)
{
    // As with RPID, the old number goes first: "PNUM" without a value just clears it.
    gs_dial_digits.clear();
    std::string number = command_value(text, std::strlen("PNUM"));
    if (number.empty())
        return 0;
    if (has_control(number) || !is_sip_user(number)) {
        KLOG("PNUM number refused: not a SIP user part");
        return 0;
    }
    gs_dial_digits = number;
    return 0;
}

// Takes whatever no keyword claimed and stores the whole text, with its newline turned into a
// blank, before posting the event.
int cmd_input(line *l, const char *text)
{
    if (!*text)
        return 0;
    l->input = text;
    return post(l, line_event::lue_input);
}

bool from_ui(const line *l, const sockaddr_storage &from, socklen_t fromlen)
{
    if (is_ipv4(l))
        return true; // a connected socket takes nothing from others
    // A unix sender that never bound a path has no name, and fromlen then covers the family field
    // at most.
    if (from.ss_family != AF_UNIX || fromlen <= offsetof(sockaddr_un, sun_path))
        return false;
    const auto &un = reinterpret_cast<const sockaddr_un &>(from);
    // The name is not sure to end in a NUL when it fills the field, so the search is bounded by
    // the length the kernel gave.
    std::size_t len = strnlen(un.sun_path, fromlen - offsetof(sockaddr_un, sun_path));
    // Both texts have to agree in full length: a UI at "/tmp/ui" does not let "/tmp/ui2" in.
    return l->ui_path.compare(0, std::string::npos, un.sun_path, len) == 0;
}

std::string sender_text(const sockaddr_storage &from, socklen_t fromlen)
{
    if (from.ss_family != AF_UNIX || fromlen <= offsetof(sockaddr_un, sun_path))
        return "(unnamed)";
    const auto &un = reinterpret_cast<const sockaddr_un &>(from);
    // The sender chose this path, so it goes through ui_field_safe before it is logged.
    return ui_field_safe(
        ui_field::TEXT,
        std::string(un.sun_path, strnlen(un.sun_path, fromlen - offsetof(sockaddr_un, sun_path)))
            .c_str());
}

// Standard input would poll for ever: the registry drops it, and it stays
// open. Reports go on.
void console_input_ended(ksock *ks)
{
    KLOG("end of console input");
    // Only the registration gives up its descriptor. Reports have their own in ui_fd, which is not
    // touched.
    ks->fd = -1;
}

int console_recv(ksock *ks)
{
    auto *l = static_cast<line *>(ks->ctx);
    ssize_t n = read(ks->fd, gs_buffer, UI_RECV_MAX);
    if (n == 0) {
        console_input_ended(ks);
        return 0;
    }
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    gs_buffer[n] = '\0';
    // One read may hold several lines; each is a command.
    std::string data(gs_buffer, static_cast<std::size_t>(n));
    // Works on a copy, because handlers may reuse gs_buffer while later commands still wait. Each
    // piece keeps its newline, on which command_value relies: "hu" and "hd" on two lines become
    // two commands, each with its newline.
    for (std::size_t at = 0; at < data.size();) {
        std::size_t end = data.find('\n', at);
        end = end == std::string::npos ? data.size() : end + 1;
        std::string command = data.substr(at, end - at);
        ui_process_command(l, command.data());
        at = end;
    }
    return 0;
}

// Commands come from standard input; reports wait on an event descriptor,
// which always polls writable, where standard input (the read end of a pipe,
// say) may never do.
int console_connect(line *l, klist<ksock> *sockets)
{
    // The descriptor carries no data. It gives the report queue something to be registered under,
    // while standard input is registered for reading only.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0 ||
        ksock_register(sockets, STDIN_FILENO, nullptr, ui_trans_recv, ui_trans_error, l) != 0) {
        KLOG("socket create error!");
        if (fd >= 0)
            close(fd);
        return -1;
    }
    if (ksock_register(sockets, fd, ui_trans_send, nullptr, ui_trans_error, l) != 0) {
        KLOG("socket create error!");
        // Undoes the first registration, so a failed connect leaves neither descriptor behind in
        // the registry.
        ksock_unregister(sockets, STDIN_FILENO);
        close(fd);
        return -1;
    }
    l->ui_fd = fd;
    return 0;
}

} // namespace

// Keywords match as prefixes and the first hit wins, so a keyword that begins with another one has
// to stand above it. The row without a keyword must stay last: it ends the search and takes
// everything else, dialled digits for instance.
const ui_command ui_command_array[] = {
    {"hd", cmd_hook_on},         {"hu", cmd_hook_off},
    {"hf", cmd_hook_flash},      {"ssack", cmd_ignore},
    {":hold", cmd_hold},         {":transfer", cmd_transfer},
    {":conf", cmd_conf},         {":logout", cmd_logout},
    {":login", cmd_login},       {":btransfer", cmd_blind_transfer},
    {":retrieve", cmd_retrieve}, {"ced", cmd_t38},
    {"DISPATCH", cmd_dispatch},  {"MSG", cmd_message},
    {"NTF", cmd_notify},         {"DND", cmd_dnd},
    {"RPID", cmd_rpid},          {"HW", cmd_hardware},
    {"mdebug", cmd_mdebug},      {"PNUM", cmd_pnum},
    {nullptr, cmd_input},
};

int create_ui_socket(const char *address, int type, const char *client_path)
{
    sockaddr_in sin{};
    // An address that parses as IPv4 gives a connected socket: sends need no destination, and the
    // kernel passes on datagrams from that peer only. `client_path` is not used then.
    if (address && parse_sockaddr_in(address, &sin) == 0) {
        int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            KLOG("socket create error:%s", std::strerror(errno));
            return -1;
        }
        if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
            KLOG("connect error:%s", std::strerror(errno));
            close(fd);
            return -1;
        }
        return fd;
    }
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The path is this side's own address, to which the UI sends its commands. The length test
    // also covers the strcpy below.
    if (!client_path || std::strlen(client_path) >= sizeof un.sun_path) {
        KLOG("socket bind error:%s", std::strerror(ENAMETOOLONG));
        return -1;
    }
    std::strcpy(un.sun_path, client_path);
    // Under a platform root of a host the folder may not be there yet.
    phone_make_parent_dirs(client_path);
    // Only an old socket is ours to remove; any other file is left alone.
    struct stat st {};
    // bind fails on a path that exists, so a socket left from an earlier run has to go first.
    // lstat looks at the entry itself, so a symbolic link is refused even when it leads to a
    // socket.
    if (lstat(client_path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            KLOG("socket bind error:%s is not a socket", client_path);
            return -1;
        }
        unlink(client_path);
    }
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        KLOG("socket create error:%s", std::strerror(errno));
        return -1;
    }
    KLOG("create socket %d with %s", fd, client_path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&un), sizeof un) != 0) {
        KLOG("socket bind error:%s", std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int line_connect_ui(line *l, klist<ksock> *sockets)
{
    KLOG_CHECKPOINT();
    if (!l || !sockets)
        return -1;
    if (is_console(l))
        return console_connect(l, sockets);
    // The address is built here only to see whether the path fits, before a socket is made for it.
    sockaddr_un un;
    int fd = is_ipv4(l) || ui_address(l, &un) != 0
                 ? create_ui_socket(l->ui_path.c_str(), SOCK_DGRAM, l->ui_cli_path.c_str())
                 : -1;
    if (fd < 0) {
        KLOG("socket create error!");
        return -1;
    }
    // A UI that does not read holds a report at most this long.
    timeval limit{UI_SEND_TIMEOUT_MS / 1000, (UI_SEND_TIMEOUT_MS % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Set before the greeting, because send_now writes to l->ui_fd.
    l->ui_fd = fd;
    // The greeting leaves before the socket is registered and so ahead of any queued report. Other
    // values of gi_old_ui send none.
    if (gi_old_ui == DIALECT_DEFAULT) {
        send_now(l, ui_report_find(ui_report::RSIP)->format, RSIP_GREETING_LEN);
    } else if (gi_old_ui == DIALECT_NEW_UI) {
        const char *greeting = ui_report_find(ui_report::NEW_GREETING)->format;
        send_now(l, greeting, std::strlen(greeting));
    }
    if (ksock_register(sockets, fd, ui_trans_send, ui_trans_recv, ui_trans_error, l) != 0) {
        KLOG("socket create error!");
        close(fd);
        // Back to -1, so that line_ui_cmd refuses reports instead of using a closed descriptor
        // number.
        l->ui_fd = -1;
        return -1;
    }
    return 0;
}

int line_ui_cmd(line *l, const char *text)
{
    klist<ksock> *sockets = l ? line_sockets(l) : nullptr;
    if (!sockets || !text || l->ui_fd < 0)
        return -1;
    // The NUL is queued as part of the report; ui_trans_send counts on it when it prints the text.
    int len = static_cast<int>(std::strlen(text)) + 1;
    sockaddr_un un;
    socklen_t unlen = is_console(l) || is_ipv4(l) ? 0 : ui_address(l, &un);
    return ksock_sendto(sockets, l->ui_fd, text, len,
                        unlen ? reinterpret_cast<const sockaddr *>(&un) : nullptr, unlen);
}

int ui_trans_send(ksock *ks)
{
    // One report per call. It is off the queue from here on, so a report whose send fails is not
    // tried again.
    send_buf *sb = klist_pop(&ks->send_bufs);
    if (!sb)
        return 0;
    auto *l = static_cast<line *>(ks->ctx);
    // Every report ends with its NUL.
    const char *text = sb->data.data();
    std::size_t len = sb->data.size();
    int rc = 0;
    if (is_console(l)) {
        // Leaves out the closing NUL: a report "ab" has length 3 and prints 2 characters. The test
        // for 0 keeps an empty buffer from giving -1.
        std::printf("%s%.*s\n%s", CONSOLE_COLOUR, static_cast<int>(len ? len - 1 : 0), text,
                    CONSOLE_PLAIN);
        std::fflush(stdout);
    } else {
        if (gi_old_ui == DIALECT_NEW_UI)
            KLOG("send msg to ui socket=%d addr:%s\n%s\n", ks->fd, l->ui_path.c_str(), text);
        else
            KLOG("send msg:%s to ui socket=%d addr:%s\n", text, ks->fd, l->ui_path.c_str());
        const sockaddr *to = sb->tolen ? reinterpret_cast<const sockaddr *>(&sb->to) : nullptr;
        ssize_t sent;
        while ((sent = sendto(ks->fd, text, len, MSG_NOSIGNAL, to, sb->tolen)) < 0 &&
               errno == EINTR) {
        }
        if (sent < 0) {
            KLOG("send error:%s", std::strerror(errno));
            rc = -1;
        }
    }
    send_buf_destroy(sb);
    return rc;
}

int ui_trans_recv(ksock *ks)
{
    auto *l = static_cast<line *>(ks->ctx);
    std::memset(gs_buffer, 0, GS_BUFFER_SIZE);
    if (is_console(l))
        return console_recv(ks);
    sockaddr_storage from{};
    socklen_t fromlen = sizeof from;
    ssize_t n =
        recvfrom(ks->fd, gs_buffer, UI_RECV_MAX, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    // UI_RECV_MAX has to stay below GS_BUFFER_SIZE, or a full read would put this NUL behind the
    // buffer.
    gs_buffer[n] = '\0';
    std::string sender = sender_text(from, fromlen);
    KLOG("receive %d bytes from UI socket=%d addr=%s: %s", static_cast<int>(n), ks->fd,
         sender.c_str(), gs_buffer);
    // A datagram from elsewhere is used up without an error, as it says nothing about the state of
    // the socket.
    if (!from_ui(l, from, fromlen)) {
        KLOG("command from %s dropped: the line's UI is %s", sender.c_str(), l->ui_path.c_str());
        return 0;
    }
    return ui_process_command(l, gs_buffer);
}

// ks->recv singles out the console's reading registration; errors on other descriptors change
// nothing here.
int ui_trans_error(ksock *ks)
{
    // A pipe's end of input polls as a hang-up, without readable data.
    if (ks->fd == STDIN_FILENO && ks->recv && is_console(static_cast<line *>(ks->ctx)))
        console_input_ended(ks);
    return 0;
}

int ui_process_command(line *l, char *text)
{
    if (!l || !text)
        return 0;
    // A message may run over several lines, so MSG keeps its newlines. In other commands each
    // becomes a blank, which leaves the length as it was.
    if (std::strncmp(text, "MSG", 3) != 0) {
        for (char *nl = std::strchr(text, '\n'); nl; nl = std::strchr(nl, '\n')) {
            KLOG("remove \\n");
            *nl = ' ';
        }
    }
    KLOG("receive ui: %s", text);
    const ui_command *row = ui_command_array;
    // Stops at a match or at the last row, whose keyword is null, so there is a handler to run
    // either way.
    for (; row->keyword; ++row)
        if (std::strncmp(text, row->keyword, std::strlen(row->keyword)) == 0)
            break;
    row->run(l, text);
    // The handler's result is left out: an event the line refuses is no error of the UI socket.
    return 0;
}

int process_dispatch(line *l, const char *text)
{
    if (!gi_dispatch || !l || !text)
        return 0;
    long n = std::strtol(text, nullptr, 10);
    // strtol gives 0 for text without digits, so this also refuses an empty or wordy argument.
    if (n < 1 || n > DISPATCH_CHOICES)
        return 0;
    int first = static_cast<int>(line_event::lue_dispatching_keep_hold);
    // Choice 1 is the first event of the run; "3" gives first + 2.
    return post(l, static_cast<line_event>(first + static_cast<int>(n) - 1));
}
