// The LCD and keypad in a terminal: what the shown client draws, a legend of
// the keys, and the keys turned into the frames of the phone's keypad.
#pragma once

#include "platform/uiserver/ui_server.h"

#include <string>
#include <utility>

class ui_tui {
  public:
    ~ui_tui() { stop(); }
    // Takes the terminal; false (and *why) when standard input is none.
    bool start(std::string *why);
    // Gives the terminal back as it was. Safe to call twice.
    void stop();
    // Standard input: readable when keys wait.
    int fd() const { return 0; }
    // Reads the waiting keys and does what each means.
    void on_input(ui_server &srv);
    void draw(ui_server &srv);
    // A line of the caller's drawn above the key legend ("dial 2002 ...").
    void set_note(std::string note) { note_ = std::move(note); }

  private:
    void key(ui_server &srv, int ch);

    bool on_ = false;
    std::string message_; // what the last key could not do
    std::string note_;
};
