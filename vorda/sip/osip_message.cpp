// SIP message printing and parsing of the daemon on libosip2's records.
#include "vorda/sip/osip_message.h"

#include "vorda/runtime/klog.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <strings.h>

namespace vorda::sip {

// Turns libosip2 message records into SIP text and SIP text into records. Printing builds the
// start line, the headers from a table of rows, the bodies and Content-Length, then keeps one copy
// in the message and gives another to the caller; message_property says whether the kept copy may
// be reused. Parsing works on its own copy of the input and reads start line, headers and body in
// that order, because the body needs the stored Content-Type and Content-Length. The switch below
// is shared by the whole process and makes the printers turn an escaped '#' back.
int osip_pound_as_alphanum = 0;

namespace {
// Reserved up front to spare reallocations; it is no limit, a longer message grows the string.
constexpr std::size_t PRINT_BUFFER_START = 4000;
constexpr const char *CRLF = "\r\n";
// The boundary of the phone's own multipart bodies, whose Content-Type names none.
constexpr const char *DEFAULT_BOUNDARY = "++";
constexpr const char *PARSER_SOURCE = "../../src/osipparser2/osip_message_parse.c";
// Longest Content-Length value taken as a number; more digits cannot fit a datagram anyway.
constexpr std::size_t CONTENT_LENGTH_DIGITS_MAX = 9;

// Text from libosip2's printers comes from osip_malloc and has to go back through osip_free, not
// delete.
struct osip_deleter {
    void operator()(char *p) const { osip_free(p); }
};
using osip_text = std::unique_ptr<char, osip_deleter>;

// Copies by length, so bytes after a NUL survive, and adds a NUL of its own. The caller owns the
// copy and releases it with osip_free; nullptr means no memory.
char *copy_bytes(const char *data, std::size_t length)
{
    auto *copy = static_cast<char *>(osip_malloc(length + 1));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, data, length);
    copy[length] = '\0';
    return copy;
}

// ---- content type ----

bool is_multipart(const osip_message_t *sip)
{
    return sip->content_type != nullptr && sip->content_type->type != nullptr &&
           strcasecmp(sip->content_type->type, "multipart") == 0;
}

// The boundary the Content-Type names, without quotes; empty when it names none.
std::string multipart_boundary(const osip_message_t *sip)
{
    // content_type is read without a check, so callers test is_multipart first.
    osip_generic_param_t *param = nullptr;
    if (osip_content_type_param_get_byname(sip->content_type, const_cast<char *>("boundary"),
                                           &param) != 0 ||
        param == nullptr || param->gvalue == nullptr)
        return {};
    std::string_view b = param->gvalue;
    // The size test keeps a value of one single quote character from counting as both the opening
    // and the closing quote.
    if (b.size() >= 2 && b.front() == '"' && b.back() == '"')
        b = b.substr(1, b.size() - 2);
    return std::string(b);
}

// ---- printing ----

// libosip2's escaper writes '#' as %23 in every part of a URI it escapes
// (user, password, parameters, headers); with the switch on it goes back to
// '#'. The host is printed as it stands and is stepped over. Elsewhere each
// '%' starts an escape of the escaper's own, stepped over whole, so an escaped
// '%' followed by "23" stays what it is.
void unescape_pound(const std::string &text, std::size_t begin, std::size_t end, std::string &out)
{
    // With "a%23b%2523" the first escape becomes '#', then "%25" is copied whole and "23" follows
    // as plain characters, giving "a#b%2523". An escape that would run past `end` is copied
    // character by character.
    for (std::size_t i = begin; i < end;) {
        if (text[i] == '%' && i + 3 <= end) {
            if (text.compare(i, 3, "%23") == 0)
                out += '#';
            else
                out.append(text, i, 3);
            i += 3;
        } else {
            out += text[i++];
        }
    }
}

// Where the printed host ends, or npos when `host` does not start it.
std::size_t host_end(const std::string &text, std::size_t host, std::size_t end, const char *name)
{
    // Compares with the record's host instead of searching for a ':' or ';', since an IPv6 address
    // has colons of its own. A bracketed address of n characters covers n + 2 in the text.
    std::size_t n = std::strlen(name);
    if (host + n <= end && text.compare(host, n, name) == 0)
        return host + n;
    // An IPv6 address gets its brackets from the printer.
    if (host + n + 2 <= end && text[host] == '[' && text.compare(host + 1, n, name) == 0 &&
        text[host + 1 + n] == ']')
        return host + n + 2;
    return std::string::npos;
}

// For schemes other than sip and sips libosip2 keeps the rest of the URI in `string` and prints it
// unescaped, so a "%23" there came from the sender and must stay.
bool printed_as_it_stands(const osip_uri_t *uri)
{
    return uri->string != nullptr && uri->scheme != nullptr &&
           strcasecmp(uri->scheme, "sip") != 0 && strcasecmp(uri->scheme, "sips") != 0;
}

// `text` holds the printed `uri` from `begin` to `end`.
void keep_pound_in_uri(std::string &text, std::size_t begin, std::size_t end, const osip_uri_t *uri)
{
    if (!osip_is_alphanum('#') || uri == nullptr || uri->host == nullptr ||
        printed_as_it_stands(uri))
        return;
    // The first ':' ends the scheme. For "sip:%2312@pbx" it is at 3, the '@' at 9, so the host
    // runs from 10 to 13 and the result is "sip:#12@pbx".
    std::size_t host = text.find(':', begin);
    if (host == std::string::npos || host >= end)
        return;
    ++host;
    // The escaped user and password hold no '@' of their own.
    if (uri->username != nullptr) {
        std::size_t at = text.find('@', host);
        if (at == std::string::npos || at >= end)
            return;
        host = at + 1;
    }
    // When the host is not where it is expected, the text is left as printed; unescaping from a
    // wrong offset could alter the host.
    std::size_t after_host = host_end(text, host, end, uri->host);
    if (after_host == std::string::npos)
        return;
    // Built apart and swapped in at the end, since each unescaped '#' shortens the text by two
    // characters and would shift the offsets still in use.
    std::string kept;
    unescape_pound(text, begin, host, kept);
    kept.append(text, host, after_host - host);
    unescape_pound(text, after_host, end, kept);
    text.replace(begin, end - begin, kept);
}

// The printers write a name-addr as display name, " <", URI, ">".
void keep_pound_in_name_addr(std::string &value, const osip_from_t *header)
{
    if (!osip_is_alphanum('#') || header->url == nullptr)
        return;
    // The URI is printed a second time on its own to learn how long it is inside the header value.
    char *printed = nullptr;
    if (osip_uri_to_str(header->url, &printed) != 0 || printed == nullptr)
        return;
    osip_text uri(printed);
    std::size_t n = std::strlen(uri.get());
    // The URI starts after the display name and " <", or after "<" alone: a name of 3 characters
    // puts it at 5, no name at 1. The comparison below confirms the place before anything is
    // changed.
    std::size_t at = header->displayname != nullptr ? std::strlen(header->displayname) + 2 : 1;
    if (at + n <= value.size() && value.compare(at, n, uri.get()) == 0)
        keep_pound_in_uri(value, at, at + n, header->url);
}

enum row_flag : unsigned {
    ROW_JOINED = 1,    // every value on one line, separated by ", "
    ROW_ROUTE = 2,     // left out when Route headers are skipped
    ROW_NAME_ADDR = 4, // osip_from_t values, whose URI may hold a '#'
};

using list_getter = const osip_list_t *(*)(const osip_message_t *);
using value_getter = const void *(*)(const osip_message_t *);
using value_printer = int (*)(const void *, char **);

// A row sets either `list` or `value`, and append_row picks its path by that. The row without a
// name has no printer either, because append_other_headers prints name and value together.
struct header_row {
    const char *name; // nullptr: every other header, in the order added
    list_getter list;
    value_getter value;
    value_printer print;
    unsigned flags;
};

// Gives each typed libosip2 printer the one signature the table needs. Calling the printers
// through a cast function pointer instead would be undefined behaviour.
template <typename T, int (*Print)(const T *, char **)>
int print_as(const void *value, char **dest)
{
    return Print(static_cast<const T *>(value), dest);
}

// The lambdas capture nothing, so they convert to plain function pointers and the table can be
// constexpr.
#define LIST_OF(field) [](const osip_message_t *m) -> const osip_list_t * { return &m->field; }
#define VALUE_OF(field) [](const osip_message_t *m) -> const void * { return m->field; }

// The order of the rows is the order of the headers in the printed message. Content-Length has no
// row, since its value is known only after the bodies are printed. ROW_NAME_ADDR may be set only
// on rows whose values are osip_from_t records, because append_value casts to that type.
constexpr header_row header_rows[] = {
    {"Via", LIST_OF(vias), nullptr, print_as<osip_via_t, osip_via_to_str>, 0},
    {"Record-Route", LIST_OF(record_routes), nullptr, print_as<osip_from_t, osip_from_to_str>,
     ROW_NAME_ADDR},
    {"Route", LIST_OF(routes), nullptr, print_as<osip_from_t, osip_from_to_str>,
     ROW_ROUTE | ROW_NAME_ADDR},
    {"From", nullptr, VALUE_OF(from), print_as<osip_from_t, osip_from_to_str>, ROW_NAME_ADDR},
    {"To", nullptr, VALUE_OF(to), print_as<osip_from_t, osip_from_to_str>, ROW_NAME_ADDR},
    {"Call-ID", nullptr, VALUE_OF(call_id), print_as<osip_call_id_t, osip_call_id_to_str>, 0},
    {"CSeq", nullptr, VALUE_OF(cseq), print_as<osip_cseq_t, osip_cseq_to_str>, 0},
    // Only the contact printer knows the star, kept as a display name without URI.
    {"Contact", LIST_OF(contacts), nullptr, print_as<osip_contact_t, osip_contact_to_str>,
     ROW_NAME_ADDR},
    {"Authorization", LIST_OF(authorizations), nullptr,
     print_as<osip_authorization_t, osip_authorization_to_str>, 0},
    {"WWW-Authenticate", LIST_OF(www_authenticates), nullptr,
     print_as<osip_www_authenticate_t, osip_www_authenticate_to_str>, 0},
    {"Proxy-Authenticate", LIST_OF(proxy_authenticates), nullptr,
     print_as<osip_www_authenticate_t, osip_www_authenticate_to_str>, 0},
    {"Proxy-Authorization", LIST_OF(proxy_authorizations), nullptr,
     print_as<osip_authorization_t, osip_authorization_to_str>, 0},
    // libosip2 keeps these two in lists of their own, not with the other headers.
    {"Authentication-Info", LIST_OF(authentication_infos), nullptr,
     print_as<osip_authentication_info_t, osip_authentication_info_to_str>, 0},
    {"Proxy-Authentication-Info", LIST_OF(proxy_authentication_infos), nullptr,
     print_as<osip_authentication_info_t, osip_authentication_info_to_str>, 0},
    {nullptr, LIST_OF(headers), nullptr, nullptr, 0},
    {"Allow", LIST_OF(allows), nullptr, print_as<osip_content_length_t, osip_content_length_to_str>,
     ROW_JOINED},
    {"Content-Type", nullptr, VALUE_OF(content_type),
     print_as<osip_content_type_t, osip_content_type_to_str>, 0},
    {"Content-Encoding", LIST_OF(content_encodings), nullptr,
     print_as<osip_content_length_t, osip_content_length_to_str>, ROW_JOINED},
    {"Mime-Version", nullptr, VALUE_OF(mime_version),
     print_as<osip_content_length_t, osip_content_length_to_str>, 0},
    {"Call-Info", LIST_OF(call_infos), nullptr, print_as<osip_call_info_t, osip_call_info_to_str>,
     0},
    {"Alert-Info", LIST_OF(alert_infos), nullptr, print_as<osip_call_info_t, osip_call_info_to_str>,
     0},
    {"Error-Info", LIST_OF(error_infos), nullptr, print_as<osip_call_info_t, osip_call_info_to_str>,
     0},
    {"Accept", LIST_OF(accepts), nullptr, print_as<osip_content_type_t, osip_accept_to_str>,
     ROW_JOINED},
    {"Accept-Encoding", LIST_OF(accept_encodings), nullptr,
     print_as<osip_accept_encoding_t, osip_accept_encoding_to_str>, ROW_JOINED},
    {"Accept-Language", LIST_OF(accept_languages), nullptr,
     print_as<osip_accept_encoding_t, osip_accept_encoding_to_str>, ROW_JOINED},
};

#undef LIST_OF
#undef VALUE_OF

// On failure `out` may already end in a header name without a value, so callers have to give up
// the whole text, as they do by passing the -1 on.
int append_value(std::string &out, const header_row &row, const void *value)
{
    char *printed = nullptr;
    if (row.print(value, &printed) != 0 || printed == nullptr)
        return -1;
    // Owned from here on, so the printer's text is freed on each path out of the function.
    osip_text text(printed);
    if (row.flags & ROW_NAME_ADDR) {
        std::string v = text.get();
        keep_pound_in_name_addr(v, static_cast<const osip_from_t *>(value));
        out += v;
    } else {
        out += text.get();
    }
    return 0;
}

// Each header gets a line of its own, in list order, so repeated headers keep their relative
// order. One header that cannot be printed fails the whole message.
int append_other_headers(std::string &out, const osip_list_t *headers)
{
    osip_list_iterator_t it;
    for (auto *h = static_cast<osip_header_t *>(osip_list_get_first(headers, &it));
         osip_list_iterator_has_elem(it);
         h = static_cast<osip_header_t *>(osip_list_get_next(&it))) {
        char *printed = nullptr;
        if (osip_header_to_str(h, &printed) != 0 || printed == nullptr)
            return -1;
        osip_text text(printed);
        out += text.get();
        out += CRLF;
    }
    return 0;
}

int append_row(std::string &out, const header_row &row, const osip_message_t *sip, int skip_routes)
{
    if ((row.flags & ROW_ROUTE) && skip_routes)
        return 0;
    if (row.name == nullptr)
        return append_other_headers(out, row.list(sip));
    if (row.value != nullptr) {
        // A single header the message lacks is left out and is no error; the callers have already
        // insisted on To and From.
        const void *value = row.value(sip);
        if (value == nullptr)
            return 0;
        out += row.name;
        out += ": ";
        if (append_value(out, row, value) != 0)
            return -1;
        out += CRLF;
        return 0;
    }
    const osip_list_t *list = row.list(sip);
    osip_list_iterator_t it;
    bool first = true;
    for (void *value = osip_list_get_first(list, &it); osip_list_iterator_has_elem(it);
         value = osip_list_get_next(&it)) {
        // A joined row writes its name once: two Allow values give "Allow: INVITE, ACK". Other
        // rows repeat the name, so two Vias give two lines in list order.
        if (first || !(row.flags & ROW_JOINED)) {
            out += row.name;
            out += ": ";
        } else {
            out += ", ";
        }
        if (append_value(out, row, value) != 0)
            return -1;
        if (!(row.flags & ROW_JOINED))
            out += CRLF;
        first = false;
    }
    // The joined line is ended once, after its last value. An empty list leaves `first` true and
    // prints nothing, not even the name.
    if (!first && (row.flags & ROW_JOINED))
        out += CRLF;
    return 0;
}

int append_start_line(std::string &out, const osip_message_t *sip)
{
    // The presence of a method, not the status code, decides between request line and status line
    // here.
    if (sip->sip_method != nullptr) {
        if (sip->req_uri == nullptr || sip->sip_version == nullptr)
            return -1;
        char *printed = nullptr;
        if (osip_uri_to_str(sip->req_uri, &printed) != 0 || printed == nullptr)
            return -1;
        osip_text uri(printed);
        std::string uri_text = uri.get();
        // Here the URI is the whole text, so the range covers all of it.
        keep_pound_in_uri(uri_text, 0, uri_text.size(), sip->req_uri);
        out += sip->sip_method;
        out += ' ';
        out += uri_text;
        out += ' ';
        out += sip->sip_version;
    } else {
        if (sip->sip_version == nullptr)
            return -1;
        out += sip->sip_version;
        out += ' ';
        out += std::to_string(sip->status_code);
        out += ' ';
        // The blank after the code is already written, so a missing reason phrase gives "SIP/2.0
        // 200 " and the line keeps its three fields.
        if (sip->reason_phrase != nullptr)
            out += sip->reason_phrase;
    }
    out += CRLF;
    return 0;
}

// Start line and every header but Content-Length.
int print_head(std::string &out, const osip_message_t *sip, int skip_routes)
{
    out.reserve(PRINT_BUFFER_START);
    if (append_start_line(out, sip) != 0)
        return -1;
    for (const header_row &row : header_rows)
        if (append_row(out, row, sip, skip_routes) != 0)
            return -1;
    return 0;
}

// Only a multipart body is framed, with the boundary its Content-Type names:
// framing any other body would make it something else when parsed again.
int print_bodies(std::string &out, const osip_message_t *sip)
{
    // Two parts with boundary "b" come out as "--b", part, "--b", part, "--b--", each followed by
    // CR LF. With no parts the closing delimiter is still written; osip_message_to_str_route then
    // leaves this text out.
    bool framed = is_multipart(sip);
    std::string delimiter;
    if (framed) {
        std::string boundary = multipart_boundary(sip);
        delimiter = "--" + (boundary.empty() ? std::string(DEFAULT_BOUNDARY) : boundary);
    }
    osip_list_iterator_t it;
    for (auto *body = static_cast<osip_body_t *>(osip_list_get_first(&sip->bodies, &it));
         osip_list_iterator_has_elem(it);
         body = static_cast<osip_body_t *>(osip_list_get_next(&it))) {
        char *printed = nullptr;
        std::size_t length = 0;
        if (osip_body_to_str(body, &printed, &length) != 0 || printed == nullptr)
            return -1;
        osip_text text(printed);
        if (framed) {
            out += delimiter;
            out += CRLF;
        }
        // Appended by length, because a body may contain NUL bytes that would cut it short.
        out.append(text.get(), length);
        // A delimiter is recognised only at the start of a line.
        if (framed)
            out += CRLF;
    }
    if (framed) {
        out += delimiter;
        out += "--";
        out += CRLF;
    }
    return 0;
}

// Without a body "0"; with one the value right-aligned in the five characters
// that the placeholder has (wider values widen it). Then the empty line.
void append_content_length(std::string &out, const char *value)
{
    out += "Content-Length: ";
    if (value == nullptr) {
        out += '0';
    } else {
        char field[32];
        // "142" becomes "  142", while "123456" takes six characters. The blanks in front are
        // legal white space before a header value.
        std::snprintf(field, sizeof field, "%5s", value);
        out += field;
    }
    // The first CR LF ends the header, the second is the empty line that separates headers from
    // body.
    out += CRLF;
    out += CRLF;
}

// Called before printing anew, so a print that fails leaves no outdated text behind.
// message_property may still be 1 afterwards, which is why the reuse test in
// osip_message_to_str_route also looks at `message`.
void drop_kept_text(osip_message_t *sip)
{
    osip_free(sip->message);
    sip->message = nullptr;
    sip->message_length = 0;
}

// The message keeps a copy of `text` and is marked printed; the caller gets another.
int keep_and_return(osip_message_t *sip, const std::string &text, char **dest)
{
    // Both copies are made before the message is touched, so running out of memory changes nothing
    // in it.
    char *kept = copy_bytes(text.data(), text.size());
    char *copy = copy_bytes(text.data(), text.size());
    if (kept == nullptr || copy == nullptr) {
        osip_free(kept);
        osip_free(copy);
        return -1;
    }
    // The old pointer is overwritten without being freed; drop_kept_text must have run before, or
    // the earlier text leaks.
    sip->message = kept;
    sip->message_length = text.size();
    // From now on osip_message_to_str_route hands out the kept text. Code that changes the message
    // has to set another value, as osip_message_set_body2 does with 2, or the change never shows
    // in print.
    sip->message_property = 1;
    *dest = copy;
    return 0;
}

// ---- parsing ----

bool is_token_char(char c)
{
    // strchr also finds the NUL that ends the set, so this is true for '\0'; is_token tests for
    // that character first.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("-.!%*_+`'~", c) != nullptr;
}

bool is_token(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c == '\0' || !is_token_char(c))
            return false;
    return true;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Takes off blanks and tabs only; line ends are the business of line_end and skip_line_end.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix)
{
    // The size test comes first because the view need not be NUL-ended, and strncasecmp could
    // otherwise read past it.
    return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// SIP-Version: "SIP/" and at least one more character, no blank.
bool is_version(std::string_view s)
{
    if (s.size() <= 4 || !starts_with_nocase(s, "SIP/"))
        return false;
    for (char c : s)
        if (is_blank(c))
            return false;
    return true;
}

int parse_status_line(osip_message_t *sip, std::string_view line)
{
    // The version ends at the first blank, so the code must follow after exactly one: a second
    // blank would be taken as its first digit and refused.
    std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos || !is_version(line.substr(0, sp)))
        return -1;
    std::string_view rest = line.substr(sp + 1);
    // Exactly three digits: a longer code must not wrap into a small one.
    if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' '))
        return -1;
    // For "200 OK" the value goes 2, 20, 200 and the reason starts at offset 4. "200" alone is
    // accepted with an empty reason.
    int code = 0;
    for (int i = 0; i < 3; ++i) {
        if (rest[i] < '0' || rest[i] > '9')
            return -1;
        code = code * 10 + (rest[i] - '0');
    }
    if (code < 100 || code > 699)
        return -1;
    // Nothing is stored until the whole line has passed, so a refused line leaves the record as it
    // was. The setters keep the pointers they are given, hence the osip_strdup copies.
    std::string version(line.substr(0, sp));
    std::string reason(rest.size() > 4 ? rest.substr(4) : std::string_view());
    osip_message_set_version(sip, osip_strdup(version.c_str()));
    osip_message_set_status_code(sip, code);
    osip_message_set_reason_phrase(sip, osip_strdup(reason.c_str()));
    return 0;
}

