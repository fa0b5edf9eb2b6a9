// The LCD and keypad in a terminal.
#include "platform/uiserver/ui_tui.h"
#include "platform/uiserver/ui_text.h"

#include <algorithm>
#include <clocale>
#include <curses.h>
#include <langinfo.h>
#include <string_view>
#include <unistd.h>

namespace {

// The LCD is at least this big; a longer text widens it.
constexpr int LCD_COLUMNS = 20;
constexpr int LCD_ROWS = 5;
constexpr int FUNCTION_KEYS = 10;
// How long curses waits after an Esc byte to see whether it begins an arrow or function key
// sequence.
constexpr int ESC_DELAY_MS = 25;
constexpr int KEY_ESCAPE = 27;

// Letters of the terminal for the phone's function keys, by their 'K' code.
struct key_letter {
    // The match is by exact character, so capitals do nothing. The label is used only in the
    // legend.
    int ch;
    unsigned char code;
    const char *label;
};
constexpr key_letter LETTERS[] = {
    {'m', 'M', "menu"},     {'b', 'P', "phonebook"},  {'s', 'R', "speaker"}, {'e', 'H', "headset"},
    {'o', 'h', "hold"},     {'t', 't', "transfer"},   {'c', 'c', "conf"},    {'f', 'f', "flash"},
    {'w', 'F', "forward"},  {'v', 'v', "voice mail"}, {'x', 'E', "mute"},    {'i', 'i', "redial"},
    {'g', 's', "messages"},
};

// Keys of the terminal with a code of their own.
struct key_special {
    int ch;
    unsigned char code;
};
// Enter and Backspace reach the program as different codes depending on the terminal and its mode,
// so each of those codes is listed.
constexpr key_special SPECIALS[] = {
    {KEY_UP, 'u'},        {KEY_DOWN, 'd'}, {KEY_LEFT, 'l'},  {KEY_RIGHT, 'r'},
    {'\n', 'S'},          {'\r', 'S'},     {KEY_ENTER, 'S'}, {KEY_ESCAPE, 'B'},
    {KEY_BACKSPACE, 'C'}, {127, 'C'},      {8, 'C'},
};

bool is_dial_key(int ch)
{
    return (ch >= '0' && ch <= '9') || ch == '*' || ch == '#';
}

// The first `columns` characters of a UTF-8 line.
std::string cut(const std::string &line, long columns)
{
    std::string out;
    long n = 0;
    for (std::size_t i = 0; i < line.size() && n <= columns; ++i) {
        // Only bytes that begin a character are counted; continuation bytes follow the one before
        // them. Cutting "Zoë!" to 3 keeps both bytes of the ë and stops at the '!', the fourth
        // start.
        bool starts = (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
        if (starts && ++n > columns)
            break;
        out += line[i];
    }
    return out;
}

} // namespace

bool ui_tui::start(std::string *why)
{
    // Both ends are needed: keys come from standard input and the LCD goes to standard output.
    if (!isatty(0) || !isatty(1)) {
        *why = "--tui wants a terminal";
        return false;
    }
    // The glyphs are UTF-8 whatever the terminal's locale says.
    std::setlocale(LC_ALL, "");
    if (std::string_view(nl_langinfo(CODESET)) != "UTF-8")
        std::setlocale(LC_CTYPE, "C.UTF-8");
    // The locale and this delay are set before initscr, since curses takes the character set from
    // the locale in force when it starts.
    set_escdelay(ESC_DELAY_MS);
    if (initscr() == nullptr) {
        *why = "the terminal cannot be used";
        return false;
    }
    // From here on stop has a terminal to give back.
    on_ = true;
    // Keys arrive without waiting for Enter, while Ctrl-C still raises SIGINT, which ends serve.
    cbreak();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    // Makes getch return ERR when no key waits; on_input relies on that to end its loop.
    nodelay(stdscr, TRUE);
    curs_set(0);
    return true;
}

void ui_tui::stop()
{
    // main calls stop and the destructor does so again; the flag lets endwin run once per start.
    if (on_) {
        endwin();
        on_ = false;
    }
}

void ui_tui::key(ui_server &srv, int ch)
{
    std::string why;
    int rc = 0;
    ui_conn *c = srv.input_conn();
    // In such a prompt letters and space are text. Elsewhere the same keys are function keys and
    // the hook switch.
    bool alphabet = c != nullptr && c->screen.kind() == ui_kind::prompt &&
                    c->screen.prompt().mode == "ALPHABET";
    if (ch == KEY_RESIZE) {
        clear();
        draw(srv);
        return;
    }
    if (ch == ' ' && !alphabet) {
        rc = srv.hook(!srv.hook_up(), &why);
    } else if (is_dial_key(ch)) {
        // Tested before the alphabet case, so digits, '*' and '#' go out as keypad keys even in an
        // ALPHABET prompt.
        rc = srv.key(static_cast<unsigned char>(ch), &why);
    } else if (ch >= KEY_F(1) && ch <= KEY_F(FUNCTION_KEYS)) {
        // F1 to F10 become codes 1 to 10.
        rc = srv.key(static_cast<unsigned char>(ch - KEY_F(0)), &why);
    } else if (alphabet && ch >= ' ' && ch < 127) {
        rc = srv.type(static_cast<char>(ch), &why);
    } else {
        // Control keys such as Enter, Esc and Backspace get here in an ALPHABET prompt too,
        // because the typing case takes only 32 to 126.
        auto sp = std::find_if(std::begin(SPECIALS), std::end(SPECIALS),
                               [ch](const key_special &k) { return k.ch == ch; });
        auto lt = std::find_if(std::begin(LETTERS), std::end(LETTERS),
                               [ch](const key_letter &k) { return k.ch == ch; });
        if (sp != std::end(SPECIALS))
            rc = srv.key(sp->code, &why);
        else if (lt != std::end(LETTERS))
            rc = srv.key(lt->code, &why);
        else
            return;
    }
    // A key that works clears the last complaint; one without a meaning has already returned and
    // leaves it.
    message_ = rc == 0 ? "" : why;
}

void ui_tui::on_input(ui_server &srv)
{
    for (int ch; on_ && (ch = getch()) != ERR;)
        key(srv, ch);
}

void ui_tui::draw(ui_server &srv)
{
    if (!on_)
        return;
    std::vector<std::string> lines = srv.screen();
    long columns = LCD_COLUMNS;
    for (const std::string &l : lines)
        columns = std::max(columns, ui_columns(l));
    // Two columns are kept for the side borders. On an 80-column terminal a 30-column line gives a
    // width of 30, a 100-column one is cut to 78. The floor of 1 keeps the border string's length
    // from going negative on a tiny terminal.
    columns = std::min<long>(columns, std::max(COLS - 2, 1));
    int rows = std::max<int>(LCD_ROWS, static_cast<int>(lines.size()));
    // Blanks the window without forcing a full repaint, so refresh sends only what changed.
    erase();
    std::string border = "+" + std::string(static_cast<std::size_t>(columns), '-') + "+";
    mvaddstr(0, 0, border.c_str());
    for (int r = 0; r < rows; ++r) {
        std::string l = r < static_cast<int>(lines.size()) ? cut(lines[r], columns) : "";
        mvaddstr(r + 1, 0, "|");
        addstr(l.c_str());
        // Placed by column, so short lines need no padding: at width 20 the text fills columns 1
        // to 20 and this bar is in 21.
        mvaddstr(r + 1, static_cast<int>(columns) + 1, "|");
    }
    mvaddstr(rows + 1, 0, border.c_str());
    int y = rows + 2;
    ui_conn *c = srv.input_conn();
    std::string icons;
    if (c != nullptr)
        for (const std::string &i : c->screen.icons())
            icons += " [" + i + "]";
    std::string state = std::string("handset ") + (srv.hook_up() ? "up" : "down") +
                        (c == nullptr ? "   no client" : "   client " + std::to_string(c->id));
    mvaddstr(y++, 0, (state + icons).c_str());
    if (!message_.empty())
        mvaddstr(y, 0, message_.c_str());
    // Moves on by the same amount with or without a message, so the lines below don't jump.
    y += 2;
    if (!note_.empty()) {
        mvaddstr(y, 0, note_.c_str());
        y += 2;
    }
    mvaddstr(y++, 0, "0-9 * #  keypad    F1-F10 programmable keys    space  handset up/down");
    mvaddstr(y++, 0, "Enter OK/choose    Esc back    Backspace cancel    arrows scroll");
    std::string legend;
    for (const key_letter &k : LETTERS) {
        std::string item = std::string(1, static_cast<char>(k.ch)) + " " + k.label + "   ";
        // The line is drawn before an item that would cross the right edge. "m menu" with its
        // three spaces counts as 9.
        if (static_cast<int>(legend.size() + item.size()) > COLS) {
            mvaddstr(y++, 0, legend.c_str());
            legend.clear();
        }
        legend += item;
    }
    legend += "Ctrl-C quit";
    mvaddstr(y, 0, legend.c_str());
    refresh();
}
