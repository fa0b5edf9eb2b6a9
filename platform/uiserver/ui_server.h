// The UI server's clients: a stack of connections, newest on top. The newest
// one that has drawn more than text is shown and gets the keys; newer ones
// that have sent only text are overlays drawn over it. Every frame in and out
// goes into a log that the control socket reads.
#pragma once

#include "platform/uiserver/ui_screen.h"
#include "platform/uiserver/ui_wire.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

struct ui_conn {
    int id = 0;
    int fd = -1;
    ui_frame_reader reader;
    std::string out; // bytes not yet taken by the client
    ui_screen screen;
    bool only_text = true;
    bool covered = false; // told 'F' 'N', not yet 'F' 'Y'
    bool dead = false;
};

struct ui_log_rec {
    long seq;
    int conn;
    std::string dir; // "in", "out", "open", "close", "bad"
    char letter;     // '-' when no frame
    std::string payload;
};

class ui_server {
  public:
    // `hook_path`: the hook-switch FIFO that the hook key writes into, or the
    // device stand-in's socket, when its control socket moves the hook instead.
    explicit ui_server(std::string hook_path) : hook_path_(std::move(hook_path)) {}
    ~ui_server();

    // A new client; the server owns the descriptor from here.
    void accept_conn(int fd);
    void on_readable(ui_conn &c);
    void on_writable(ui_conn &c);
    // Forgets the connections that ended; call once per loop pass.
    void sweep();

    // What a person does. 0, or -1 with the reason in *why.
    int key(unsigned char code, std::string *why);
    int type(char c, std::string *why);
    int frame(char letter, const std::string &payload, std::string *why);
    int raw(const std::string &bytes, std::string *why);
    int choose(std::size_t item, std::string *why);
    int input(const std::string &text, std::string *why);
    int hook(bool up, std::string *why);
    bool hook_up() const { return hook_up_; }

    // The LCD lines: the shown screen, or the newest overlay above it that
    // has text.
    std::vector<std::string> screen() const;
    // The connection that gets keys and notices; none without clients.
    ui_conn *input_conn();
    bool is_overlay(const ui_conn &c) const;

    // The answer to width queries: "" counts the text's characters.
    void set_width(std::string answer) { width_ = std::move(answer); }
    const std::string &width() const { return width_; }
    // Ends every client (id 0) or one; how many ended.
    int drop(int id);

    const std::deque<ui_log_rec> &log() const { return log_; }
    long next_seq() const { return seq_ + 1; }
    const std::vector<std::unique_ptr<ui_conn>> &conns() const { return conns_; }
    // Set by every change of what the LCD shows; the terminal redraws on it.
    bool take_changed();

  private:
    void dispatch(ui_conn &c, const ui_wire_frame &f);
    void answer_width(const std::string &text);
    void queue(ui_conn &c, char letter, const std::string &payload);
    void send_bytes(ui_conn &c, const std::string &bytes);
    void close_conn(ui_conn &c, const std::string &reason);
    void restack();
    void record(int conn, const char *dir, char letter, const std::string &payload);
    int send_replies(const std::vector<ui_reply> &replies, std::string *why);
    std::vector<ui_conn *> live() const;

    std::string hook_path_;
    std::vector<std::unique_ptr<ui_conn>> conns_;
    int next_id_ = 1;
    ui_conn *holder_ = nullptr;
    std::deque<ui_log_rec> log_;
    long seq_ = 0;
    std::string width_;
    bool hook_up_ = false;
    bool changed_ = true;
};

void ui_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