int parse_request_line(osip_message_t *sip, std::string_view line)
{
    std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos)
        return -1;
    // Only the first two blanks separate the fields. A third one ends up in the version, which
    // is_version refuses, so a URI with a blank in it fails the line.
    std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos)
        return -1;
    std::string method(line.substr(0, sp1));
    std::string uri_text(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view version = line.substr(sp2 + 1);
    if (!is_token(method) || uri_text.empty() || !is_version(version))
        return -1;
    osip_uri_t *uri = nullptr;
    if (osip_uri_init(&uri) != 0)
        return -1;
    // Until osip_message_set_uri takes it over the URI belongs to this function, so a failed parse
    // has to free it here.
    if (osip_uri_parse(uri, uri_text.c_str()) != 0) {
        osip_uri_free(uri);
        return -1;
    }
    osip_message_set_method(sip, osip_strdup(method.c_str()));
    osip_message_set_uri(sip, uri);
    osip_message_set_version(sip, osip_strdup(std::string(version).c_str()));
    return 0;
}

int parse_start_line(osip_message_t *sip, std::string_view line)
{
    if (line.find('\0') != std::string_view::npos)
        return -1;
    // No method can begin with "SIP/", since '/' is not a token character, so this prefix is
    // enough to tell a response from a request.
    return starts_with_nocase(line, "SIP/") ? parse_status_line(sip, line)
                                            : parse_request_line(sip, line);
}

