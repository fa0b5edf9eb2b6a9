// A stand-in's event log: numbered records with monotonic millisecond stamps,
// echoed to standard output, read back through the control socket.
#pragma once

#include <deque>
#include <regex>
#include <string>
#include <string_view>

struct standin_rec {
    long seq = 0;
    long long ms = 0;
    std::string text;
};

// CLOCK_MONOTONIC in milliseconds.
long long standin_now_ms();

// Bytes as one printable word-safe text: \\, \n, \r, \t and \xHH for the rest.
std::string standin_escape(std::string_view bytes);

// A "SEQ MS TEXT" line as lines_from() gives it.
bool standin_parse_rec(const std::string &line, standin_rec *rec);

class standin_log {
  public:
    // Stamps and keeps `text` (one line), prints "SEQ MS TEXT"; its seq.
    long add(const std::string &text);
    // The seq the next record gets.
    long next_seq() const { return next_; }
    // "SEQ MS TEXT\n" for every record from `from` on.
    std::string lines_from(long from) const;
    // The first record from `from` on that matches; nullptr for none.
    const standin_rec *find(const std::regex &re, long from) const;

  private:
    // The oldest records go beyond this: a stand-in may run for days.
    static constexpr std::size_t KEEP = 200000;
    std::deque<standin_rec> recs_;
    long next_ = 1;
};
