// mgw.log: one JSON object per line for every request, reply and event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// One object, its members appended in order.
class mgw_json {
  public:
    mgw_json &str(std::string_view key, std::string_view value);
    mgw_json &num(std::string_view key, long long value);
    // Bytes as lower-case hex digits.
    mgw_json &hex(std::string_view key, std::string_view bytes);
    std::string text() const { return body_ + "}"; }

  private:
    void key(std::string_view k);
    std::string body_ = "{";
};

// Opens (appending) the log; false with errno set.
bool mgw_log_open(const std::string &path);
// Writes the object with "ms" (milliseconds since start) first.
void mgw_log(const mgw_json &j);
// Also copies the object's text to stderr (what an operator wants to see).
void mgw_log_note(const mgw_json &j);

long long mgw_now_ms();
