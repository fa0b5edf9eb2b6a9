// CGI side of the form handlers.
#include "platform/webserver/form.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Call entries and messages are small; anything larger is not the phone.
constexpr long BODY_MAX = 64 * 1024;

struct status_reason {
    int status;
    const char *reason;
};
constexpr status_reason reasons[] = {
    {200, "OK"},
    {400, "Bad Request"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {411, "Length Required"},
    {413, "Payload Too Large"},
    {500, "Internal Server Error"},
};

// Undoes form encoding in one pass: '+' becomes a space and "%41" becomes 'A'. A '%' without two
// hex digits after it is kept as it stands, so "5%" and "%4g" come through unchanged.
std::string decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (unsigned byte = 0;
                   text[i] == '%' && i + 2 < text.size() &&
                   std::from_chars(text.data() + i + 1, text.data() + i + 3, byte, 16).ptr ==
                       text.data() + i + 3) {
            out.push_back(static_cast<char>(byte));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace

form_fields form_decode(std::string_view body)
{
    form_fields fields;
    while (!body.empty()) {
        std::size_t amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (pair.empty())
            continue;
        // Splitting comes before decoding, so an encoded "%26" or "%3D" inside a value is not
        // taken for a separator. A pair without '=' becomes a name with an empty value.
        std::size_t eq = pair.find('=');
        std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
        fields.push_back({decode(pair.substr(0, eq)), decode(value)});
    }
    return fields;
}

// The first of several equal names wins. The pointer leads into `fields`, so it holds only while
// that list lives unchanged.
const std::string *form_value(const form_fields &fields, std::string_view name)
{
    for (const auto &f : fields)
        if (f.name == name)
            return &f.value;
    return nullptr;
}

// Returns 0 once the whole body is read, or else the HTTP status to refuse with.
int cgi_read_post(std::string *body)
{
    const char *method = std::getenv("REQUEST_METHOD");
    if (method == nullptr || std::strcmp(method, "POST") != 0)
        return 405;
    const char *length = std::getenv("CONTENT_LENGTH");
    if (length == nullptr || *length == '\0')
        return 411;
    char *end = nullptr;
    long want = std::strtol(length, &end, 10);
    if (*end != '\0' || want < 0)
        return 400;
    // Checked before the buffer is sized. A length too large for long comes back from strtol as
    // LONG_MAX and is refused here too.
    if (want > BODY_MAX)
        return 413;
    body->resize(static_cast<std::size_t>(want));
    std::size_t got = 0;
    // One read may deliver only part of the body, so reading goes on to the announced length;
    // input that ends earlier is refused.
    while (got < body->size()) {
        ssize_t n = ::read(STDIN_FILENO, body->data() + got, body->size() - got);
        if (n <= 0)
            return 400;
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

void cgi_answer(int status, std::string_view text)
{
    // Stays in use for a status that the table lacks.
    std::string_view reason = "Error";
    for (const auto &r : reasons)
        if (r.status == status)
            reason = r.reason;
    std::printf("Status: %d %.*s\r\nContent-Type: text/plain\r\n\r\n%.*s\n", status,
                static_cast<int>(reason.size()), reason.data(), static_cast<int>(text.size()),
                text.data());
    std::fflush(stdout);
}

void cgi_answer_page(std::string_view xml)
{
    std::printf("Status: 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %zu\r\n\r\n%.*s",
                xml.size(), static_cast<int>(xml.size()), xml.data());
    std::fflush(stdout);
}

// A failure's reason goes both to stderr, after the handler's name, and into the response text.
void cgi_answer_stored(const char *handler, int status, const std::string &why)
{
    if (status != 200)
        std::fprintf(stderr, "%s: %s\n", handler, why.c_str());
    cgi_answer(status, status == 200 ? "OK" : why);
}
