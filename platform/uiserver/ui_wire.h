// Frames between palto and the UI server: a type letter, the payload length
// in four ASCII digits, the payload.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::size_t UI_FRAME_HEAD = 5;
inline constexpr std::size_t UI_PAYLOAD_MAX = 9999;

struct ui_wire_frame {
    char letter = 0;
    std::string payload;
};

// The frame's bytes; "" when the payload does not fit four digits.
std::string ui_frame_encode(char letter, std::string_view payload);

// Frames out of a byte stream that arrives in any pieces.
class ui_frame_reader {
  public:
    void feed(const char *bytes, std::size_t n) { buf_.append(bytes, n); }
    // 1 and the next whole frame; 0 until more bytes come; -1 when the length
    // field is not four digits (the stream is out of step for good; *why).
    int next(ui_wire_frame *frame, std::string *why);
    // Bytes of a frame begun but not whole.
    std::size_t pending() const { return buf_.size() - at_; }

  private:
    std::string buf_;
    std::size_t at_ = 0;
};
