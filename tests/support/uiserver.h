// The UI-server stand-in (bin/uiserver) seen from a test: started under the
// test's platform root, and driven through its control socket
// $PHONE_ROOT/tmp/uiserver.ctl as a person at the phone's keypad would.
//
// Screens are what the LCD shows, one text per line; the icon bytes 250 to
// 254 of palto's texts show as the glyphs of uiserver_glyph(). Frame payloads
// are the bytes as they passed.
#pragma once

#include "tests/support/peer.h"

#include <string>
#include <string_view>
#include <vector>

// One record of the server's frame log, oldest first: a frame between a
// client and the server, or what happened to a connection.
struct ui_frame {
    long seq = 0;        // 1, 2, ... over the server's life
    int conn = 0;        // connection id, 1, 2, ... in order of arrival
    std::string dir;     // "in" (client to server), "out" (server to client),
                         // "open", "close" or "bad" (a frame or bytes dropped)
    char letter = 0;     // frame type; '-' for the others
    std::string payload; // the payload bytes; for "close" and "bad" the reason
};

// One connection as the server sees it.
struct ui_conn {
    int id = 0;
    bool input = false;             // keys and 'F' notices go to it (the shown screen)
    bool overlay = false;           // has sent only text frames: drawn on top
    bool covered = false;           // was told 'F' 'N' and not yet 'F' 'Y'
    std::string kind;               // "text", "menu", "prompt" or "picture"
    std::vector<std::string> icons; // names of the icons it turned on
};

// The server's own control path under the current platform root.
std::string uiserver_ctl_path();
// What the LCD shows for icon byte 250 to 254 (UTF-8); other bytes as they are.
std::string uiserver_glyph(unsigned char byte);
// A text with every icon byte replaced by its glyph: palto's text as shown.
std::string uiserver_shown(std::string_view text);

// The control commands; each is 0 when the server did it, -1 otherwise
// (no server, refused, timed out). *why, when given, gets the server's reason.
namespace uisrv {

// One command line as the server reads it, and the body of its answer.
int ctl(const std::string &command, std::string *body = nullptr, std::string *why = nullptr,
        int timeout_ms = 5000);

// A key as pressed: "5", "*", "#", a key letter ("S" enter, "B" escape, "M"
// menu, "R" speaker, ... as the frames give them), "F1" to "F10" (codes 1 to
// 10) or "0xC1". In a prompt, digits also go into the text being typed.
int key(std::string_view code);
int key(unsigned char code);
// The handset lifted (up) or put down, as bytes 'R' / 'Q' into /dev/hookflash.
int hook(bool up);
// One frame of `letter` and `payload` to the connection that gets input.
int frame(char letter, std::string_view payload);
// Bytes as they are to that connection: split or malformed frames.
int raw(std::string_view bytes);
// The n-th item (from 1) of the menu shown: 'C' with n.
int choose(int item);
// The text typed into the prompt shown, then enter: 'I' with the text.
int input(std::string_view text);

// The LCD lines, top first.
std::vector<std::string> screen_lines();
// The same, each line ended with '\n'.
std::string screen();
// Waits until LCD line `line` (from 1; 0: any line) matches the extended
// regular expression `regex`; 0 and the line in *got, or -1 after `ms` with
// the line as it was.
int wait_frame(int line, const std::string &regex, int ms, std::string *got = nullptr);

// The frame log from record `from` on (records before it are left out).
std::vector<ui_frame> frames(long from = 0);
// The seq that the next record will get: frames(mark()) after an action shows
// only what it caused.
long mark();
// Waits for a record from `from` on with this direction and letter whose
// payload matches `regex` (extended); true and the record in *got.
bool wait_for_frame(long from, std::string_view dir, char letter, const std::string &regex, int ms,
                    ui_frame *got = nullptr);

// The answer to 'l' width queries from now on: written into TXT_LEN as given
// ("9", or "abc" for a malformed answer). "auto": the text's code points.
int width(std::string_view answer);
int width(int n);
// Closes every client connection (a restarted server), or one by its id.
int drop();
int drop(int conn);
// The connections, oldest first.
std::vector<ui_conn> conns();

// Escapes bytes for a command line (\\, \n, \r, \t, \xHH) and back.
std::string escape(std::string_view bytes);
std::string unescape(std::string_view text);

} // namespace uisrv

// bin/uiserver run by a test under its platform root, its log in `log_path`.
class uiserver_process {
  public:
    // Starts it with `args` ("--tui" is for terminals) and waits for both of
    // its sockets. false with the reason in *why.
    bool start(const std::string &log_path, std::string *why,
               const std::vector<std::string> &args = {});
    void stop() { proc_.stop(); }
    bool running() { return proc_.running(); }
    pid_t pid() const { return proc_.pid(); }

  private:
    peer_process proc_;
};

// The program's path in the build tree.
std::string uiserver_program();
