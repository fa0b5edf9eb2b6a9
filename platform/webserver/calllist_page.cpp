// CGI handler of the call-list and message-list pages ("/pages/record*/*-calls*.xml",
// "/pages/palto/*-calls.xml", "redial*.xml", "sms.xml", "messages*.xml") and of
// "/palto/calllist_dial.xml", which dials an entry of a list by its id.
#include "platform/syscfg/syscfg.h"
#include "platform/webserver/call_store.h"
#include "platform/webserver/form.h"
#include "platform/webserver/page_xml.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A menu holds at most 100 items; an item 127 bytes of text.
constexpr int LIST_MAX = 100;
constexpr std::size_t NAME_SHOWN = 60;
constexpr std::size_t NUMBER_SHOWN = 31;
constexpr std::size_t CONTENT_SHOWN = 90;
constexpr const char *DIAL_PAGE = "/palto/calllist_dial.xml";
constexpr const char *CALLS_BACK = "/pages/palto/call-lists.xml";
constexpr const char *MESSAGES_BACK = "/pages/palto/message-center.xml";
constexpr const char *VOICE_MAIL_BACK = "/pages/palto/voice-mail-dial-operation.xml";

struct list_page {
    std::string path;
    const char *kind; // the call list, null for messages
    int line;         // below 0: every line
    std::string title;
    const char *back;
};

struct call_list {
    const char *name; // as in the page names
    const char *kind;
    const char *title;
};
constexpr call_list call_lists[] = {
    {"received", "call_in", "RECEIVED"},
    {"unanswered", "missed_call", "MISSED"},
    {"outgoing", "call_out", "DIALLED"},
};

// Every list page the phone opens, by its path.
std::vector<list_page> list_pages()
{
    std::vector<list_page> pages;
    for (const auto &l : call_lists) {
        pages.push_back({std::string("/pages/palto/") + l.name + "-calls.xml", l.kind, -1,
                         std::string(l.title) + " CALLS", CALLS_BACK});
        for (int line = 0; line <= 4; ++line) {
            std::string dir = line ? "record" + std::to_string(line) : "record";
            std::string title = line ? "LINE " + std::to_string(line) + " " + l.title
                                     : std::string(l.title) + " CALLS";
            for (const char *suffix : {"", "2"})
                pages.push_back({"/pages/" + dir + "/" + l.name + "-calls" + suffix + ".xml",
                                 l.kind, line ? line : -1, title, CALLS_BACK});
        }
    }
    pages.push_back({"/pages/palto/redial.xml", "call_out", -1, "REDIAL", CALLS_BACK});
    pages.push_back({"/pages/palto/sms.xml", nullptr, -1, "MESSAGES", MESSAGES_BACK});
    pages.push_back({"/pages/palto/messages.xml", nullptr, -1, "MESSAGES", MESSAGES_BACK});
    for (int line = 1; line <= 4; ++line) {
        std::string n = std::to_string(line);
        pages.push_back({"/pages/palto/redial-line" + n + ".xml", "call_out", line,
                         "LINE " + n + " REDIAL", CALLS_BACK});
        pages.push_back({"/pages/palto/messages" + n + ".xml", nullptr, line,
                         "LINE " + n + " MESSAGES", MESSAGES_BACK});
    }
    return pages;
}

