// Frames between palto and the UI server.
#include "platform/uiserver/ui_wire.h"

#include <cstdio>

// 'T' with "Hello" becomes "T0005Hello". The size test first guarantees that the number fits its
// four digits.
std::string ui_frame_encode(char letter, std::string_view payload)
{
    if (payload.size() > UI_PAYLOAD_MAX)
        return "";
    char head[UI_FRAME_HEAD + 1];
    std::snprintf(head, sizeof head, "%c%04zu", letter, payload.size());
    std::string out(head, UI_FRAME_HEAD);
    out.append(payload);
    return out;
}

// The read position moves only past a whole frame, so 0 and -1 leave the buffer as it was, and a
// bad head gives -1 again on every later call. The letter is not checked here.
int ui_frame_reader::next(ui_wire_frame *frame, std::string *why)
{
    if (pending() < UI_FRAME_HEAD)
        return 0;
    std::size_t length = 0;
    for (std::size_t k = 1; k < UI_FRAME_HEAD; ++k) {
        char c = buf_[at_ + k];
        if (c < '0' || c > '9') {
            *why = "length is not four digits";
            return -1;
        }
        length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (pending() < UI_FRAME_HEAD + length)
        return 0;
    frame->letter = buf_[at_];
    frame->payload.assign(buf_, at_ + UI_FRAME_HEAD, length);
    at_ += UI_FRAME_HEAD + length;
    // What was read is dropped once, not per frame.
    if (at_ == buf_.size() || at_ > 65536) {
        // Until then at_ skips the bytes already read, which saves moving the rest of the buffer
        // for each frame.
        buf_.erase(0, at_);
        at_ = 0;
    }
    return 1;
}