// Gives `end` when no line end follows, so a last line without one is still read whole.
std::size_t line_end(std::string_view buf, std::size_t from, std::size_t end)
{
    while (from < end && buf[from] != '\r' && buf[from] != '\n')
        ++from;
    return from;
}

// Past the line end at `at` (CR LF, CR or LF).
std::size_t skip_line_end(std::string_view buf, std::size_t at, std::size_t end)
{
    // CR LF moves by two and a lone CR or LF by one, so two LFs in a row still count as a line and
    // an empty line. At `end` nothing moves.
    if (at < end && buf[at] == '\r') {
        ++at;
        if (at < end && buf[at] == '\n')
            ++at;
    } else if (at < end && buf[at] == '\n') {
        ++at;
    }
    return at;
}

int parse_header_line(osip_message_t *sip, std::string_view line)
{
    // The first colon ends the name; later ones, as in "To: sip:bob", belong to the value.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return -1;
    // Separate strings, because the setter wants writable NUL-ended text and a view into the
    // message has no NUL at its end. Trimming also accepts blanks before the colon.
    std::string name(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (!is_token(name))
        return -1;
    // A header libosip2 refuses makes the whole message fail instead of being skipped.
    return osip_message_set_multiple_header(sip, name.data(), value.data()) == 0 ? 0 : -1;
}

// Parses the header lines from `at`, unfolding them in place; gives the offset
// of the empty line that ends them (or `end` when the text ends first), -1 on error.
long parse_headers(osip_message_t *sip, std::string &buf, std::size_t at, std::size_t end)
{
    while (at < end && buf[at] != '\r' && buf[at] != '\n') {
        // `stop` moves on with each folded line while `start` stays, so the header reaches
        // parse_header_line as one line.
        std::size_t start = at;
        std::size_t stop = line_end(buf, at, end);
        for (;;) {
            std::size_t next = skip_line_end(buf, stop, end);
            // A line end at the end of the text is no fold, and neither is one followed by another
            // line end, which is the empty line after the headers.
            if (next >= end || !is_blank(buf[next]))
                break;
            // A folded line goes on after blanks.
            for (std::size_t i = stop; i < next; ++i)
                buf[i] = ' ';
            stop = line_end(buf, next, end);
        }
        if (parse_header_line(sip, std::string_view(buf).substr(start, stop - start)) != 0)
            return -1;
        at = skip_line_end(buf, stop, end);
    }
    return static_cast<long>(at);
}

// Content-Length as a count of bytes; -1 for a value that is not a plain number.
long content_length_of(const osip_message_t *sip)
{
    // content_length must not be null; parse_body checks that first. Signs and blanks are refused
    // along with other characters that are not digits.
    const char *v = sip->content_length->value;
    std::size_t n = v != nullptr ? std::strlen(v) : 0;
    if (n == 0 || n > CONTENT_LENGTH_DIGITS_MAX)
        return -1;
    // Nine digits give at most 999999999, which fits even a 32-bit long, so the sum cannot
    // overflow.
    long value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (v[i] < '0' || v[i] > '9')
            return -1;
        value = value * 10 + (v[i] - '0');
    }
    return value;
}