std::string env_text(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

// A display page of one line that steps back to `back`.
std::string notice_page(const std::string &title, const char *back, const char *text)
{
    return std::string(PAGE_DECLARATION) + "<display title=\"" + title +
           "\" timeout=\"3\" action=\"" + back + "\">\n <text>" + text + "</text>\n</display>\n";
}

// One item per entry, or a notice when the list is empty.
std::string list_xml(const list_page &page, const std::vector<std::string> &items)
{
    if (items.empty())
        return notice_page(page.title, page.back, "No entries");
    std::string xml = std::string(PAGE_DECLARATION) + "<menu title=\"" + page.title +
                      "\" style=\"record\" action=\"" + page.back + "\">\n";
    for (const auto &item : items)
        xml += " " + item + "\n";
    return xml + "</menu>\n";
}

std::string dial_item(const char *source, long long id, const std::string &text)
{
    return "<item href=\"" + std::string(DIAL_PAGE) + "?" + source + "=" + std::to_string(id) +
           "\">" + text + "</item>";
}

int answer_list(const list_page &page)
{
    std::vector<std::string> items;
    std::string why;
    int status;
    if (page.kind != nullptr) {
        std::vector<stored_call> calls;
        status = store_list_calls(page.kind, page.line, LIST_MAX, &calls, &why);
        for (const auto &c : calls) {
            std::string text = page_text(c.number, NUMBER_SHOWN);
            if (!c.name.empty())
                text = page_text(c.name, NAME_SHOWN) + " " + text;
            items.push_back(dial_item("call", c.id, text));
        }
    } else {
        std::vector<stored_message> messages;
        status = store_list_messages(page.line, LIST_MAX, &messages, &why);
        for (const auto &m : messages)
            items.push_back(dial_item("msg", m.id,
                                      page_text(m.entry.cid, NUMBER_SHOWN) + ": " +
                                          page_text(m.entry.content, CONTENT_SHOWN)));
    }
    if (status != 200) {
        cgi_answer_stored("calllist_page", status, why);
        return 0;
    }
    cgi_answer_page(list_xml(page, items));
    return 0;
}

// The id after `name` in the query, or -1.
long long query_id(const form_fields &query, const char *name)
{
    const std::string *v = form_value(query, name);
    long long id = -1;
    if (v == nullptr || v->empty() ||
        std::from_chars(v->data(), v->data() + v->size(), id).ptr != v->data() + v->size())
        return -1;
    return id;
}

// Dials the number of a list entry or the voice mail: a write of "D<number>\n"
// into the phone's FIFO, and the browser closes. Only a number of digits,
// '*', '#' and '+' reaches the page: anything else would be page text.
int answer_dial()
{
    form_fields query = form_decode(env_text("QUERY_STRING"));
    std::string number, why;
    const char *title = "CALL LISTS";
    const char *back = CALLS_BACK;
    int status = 200;
    if (long long id = query_id(query, "call"); id >= 0) {
        stored_call c;
        status = store_find_call(id, &c, &why);
        number = c.number;
    } else if (long long mid = query_id(query, "msg"); mid >= 0) {
        stored_message m;
        title = "MESSAGES";
        back = MESSAGES_BACK;
        status = store_find_message(mid, &m, &why);
        number = m.entry.cid;
    } else if (form_value(query, "voicemail") != nullptr) {
        title = "VOICE MAIL";
        back = VOICE_MAIL_BACK;
        const char *vm = getsyscfg("VOICE_MAIL_NUM");
        if (vm == nullptr || *vm == '\0')
            vm = getsyscfg("SIP_VOICE_MAIL");
        number = vm ? vm : "";
    } else {
        cgi_answer(400, "call, msg or voicemail is expected");
        return 0;
    }
    if (status == 500) {
        cgi_answer_stored("calllist_page", status, why);
        return 0;
    }
    if (status != 200 || !page_dialable(number)) {
        cgi_answer_page(notice_page(title, back, "Cannot dial this number"));
        return 0;
    }
    cgi_answer_page(std::string(PAGE_DECLARATION) + "<write path=\"/etc/nuvin\">D" + number +
                    "\\n</write>\n<close/>\n");
    return 0;
}

} // namespace

int main()
{
    // Under "/pages/" the handler stands for the page after its name.
    std::string path = env_text("SCRIPT_NAME") + env_text("PATH_INFO");
    if (path == DIAL_PAGE)
        return answer_dial();
    for (const auto &page : list_pages())
        if (page.path == path)
            return answer_list(page);
    cgi_answer(404, "no such list");
    return 0;
}
