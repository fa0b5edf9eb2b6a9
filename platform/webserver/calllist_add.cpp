// CGI handler of "/palto/calllist_add.xml": one call-list entry posted by the phone.
#include "platform/webserver/call_store.h"
#include "platform/webserver/form.h"

// Reads one form post, copies its five required fields into a call_entry and passes that to the
// store. The first missing field is answered with 400 before anything is stored, though an empty
// value is accepted. The exit code is 0 even then, as the outcome travels in the response.
int main()
{
    std::string body;
    if (int refused = cgi_read_post(&body)) {
        cgi_answer(refused, "a form post is expected");
        return 0;
    }
    form_fields fields = form_decode(body);
    call_entry entry;
    struct {
        const char *name;
        std::string *into;
    } const wanted[] = {
        {"number", &entry.number},     {"name", &entry.name}, {"time", &entry.time},
        {"duration", &entry.duration}, {"type", &entry.type},
    };
    for (const auto &w : wanted) {
        const std::string *v = form_value(fields, w.name);
        if (v == nullptr) {
            cgi_answer(400, std::string("missing ") + w.name);
            return 0;
        }
        *w.into = *v;
    }
    std::string why;
    int status = store_add_call(entry, &why);
    cgi_answer_stored("calllist_add", status, why);
    return 0;
}