// A delimiter counts at the start of the body or of a line.
std::size_t find_delimiter(std::string_view body, std::string_view delimiter, std::size_t from)
{
    // A match in the middle of a line is ordinary content, so the search goes on one character
    // further. `from` limits where a match may start, while the test before it may look at the
    // byte in front.
    for (std::size_t at = body.find(delimiter, from); at != std::string_view::npos;
         at = body.find(delimiter, at + 1))
        if (at == 0 || body[at - 1] == '\n' || body[at - 1] == '\r')
            return at;
    return std::string_view::npos;
}

// The header lines of a body part that libosip2 takes for a Content-Type: it
// skips leading blanks and matches the name by its first 12 characters.
int content_type_lines(std::string_view part)
{
    int count = 0;
    std::size_t at = 0;
    // Stops at the empty line that ends the part's headers, so the same words in the part's
    // content are not counted.
    while (at < part.size() && part[at] != '\r' && part[at] != '\n') {
        std::size_t stop = line_end(part, at, part.size());
        if (starts_with_nocase(trim(part.substr(at, stop - at)), "content-type"))
            ++count;
        at = skip_line_end(part, stop, part.size());
    }
    return count;
}

int parse_multipart(osip_message_t *sip, std::string_view body)
{
    // Parsing needs a boundary named in the Content-Type; the default one serves printing only.
    std::string boundary = multipart_boundary(sip);
    if (boundary.empty())
        return -1;
    std::string delimiter = "--" + boundary;
    std::size_t at = find_delimiter(body, delimiter, 0);
    if (at == std::string_view::npos)
        return -1;
    for (;;) {
        std::size_t after = at + delimiter.size();
        // "--" right behind the delimiter closes the body, and whatever follows is ignored.
        // `after` is at most the size of the body, so substr cannot throw.
        if (body.substr(after, 2) == "--")
            return 0;
        // The rest of the delimiter line is skipped, which allows blanks after the boundary. The
        // part starts behind the LF.
        std::size_t eol = body.find('\n', after);
        if (eol == std::string_view::npos)
            return -1;
        std::size_t start = eol + 1;
        // Each part needs a delimiter behind it, so a body cut off before its closing delimiter
        // fails. Parts added until then stay in the message until parse_message drops them.
        std::size_t next = find_delimiter(body, delimiter, start);
        if (next == std::string_view::npos)
            return -1;
        // The line end before a delimiter belongs to the delimiter.
        std::size_t stop = next;
        // In "abc", CR LF, "--b" the delimiter is found at 5 and the part shrinks to its 3 bytes.
        // The tests against `start` keep an empty part from ending before it begins.
        if (stop > start && body[stop - 1] == '\n')
            --stop;
        if (stop > start && body[stop - 1] == '\r')
            --stop;
        std::string_view part = body.substr(start, stop - start);
        // libosip2 would lose the memory of all Content-Types but the last.
        if (int types = content_type_lines(part); types > 1) {
            KLOG("Body part with %d Content-Type headers dropped", types);
        } else {
            // libosip2 looks for the end of the part's headers past its length,
            // into the parts behind it: it gets the part alone.
            std::string alone(part);
            if (osip_message_set_body_mime(sip, alone.c_str(), alone.size()) != 0)
                return -1;
        }
        // The delimiter that ended this part opens the next one or, with "--" behind it, closes
        // the body.
        at = next;
    }
}

