// The tone player's FIFO and what its commands leave: the defined files and
// what plays.
#pragma once

#include "platform/standin/standin_log.h"

#include <string>

class tezo_player {
  public:
    explicit tezo_player(standin_log &log) : log_(log) {}
    ~tezo_player() { close_reader(); }
    tezo_player(const tezo_player &) = delete;
    tezo_player &operator=(const tezo_player &) = delete;

    // Makes the FIFO at `path` (0600; anything else there goes) and opens it.
    // 0, or -1 with errno set.
    int make(const std::string &path);
    // The read end, -1 while closed.
    int fd() const { return reader_; }
    // Reads what is there and runs each whole line.
    void on_readable();
    // Drops the reader and the player's own write end: writers get EPIPE.
    void close_reader();
    // Opens both again. 0 or -1.
    int open_reader();
    // Runs one command line (without its newline).
    void command(const std::string &line);
    // "music FILE", "digit FILE", "playing WHAT" lines.
    std::string state() const;

  private:
    // Nothing the player takes is longer.
    static constexpr std::size_t LINE_MAX_BYTES = 1024;
    void check_file(const std::string &file);

    standin_log &log_;
    std::string path_;
    int reader_ = -1;
    int writer_ = -1;
    std::string in_;
    bool skipping_ = false; // the rest of an over-long line
    std::string music_ = "-", digit_ = "-", playing_ = "none";
};
