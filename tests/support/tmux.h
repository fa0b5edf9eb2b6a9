// tmux on a server socket of its own, for tests of what runs in a terminal:
// programs in panes, keys sent to them, the panes read back.
#pragma once

#include <string>

// `s` in single quotes for a shell.
std::string shell_quoted(const std::string &s);

class tmux_server {
  public:
    tmux_server() = default;
    ~tmux_server() { stop(); }
    tmux_server(const tmux_server &) = delete;
    tmux_server &operator=(const tmux_server &) = delete;

    // A detached session of `columns` x `rows` running `command` (a shell
    // line) in its first pane, on a socket named after `name`, this process
    // and the count of starts. false when tmux is missing or refuses.
    bool start(const std::string &name, const std::string &command, int columns, int rows);
    // Ends the server and what runs in it. Safe to call twice.
    void stop();

    // A tmux command ("send-keys -t 0 5"); its exit status.
    int run(const std::string &args) const;
    // What a tmux command prints.
    std::string output(const std::string &args) const;
    // The pane `target` ("" the current one) once it shows `what`, or as it
    // was after `ms`.
    std::string pane_with(const std::string &what, const std::string &target = "",
                          int ms = 5000) const;

  private:
    std::string tmux_;
    bool started_ = false;
};