void set_content_length(osip_message_t *sip, std::size_t length)
{
    osip_message_set_content_length(sip, std::to_string(length).c_str());
}

// The body after the empty line at `at`; `text_end` is where the NUL-ended
// text stops, `end` where the bytes stop. 0, or -1 when the body does not parse.
int parse_body(osip_message_t *sip, const std::string &buf, std::size_t at, std::size_t text_end,
               std::size_t end, bool binary)
{
    // Headers that end with the text, not with an empty line, have no body.
    std::size_t stop = binary ? end : text_end;
    // With at most two bytes left there is nothing beyond the empty line, so the message has no
    // body.
    if (at >= text_end || stop - at <= 2)
        return 0;
    std::size_t start = skip_line_end(buf, at, stop);
    std::size_t available = stop - start;
    // -1 stands for no Content-Length from here on; a header with a bad value has already led to a
    // return.
    long length = -1;
    if (sip->content_length != nullptr) {
        // A count smaller than the bytes there are is accepted: with 4 given and 6 present the
        // body is the first 4 and the rest is ignored.
        length = content_length_of(sip);
        // Negative, not a number, or more than the bytes there are.
        if (length < 0 || static_cast<std::size_t>(length) > available)
            return -1;
    }
    std::string_view rest(buf.data() + start, available);
    if (is_multipart(sip)) {
        std::string_view body = length >= 0 ? rest.substr(0, length) : rest;
        if (parse_multipart(sip, body) != 0)
            return -1;
        // The missing header is filled in with the size of the body as received, so later code
        // finds a value.
        if (length < 0)
            set_content_length(sip, body.size());
        return 0;
    }
    // An explicit 0 means no body, whatever bytes follow.
    if (length == 0)
        return 0;
    if (length < 0) {
        // Without Content-Length the binary-safe parser takes only an SDP text.
        if (binary) {
            // A body of another type, or of none, is passed over without an error, and the message
            // ends up without a body.
            if (sip->content_type == nullptr || sip->content_type->type == nullptr ||
                sip->content_type->subtype == nullptr ||
                strcasecmp(sip->content_type->type, "application") != 0 ||
                strcasecmp(sip->content_type->subtype, "sdp") != 0)
                return 0;
            // SDP is text, so it ends at the first NUL. strlen stays in bounds because the view
            // runs to the end of a std::string, which has a NUL behind it.
            rest = rest.substr(0, std::strlen(rest.data()));
        }
        length = static_cast<long>(rest.size());
        set_content_length(sip, rest.size());
    }
    return osip_message_set_body(sip, rest.data(), length) == 0 ? 0 : -1;
}

