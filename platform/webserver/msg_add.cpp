// CGI handler of "/palto/msg_add.xml" and "/palto/msg1_add.xml" to "msg4_add.xml":
// one received message posted by the phone, kept in the box of its line.
#include "platform/webserver/call_store.h"
#include "platform/webserver/form.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// The message boxes, by line; 0 is the phone's own box.
constexpr const char *boxes[] = {
    "/palto/msg_add.xml",  "/palto/msg1_add.xml", "/palto/msg2_add.xml",
    "/palto/msg3_add.xml", "/palto/msg4_add.xml",
};

// The line of the box that the handler was called as, -1 when it names none.
int box_line(const char *script)
{
    for (int line = 0; script != nullptr && line < static_cast<int>(std::size(boxes)); ++line)
        if (std::strcmp(script, boxes[line]) == 0)
            return line;
    return -1;
}

} // namespace

int main()
{
    message_entry entry;
    entry.line = box_line(std::getenv("SCRIPT_NAME"));
    if (entry.line < 0) {
        cgi_answer(404, "no such message box");
        return 0;
    }
    std::string body;
    if (int refused = cgi_read_post(&body)) {
        cgi_answer(refused, "a form post is expected");
        return 0;
    }
    form_fields fields = form_decode(body);
    const std::string *flag = form_value(fields, "flag");
    const std::string *cid = form_value(fields, "cid");
    const std::string *mid = form_value(fields, "mid");
    const std::string *time = form_value(fields, "time");
    const std::string *content = form_value(fields, "content");
    char *end = nullptr;
    // The phone's own box is posted without a flag: none.
    if (!cid || !mid || !time || !content || time->empty() ||
        (entry.time = std::strtoll(time->c_str(), &end, 10), *end != '\0')) {
        cgi_answer(400, "cid, mid, time and content are expected");
        return 0;
    }
    entry.flag = flag ? *flag : "";
    entry.cid = *cid;
    entry.mid = *mid;
    entry.content = *content;
    std::string why;
    int status = store_add_message(entry, &why);
    cgi_answer_stored("msg_add", status, why);
    return 0;
}
