// What one client of the UI server has drawn, and what a key does on it.
#include "platform/uiserver/ui_screen.h"
#include "platform/uiserver/ui_text.h"

#include <cstdlib>

namespace {

// A prompt's typed part and a daytime type are short numbers.
constexpr std::size_t NUMBER_DIGITS_MAX = 4;

// A newline ends a line rather than starting one: "a\n" gives one line, "a\n\nb" gives three with
// an empty one in the middle, and empty text gives none.
std::vector<std::string> split_lines(std::string_view text)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos)
            nl = text.size();
        out.emplace_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

bool all_of(const std::string &text, bool (*ok)(char))
{
    for (char c : text)
        if (!ok(c))
            return false;
    // Empty text fails, so callers need no check of their own for a missing number.
    return !text.empty();
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_hex(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_dial_key(unsigned char c)
{
    return is_digit(static_cast<char>(c)) || c == '*' || c == '#';
}

ui_reply key_frame(unsigned char code)
{
    return ui_reply{'K', std::string(1, static_cast<char>(code))};
}

} // namespace

const char *ui_kind_name(ui_kind kind)
{
    switch (kind) {
    case ui_kind::text:
        return "text";
    case ui_kind::menu:
        return "menu";
    case ui_kind::prompt:
        return "prompt";
    case ui_kind::picture:
        return "picture";
    }
    return "?";
}

bool ui_screen::prompt_length(const std::string &payload, std::string *why)
{
    if (payload.size() > NUMBER_DIGITS_MAX || !all_of(payload, is_digit)) {
        *why = "prompt length is no number";
        return false;
    }
    // The callers give the length of the text already in the prompt: the
    // prompt's last characters are what was typed so far.
    std::size_t n =
        std::min<std::size_t>(std::strtoul(payload.c_str(), nullptr, 10), prompt_.label.size());
    // With the label "Number: 12" and the payload "2", typed becomes "12" and the label "Number:
    // ". The tail must be copied before the resize cuts it off. n was limited to the label's size,
    // so the subtraction cannot wrap.
    prompt_.typed = prompt_.label.substr(prompt_.label.size() - n) + prompt_.typed;
    prompt_.label.resize(prompt_.label.size() - n);
    return true;
}

// Each case checks its payload and the current kind before it changes a member, so a refused frame
// leaves the screen as it was.
bool ui_screen::apply(char letter, const std::string &payload, std::string *why)
{
    bool in_prompt = kind_ == ui_kind::prompt;
    switch (letter) {
    case 'T':
        kind_ = ui_kind::text;
        text_ = payload;
        return true;
    case 'B':
        // "1" and "0" switch the picture on and off. An off with no picture shown changes nothing;
        // other payloads of this letter are menu items and fall through.
        if (payload == "1" || payload == "0") {
            if (payload == "1")
                kind_ = ui_kind::picture;
            else if (kind_ == ui_kind::picture)
                kind_ = ui_kind::text;
            return true;
        }
        [[fallthrough]];
    case 'M':
    case 'R': {
        std::vector<std::string> items = split_lines(payload);
        // A page drawn again after a scroll keeps its choice.
        bool same = kind_ == ui_kind::menu && menu_.letter == letter && menu_.items == items;
        if (!same)
            menu_ = ui_menu{letter, std::move(items), 0};
        kind_ = ui_kind::menu;
        return true;
    }
    case 'p':
        if (kind_ != ui_kind::menu || payload.size() > 8 || !all_of(payload, is_hex)) {
            *why = kind_ != ui_kind::menu ? "start item without a menu" : "start item is no hex";
            return false;
        }
        // The number is hex and counts from 0; one past the end picks the last item, so "ff" on
        // three items selects index 2. An empty menu is left out because size() - 1 would wrap.
        if (!menu_.items.empty())
            menu_.selected = std::min<std::size_t>(std::strtoul(payload.c_str(), nullptr, 16),
                                                   menu_.items.size() - 1);
        return true;
    case 'I':
    case 'P':
        kind_ = ui_kind::prompt;
        // A new prompt starts with nothing typed and no mode, so frames 'S' and 'L' have to follow
        // it, not precede it.
        prompt_ = ui_prompt{letter == 'P', payload, "", ""};
        return true;
    case 'S':
        if (!in_prompt || (payload != "DTMF" && payload != "ALPHABET")) {
            *why = !in_prompt ? "input mode without a prompt" : "unknown input mode";
            return false;
        }
        prompt_.mode = payload;
        return true;
    case 'L':
        if (!in_prompt) {
            *why = "prompt length without a prompt";
            return false;
        }
        return prompt_length(payload, why);
    case 'N':
    case 'F':
        if (payload.empty()) {
            *why = "icon without a name";
            return false;
        }
        // The icons are a set apart from the kind: adding one twice or removing an absent one
        // changes nothing, and they stay when the text or menu is replaced.
        if (letter == 'N')
            icons_.insert(payload);
        else
            icons_.erase(payload);
        return true;
    case 'r':
        // At most four digits, so atoi cannot overflow.
        if (payload.size() > NUMBER_DIGITS_MAX || !all_of(payload, is_digit)) {
            *why = "daytime type is no number";
            return false;
        }
        daytime_ = std::atoi(payload.c_str());
        return true;
    default:
        *why = "no frame that a client sends";
        return false;
    }
}

std::vector<std::string> ui_screen::lines() const
{
    std::vector<std::string> out;
    switch (kind_) {
    case ui_kind::text:
        out = split_lines(text_);
        break;
    case ui_kind::picture:
        out.push_back("[picture]");
        break;
    case ui_kind::menu:
        for (std::size_t i = 0; i < menu_.items.size(); ++i)
            out.push_back((i == menu_.selected ? "> " : "  ") + menu_.items[i]);
        break;
    case ui_kind::prompt: {
        std::string typed =
            prompt_.password ? std::string(prompt_.typed.size(), '*') : prompt_.typed;
        out = split_lines(prompt_.label + typed);
        // split_lines drops the empty line after a final newline, yet that is where typing would
        // begin: "PIN:\n" with nothing typed shows "PIN:" and an empty line.
        if (!prompt_.label.empty() && prompt_.label.back() == '\n' && typed.empty())
            out.emplace_back();
        break;
    }
    }
    for (std::string &line : out)
        line = ui_shown(line);
    return out;
}

// Local editing and the key frame go together: a digit, delete, up or down changes the screen and
// is still sent as 'K'. Only enter replaces the key frame, with the text in a prompt or the item
// in a menu that has items.
std::vector<ui_reply> ui_screen::press(unsigned char code)
{
    if (kind_ == ui_kind::prompt) {
        if (is_dial_key(code))
            prompt_.typed += static_cast<char>(code);
        else if (code == 'C' && !prompt_.typed.empty())
            prompt_.typed.pop_back();
        else if (code == 'S')
            return {ui_reply{'I', prompt_.typed}};
    } else if (kind_ == ui_kind::menu && !menu_.items.empty()) {
        // The choice stops at both ends and does not wrap round.
        if (code == 'u' && menu_.selected > 0)
            --menu_.selected;
        else if (code == 'd' && menu_.selected + 1 < menu_.items.size())
            ++menu_.selected;
        else if (code == 'S')
            return {ui_reply{'C', std::to_string(menu_.selected + 1)}};
    }
    return {key_frame(code)};
}

bool ui_screen::type(char c)
{
    if (kind_ != ui_kind::prompt)
        return false;
    // Typing a letter queues no frame; the text goes out with enter.
    prompt_.typed += c;
    return true;
}

bool ui_screen::enter(const std::string &text, std::vector<ui_reply> *out)
{
    if (kind_ != ui_kind::prompt)
        return false;
    // Replaces what was typed so far, so that the screen shows the same text as the frame sent.
    prompt_.typed = text;
    out->push_back(ui_reply{'I', text});
    return true;
}

bool ui_screen::choose(std::size_t n, std::vector<ui_reply> *out)
{
    // Refusing 0 here also keeps n - 1 below from wrapping.
    if (kind_ != ui_kind::menu || n < 1 || n > menu_.items.size())
        return false;
    menu_.selected = n - 1;
    out->push_back(ui_reply{'C', std::to_string(n)});
    return true;
}