void drop_bodies(osip_message_t *sip)
{
    // Frees the bodies and empties the list, so a failed multipart body leaves no parts from
    // before the error.
    osip_list_special_free(&sip->bodies,
                           [](void *body) { osip_body_free(static_cast<osip_body_t *>(body)); });
}

int parse_message(osip_message_t *sip, const char *data, std::size_t length, bool binary)
{
    // libosip2's parser tables are set up once, on the first call, and the language makes that
    // initialisation thread-safe. If it fails, every later parse returns -1 too.
    static const bool parser_ready = parser_init() == 0;
    if (sip == nullptr || data == nullptr || !parser_ready)
        return -1;
    // A private copy, because parse_headers writes blanks into the text when it unfolds lines.
    std::string buf(data, length);
    // Start line and headers must end before the first NUL; only a binary body may reach past it,
    // up to `length`.
    std::size_t text_end = std::strlen(buf.c_str());

    std::size_t first_end = line_end(buf, 0, text_end);
    if (parse_start_line(sip, std::string_view(buf).substr(0, first_end)) != 0) {
        std::printf("%s %d: Could not parse start line of message.\n", PARSER_SOURCE, __LINE__);
        return -1;
    }
    long headers_end = parse_headers(sip, buf, skip_line_end(buf, first_end, text_end), text_end);
    if (headers_end < 0) {
        std::printf("%s %d: error in msg_header_parse().\n", PARSER_SOURCE, __LINE__);
        return -1;
    }
    if (parse_body(sip, buf, headers_end, text_end, length, binary) != 0) {
        std::printf("%s %d: error in msg_osip_body_parse().\n", PARSER_SOURCE, __LINE__);
        drop_bodies(sip);
        // With a body that does not parse, the text parser still accepts the message, now without
        // bodies, while the binary parser refuses it.
        return binary ? -1 : 0;
    }
    // A message parsed without a body and without the header gets a 0.
    if (sip->content_length == nullptr)
        osip_message_set_content_length(sip, "0");
    return 0;
}
} // namespace

