// What one client of the UI server has drawn: its text, menu, prompt or
// picture, and its icons; and what a key does on it.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

enum class ui_kind { text, menu, prompt, picture };

struct ui_menu {
    char letter = 'M'; // 'M', 'R' (call records) or 'B' (phonebook)
    std::vector<std::string> items;
    std::size_t selected = 0;
};

struct ui_prompt {
    bool password = false;
    std::string label; // the prompt up to the text being typed
    std::string typed;
    std::string mode; // "DTMF", "ALPHABET" or "" (any)
};

// A frame that the server is to send in answer to a key.
struct ui_reply {
    char letter;
    std::string payload;
};

class ui_screen {
  public:
    // Draws one frame of a client. false (and *why) when the frame is none
    // that a client sends or its payload is malformed: nothing changes then.
    bool apply(char letter, const std::string &payload, std::string *why);
    // The LCD lines, icon bytes as glyphs.
    std::vector<std::string> lines() const;

    // A key of the keypad (its 'K' code) on this screen: the frames to send.
    // In a prompt digits are typed too and enter sends the text ('I'); in a
    // menu up and down move the choice and enter sends it ('C').
    std::vector<ui_reply> press(unsigned char code);
    // A letter typed into an ALPHABET prompt; false when none is shown.
    bool type(char c);
    // Enter with this text in the prompt; false when none is shown.
    bool enter(const std::string &text, std::vector<ui_reply> *out);
    // The n-th item (from 1) chosen; false when no menu has it.
    bool choose(std::size_t n, std::vector<ui_reply> *out);

    ui_kind kind() const { return kind_; }
    const std::string &text() const { return text_; }
    const ui_menu &menu() const { return menu_; }
    const ui_prompt &prompt() const { return prompt_; }
    const std::set<std::string> &icons() const { return icons_; }

  private:
    bool prompt_length(const std::string &payload, std::string *why);

    ui_kind kind_ = ui_kind::text;
    std::string text_;
    ui_menu menu_;
    ui_prompt prompt_;
    std::set<std::string> icons_;
    int daytime_ = 0;
};

// The name of a kind for the control socket.
const char *ui_kind_name(ui_kind kind);