void set_osip_pound_as_alphanum(int value)
{
    // Only switches on: a 0 leaves the value as it is, so once set it stays set.
    if (value != 0)
        osip_pound_as_alphanum = 1;
}

int osip_is_alphanum(int c)
{
    // Plain ASCII ranges, independent of the locale. The printing code asks this for '#' to learn
    // whether the switch is on.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c == '#' && osip_pound_as_alphanum == 1);
}

int osip_message_to_str_route(osip_message_t *sip, char **dest, int skip_routes)
{
    if (dest == nullptr)
        return -1;
    *dest = nullptr;
    if (sip == nullptr || sip->to == nullptr || sip->from == nullptr)
        return -1;
    // The kept text serves again as long as message_property is 1, and the caller gets a copy to
    // free, so the kept one stays with the message.
    if (sip->message_property == 1 && sip->message != nullptr) {
        *dest = copy_bytes(sip->message, sip->message_length);
        return *dest != nullptr ? 0 : -1;
    }
    drop_kept_text(sip);
    std::string out;
    std::string bodies;
    // The bodies are printed before Content-Length is written, because their size with delimiters
    // and line ends is its value.
    if (print_head(out, sip, skip_routes) != 0 || print_bodies(bodies, sip) != 0)
        return -1;
    if (osip_list_size(&sip->bodies) <= 0) {
        append_content_length(out, nullptr);
    } else {
        append_content_length(out, std::to_string(bodies.size()).c_str());
        out += bodies;
    }
    return keep_and_return(sip, out, dest);
}

int osip_message_to_str(osip_message_t *sip, char **dest)
{
    return osip_message_to_str_route(sip, dest, 0);
}

int osip_message_to_str2_route(osip_message_t *sip, char **dest, int skip_routes)
{
    if (dest == nullptr)
        return -1;
    *dest = nullptr;
    if (sip == nullptr || sip->to == nullptr || sip->from == nullptr)
        return -1;
    // This printer builds the text anew on each call and does not look at a kept one.
    drop_kept_text(sip);
    std::string out;
    if (print_head(out, sip, skip_routes) != 0)
        return -1;
    auto *body = static_cast<osip_body_t *>(osip_list_get(&sip->bodies, 0));
    if (body == nullptr) {
        append_content_length(out, nullptr);
    } else {
        constexpr std::size_t RAW_BODY = 4;
        // The body needs at least the bytes appended below, and the message its own Content-Length
        // value, which is printed as it stands and not counted from the output.
        if (sip->content_length == nullptr || sip->content_length->value == nullptr ||
            body->body == nullptr || body->length < RAW_BODY)
            return -1;
        append_content_length(out, sip->content_length->value);
        out.append(body->body, RAW_BODY);
    }
    return keep_and_return(sip, out, dest);
}

int osip_message_to_str2(osip_message_t *sip, char **dest)
{
    return osip_message_to_str2_route(sip, dest, 0);
}

int osip_body_parse2(osip_body_t *body, const char *data, std::size_t length)
{
    if (body == nullptr || data == nullptr || body->headers == nullptr)
        return -1;
    // The copy is made before the old body is freed, so a failure leaves the record unchanged and
    // `data` may even point into the old body.
    char *copy = copy_bytes(data, length);
    if (copy == nullptr)
        return -1;
    osip_free(body->body);
    body->body = copy;
    body->length = length;
    return 0;
}

int osip_message_set_body2(osip_message_t *sip, const char *data, std::size_t length)
{
    if (sip == nullptr)
        return -1;
    osip_body_t *body = nullptr;
    if (osip_body_init(&body) != 0)
        return -1;
    // Until it is in the message's list the new body belongs to this function, so a failure has to
    // free it.
    if (osip_body_parse2(body, data, length) != 0) {
        osip_body_free(body);
        return -1;
    }
    // Marks the message as changed, so the next print does not reuse the kept text, which lacks
    // this body.
    sip->message_property = 2;
    osip_list_add(&sip->bodies, body, -1);
    return 0;
}

int osip_message_parse(osip_message_t *sip, const char *text)
{
    // Checked here because strlen runs before parse_message makes its own test for null.
    if (text == nullptr)
        return -1;
    return parse_message(sip, text, std::strlen(text), false);
}

int osip_message_parse2(osip_message_t *sip, const char *data, std::size_t length)
{
    return parse_message(sip, data, length, true);
}

osip_event_t *osip_new_incoming_sipmessage(osip_message_t *sip)
{
    // A request without a method is refused because the INVITE and ACK tests below compare that
    // string.
    if (sip == nullptr || (MSG_IS_REQUEST(sip) && sip->sip_method == nullptr))
        return nullptr;
    auto *evt = static_cast<osip_event_t *>(osip_malloc(sizeof(osip_event_t)));
    if (evt == nullptr)
        return nullptr;
    evt->transactionid = 0;
    // The event points at the caller's message and does not copy it, so the message has to outlive
    // the event.
    evt->sip = sip;
    // INVITE and ACK have types of their own and other methods share RCV_REQUEST, the type
    // nist_park_take looks for. Of the responses 180 gives RCV_STATUS_1XX, 200 gives
    // RCV_STATUS_2XX and 486 gives RCV_STATUS_3456XX.
    if (MSG_IS_REQUEST(sip))
        evt->type = MSG_IS_INVITE(sip) ? RCV_REQINVITE : MSG_IS_ACK(sip) ? RCV_REQACK : RCV_REQUEST;
    else
        evt->type = MSG_IS_STATUS_1XX(sip)   ? RCV_STATUS_1XX
                    : MSG_IS_STATUS_2XX(sip) ? RCV_STATUS_2XX
                                             : RCV_STATUS_3456XX;
    return evt;
}

} // namespace vorda::sip
