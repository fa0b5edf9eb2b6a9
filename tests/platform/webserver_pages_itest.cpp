// The web server stand-in's pages and page handlers, fetched the way the phone's browser does.
#include "platform/syscfg/syscfg.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/tcp.h"

#include <gtest/gtest.h>

#include <mxml.h>

#include <cctype>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/socket.h>
#include <tuple>
#include <vector>

namespace {

// Fetches the web server's XML pages over HTTP and checks them by the rules of the phone's
// browser. A page goes from fetch() through parse_page(), which returns a Mini-XML tree or the
// reasons against it, and the tests then pick elements, attributes and text out of that tree.
// Calls and messages get in by posts to the same handlers the phone uses, while settings are
// compared with the configuration store, which the test process reads and writes itself. Node
// pointers belong to the tree they came from and end with it.
const std::string script = std::string(PHONE_BUILD_DIR) + "/bin/webserver";

// Every page the phone opens by a fixed path.
const char *const fixed_pages[] = {
    "/pages/palto/main.xml",
    "/pages/palto/main2.xml",
    "/pages/system-tools/set-auth.xml",
    "/pages/palto/redial.xml",
    "/pages/palto/redial-line1.xml",
    "/pages/palto/redial-line4.xml",
    "/pages/palto/message-center.xml",
    "/pages/palto/sms.xml",
    "/pages/palto/voice-mail-dial-operation.xml",
    "/pages/palto/voice-mail-dial-operation1.xml",
    "/pages/palto/voice-mail-dial-operation4.xml",
    "/pages/phonebook/phonebook.xml",
    "/pages/palto/received-calls.xml",
    "/pages/palto/unanswered-calls.xml",
    "/pages/palto/outgoing-calls.xml",
    "/pages/record/received-calls2.xml",
    "/pages/record/unanswered-calls.xml",
    "/pages/record/outgoing-calls2.xml",
    "/pages/record1/received-calls2.xml",
    "/pages/record2/unanswered-calls2.xml",
    "/pages/record4/outgoing-calls2.xml",
};

// Global because Mini-XML's error callback gets only the message and no pointer of the caller's.
// parse_page empties it before each load.
std::string mxml_errors; // what Mini-XML reported while parsing

void note_mxml_error(const char *text)
{
    // One load can report several errors, so they are collected line by line.
    mxml_errors += std::string(text) + "\n";
}

// Deleting the root frees the whole tree. Assigning a new page to an xml_tree therefore ends every
// node pointer taken from the old one.
struct node_deleter {
    void operator()(mxml_node_t *n) const { mxmlDelete(n); }
};
using xml_tree = std::unique_ptr<mxml_node_t, node_deleter>;

// A page as the browser's loader sees it: one text node per word under the
// declaration. Null, with the reasons in `why`, when it is not a page.
xml_tree parse_page(const std::string &text, std::string *why)
{
    // Callers reuse one string for many pages, and any text left in it would count as a failure
    // further down.
    why->clear();
    // The declaration has to be the very first bytes; even a blank line before it is refused.
    if (!text.starts_with("<?xml ")) {
        *why = "no XML declaration";
        return nullptr;
    }
    // The browser's walks step over one whitespace node before every element.
    for (std::size_t at = text.find('<', 1); at != std::string::npos; at = text.find('<', at + 1))
        if (text[at + 1] != '/' && !std::isspace(static_cast<unsigned char>(text[at - 1])))
            *why += "no whitespace before the element at byte " + std::to_string(at) + "\n";
    // Errors of an earlier page must go before the load, or they would be blamed on this one.
    mxml_errors.clear();
    mxmlSetErrorCallback(note_mxml_error);
    // Without a type callback Mini-XML loads content as text nodes, one per word, which text_of
    // depends on.
    xml_tree root(mxmlLoadString(nullptr, text.c_str(), MXML_NO_CALLBACK));
    *why += mxml_errors;
    // A lone declaration parses without an error, so an empty page has to be caught separately.
    if (root && mxmlGetFirstChild(root.get()) == nullptr)
        *why += "nothing under the declaration\n";
    // Makes sure that a null result always comes with a reason.
    if (!root && why->empty())
        *why = "does not parse";
    // Any complaint rejects the page, even when Mini-XML did build a tree; the tree is then freed
    // on return.
    if (!why->empty())
        return nullptr;
    return root;
}

bool is_element(mxml_node_t *n)
{
    // Mini-XML keeps the declaration as an element whose name starts with '?', which is not one of
    // the page's. The type is tested first because other nodes have no element name to index.
    return mxmlGetType(n) == MXML_ELEMENT && mxmlGetElement(n)[0] != '?';
}

// Elements under `node`, in document order.
void elements_below(mxml_node_t *node, std::vector<mxml_node_t *> *out)
{
    // A node is added before its children, which gives document order. The starting node itself is
    // left out.
    for (mxml_node_t *c = mxmlGetFirstChild(node); c; c = mxmlGetNextSibling(c)) {
        if (is_element(c))
            out->push_back(c);
        // The descent does not depend on is_element, so elements are also found below a
        // declaration node.
        elements_below(c, out);
    }
}

// The pointers are borrowed from `root`. With no match the result is empty, and the callers'
// .at(0) then throws, which fails the test.
std::vector<mxml_node_t *> elements_named(mxml_node_t *root, const std::string &name)
{
    std::vector<mxml_node_t *> all, named;
    elements_below(root, &all);
    for (mxml_node_t *e : all)
        if (name == mxmlGetElement(e))
            named.push_back(e);
    return named;
}

// The text that the browser makes of an element: its words joined by one blank.
std::string text_of(mxml_node_t *element)
{
    std::string text;
    // Looks at direct children only: words inside a nested element are left out, so tests that
    // care check for nested elements separately.
    for (mxml_node_t *c = mxmlGetFirstChild(element); c; c = mxmlGetNextSibling(c)) {
        int ws = 0;
        const char *word = mxmlGetType(c) == MXML_TEXT ? mxmlGetText(c, &ws) : nullptr;
        // Whitespace alone shows up as an empty word; skipping it keeps double blanks out of the
        // result.
        if (word && *word)
            text += (text.empty() ? "" : " ") + std::string(word);
    }
    return text;
}

std::string attr(mxml_node_t *element, const char *name)
{
    const char *v = mxmlElementGetAttr(element, name);
    // A missing attribute and an empty one look the same to callers, and neither passes a
    // starts_with test.
    return v ? v : "";
}

// The form encoding of the phone's posts.
std::string form_escape(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned bytes keep isalnum within its allowed range and the shift below within 0 to 15; a
    // negative char would index outside the digits.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            // The byte 0xC3 gives 12 and 3, written as %C3.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The stand-in on a free port, its state and the configuration store under
// the test's own platform root.
class WebserverPages : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        REQUIRE_PROGRAM(lighttpd, "lighttpd");
        // A free port rather than 80 lets these tests run without a network namespace of their
        // own.
        port_ = free_port(SOCK_STREAM);
        std::string why;
        ASSERT_TRUE(server_.start({script, "run", "-p", std::to_string(port_)},
                                  root_.dir() + "/webserver.log", &why))
            << why;
        ASSERT_TRUE(wait_for_tcp("127.0.0.1", port_, 5000)) << log();
    }
    std::string log() const { return read_file(root_.dir() + "/var/lib/webserver/error.log"); }

    // The page at `path` (status 200, a page the browser can walk), or null with the reason.
    xml_tree fetch(const std::string &path, std::string *why)
    {
        std::string answer = test_http_get(port_, path);
        // Any other status ends here with the status line as the reason, so a refusal never counts
        // as a page, even if its body is valid XML.
        if (test_http_status_line(answer) != "HTTP/1.0 200 OK") {
            *why = test_http_status_line(answer);
            return nullptr;
        }
        return parse_page(test_http_body(answer), why);
    }
    std::string post(const std::string &path, const std::string &body)
    {
        return test_http_post_form(port_, path, body);
    }
    void add_call(const std::string &number, const std::string &name, const std::string &type)
    {
        // The type goes in unescaped, so callers must pass plain letters, digits and underscores.
        std::string body = "number=" + form_escape(number) + "&name=" + form_escape(name) +
                           "&time=t&duration=0&type=" + type;
        // A failed assertion leaves only this helper; the test that called it carries on, already
        // marked as failed.
        ASSERT_EQ(test_http_status_line(post("/palto/calllist_add.xml", body)), "HTTP/1.0 200 OK")
            << log();
    }
    void add_message(const std::string &box, const std::string &cid, const std::string &content)
    {
        // The message's line is not in the body: the handler path in `box` selects it.
        std::string body = "flag=0&cid=" + form_escape(cid) +
                           "&mid=1&time=1712149509&content=" + form_escape(content);
        ASSERT_EQ(test_http_status_line(post(box, body)), "HTTP/1.0 200 OK") << log();
    }

    int port_ = 0;
    peer_process server_;
};

TEST_F(WebserverPages, EveryFixedPageAndEveryPageItLeadsToIsAPageOfTheBrowser)
{
    // The entries are posted before the walk so that the list pages are checked with rows in them.
    add_call("5551001", "Ann", "call_in1");
    add_call("5551002", "Bob", "missed_call");
    add_message("/palto/msg_add.xml", "5552000", "hello");
    // Walk from the fixed pages to every page under /pages/ that a page names.
    const char *const links[] = {"href", "action", "page", "OnEsc", "OnTimedOut"};
    std::deque<std::string> todo(std::begin(fixed_pages), std::end(fixed_pages));
    std::set<std::string> seen, kinds;
    while (!todo.empty()) {
        std::string path = todo.front();
        todo.pop_front();
        // Pages link back to each other. A path can wait in the queue more than once, but only its
        // first turn is fetched, which is what ends the walk.
        if (!seen.insert(path).second)
            continue;
        std::string why;
        xml_tree page = fetch(path, &why);
        ASSERT_TRUE(page) << path << ": " << why;
        std::vector<mxml_node_t *> all;
        elements_below(page.get(), &all);
        for (mxml_node_t *e : all) {
            kinds.insert(mxmlGetElement(e));
            // Targets outside /pages/ are not followed. Among them is the settings handler, which
            // answers a GET with 405 and would end the walk as a failure.
            for (const char *link : links)
                if (std::string to = attr(e, link); to.starts_with("/pages/"))
                    todo.push_back(to);
        }
    }
    // Guards against a walk that finds no links and still passes: with 21 fixed pages, at least 32
    // have to be seen.
    EXPECT_GT(seen.size(), std::size(fixed_pages) + 10) << "the fixed pages lead to sub-pages";
    for (const char *kind :
         {"menu", "item", "display", "text", "edit", "input", "passwd", "hidden", "send", "ext",
          "operation", "write", "exit", "close", "set", "del", "exec"})
        EXPECT_TRUE(kinds.count(kind)) << "no page holds a <" << kind << ">";
}

// The value a test posts for each field of the stand-in's forms.
const std::map<std::string, std::string> field_values = {
    {"SIP_PHONE_AUTH_ID", "1001"}, {"SIP_PHONE_AUTH_PASSWD", "pw-Auth-7731"},
    {"PHONE_LOCK", "1"},           {"LOCK_PASSWD", "pw-Lock-4419"},
    {"VOICE_MAIL_NUM", "*97"},     {"SIP_VOICE_MAIL", "+4930123"},
};

TEST_F(WebserverPages, TheFormsPostTheirFieldsIntoTheStoreAndNoPasswordIsLogged)
{
    // The forms as the browser posts them: every field's id with its value,
    // the hidden elements with their text, to the page's action.
    for (const char *form : {"/pages/system-tools/set-auth.xml", "/pages/palto/lock.xml",
                             "/pages/palto/voice-mail-number.xml"}) {
        std::string why;
        xml_tree page = fetch(form, &why);
        ASSERT_TRUE(page) << form << ": " << why;
        mxml_node_t *edit = elements_named(page.get(), "edit").at(0);
        std::map<std::string, std::string> posted;
        std::vector<std::string> secrets;
        for (const char *field : {"input", "passwd"})
            for (mxml_node_t *f : elements_named(edit, field)) {
                // A field missing from field_values throws, so a new input on one of these forms
                // needs a value in that map.
                posted[attr(f, "id")] = field_values.at(attr(f, "id"));
                // The conversion to std::string makes this compare the text and not two pointers.
                if (field == std::string("passwd"))
                    secrets.push_back(posted[attr(f, "id")]);
            }
        // Hidden elements carry their key in `name`, where the visible fields have it in `id`.
        for (mxml_node_t *h : elements_named(edit, "hidden"))
            posted[attr(h, "name")] = text_of(h);
        std::string body;
        for (const auto &[name, value] : posted)
            body += (body.empty() ? "" : "&") + name + "=" + form_escape(value);
        // The action is used as the page gives it, including any query after the path, since that
        // can tell the handler where to step back to.
        std::string action = attr(edit, "action");
        ASSERT_TRUE(action.starts_with("/palto/settings_set.xml")) << form;
        std::string answer = post(action, body);
        ASSERT_EQ(test_http_status_line(answer), "HTTP/1.0 200 OK") << form << log();
        xml_tree shown = parse_page(test_http_body(answer), &why);
        ASSERT_TRUE(shown) << why;
        std::vector<mxml_node_t *> display = elements_named(shown.get(), "display");
        ASSERT_EQ(display.size(), 1u);
        EXPECT_EQ(attr(display[0], "action"), attr(edit, "OnEsc"))
            << "steps back where it came from";
        // Compares with the unescaped value: "+4930123" is posted as %2B4930123 and must be stored
        // with its plus, where a bare + would have become a blank.
        for (const auto &[name, value] : posted) {
            const char *stored = getsyscfg(name.c_str());
            EXPECT_EQ(stored ? stored : "(unset)", value) << form << " " << name;
        }
        // The answer page must not repeat a password that was just posted.
        for (const auto &secret : secrets)
            EXPECT_EQ(answer.find(secret), std::string::npos) << form;
    }
    // Each choice of a settings menu is a valid value.
    for (const char *menu : {"/pages/palto/time-format.xml", "/pages/palto/date-order.xml",
                             "/pages/palto/screen-saver.xml"}) {
        std::string why;
        xml_tree page = fetch(menu, &why);
        ASSERT_TRUE(page) << menu << ": " << why;
        std::string action = attr(elements_named(page.get(), "menu").at(0), "action");
        for (mxml_node_t *item : elements_named(page.get(), "item")) {
            // Items without an id set nothing and are passed over.
            if (attr(item, "id").empty())
                continue;
            // The pair is posted as it stands, so the values offered by these menus must not need
            // escaping.
            std::string pair = attr(item, "id") + "=" + attr(item, "value");
            EXPECT_EQ(test_http_status_line(post(action, pair)), "HTTP/1.0 200 OK") << pair;
            EXPECT_STREQ(getsyscfg(attr(item, "id").c_str()), attr(item, "value").c_str());
        }
    }
    // Covers both the server's own error log and the output of the script that runs it.
    std::string logged = log() + read_file(root_.dir() + "/webserver.log");
    // Finding the key shows that stores do reach these logs; otherwise the search for passwords
    // below would also pass on empty ones.
    EXPECT_NE(logged.find("SIP_PHONE_AUTH_PASSWD"), std::string::npos) << "stores are logged";
    // The shorter forms also catch a password logged without its first characters.
    for (const char *secret : {"pw-Auth-7731", "pw-Lock-4419", "Auth-7731", "Lock-4419"})
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

TEST_F(WebserverPages, SettingsOffTheListOrWithBadValuesAreRefusedAndNothingIsStored)
{
    // In the second row PHONE_LOCK=1 is valid by itself, so the empty store checked below shows
    // that one bad pair rejects the whole post. The long value has 64 characters.
    const struct {
        const char *what;
        const char *body;
    } refused[] = {
        {"not a setting of the pages", "LOCK=0"},
        {"a listed key and one that is not", "PHONE_LOCK=1&SIP_PROXY=evil.example"},
        {"a choice that is not one", "PHONE_LOCK=2"},
        {"a voice-mail number with a letter", "VOICE_MAIL_NUM=12a"},
        {"a line break in a text", "SIP_PHONE_AUTH_ID=a%0Ab"},
        {"a value longer than a field", "SIP_PHONE_AUTH_ID=0123456789012345678901234567890123456789"
                                        "012345678901234567890123"},
        {"nothing posted", ""},
    };
    for (const auto &r : refused) {
        std::string answer = post("/palto/settings_set.xml", r.body);
        EXPECT_EQ(test_http_status_line(answer), "HTTP/1.0 400 Bad Request") << r.what;
    }
    EXPECT_EQ(test_http_status_line(test_http_get(port_, "/palto/settings_set.xml?PHONE_LOCK=1")),
              "HTTP/1.0 405 Method Not Allowed");
    syscfg_pairs stored;
    ASSERT_EQ(syscfg_list(stored), 0);
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(stored.empty()) << stored.front().first;

    // The answer steps back only to a page of the stand-in.
    for (const char *back :
         {"http://evil.example/x.xml", "/pages/../palto.db", "/pages/a%22b.xml"}) {
        // PHONE_LOCK=0 is a valid post, which leaves the back address as the only thing in doubt.
        // The %22 decodes to a quote, which would end the attribute it is written into.
        std::string answer =
            post(std::string("/palto/settings_set.xml?back=") + back, "PHONE_LOCK=0");
        std::string why;
        xml_tree shown = parse_page(test_http_body(answer), &why);
        ASSERT_TRUE(shown) << back << ": " << why;
        EXPECT_EQ(attr(elements_named(shown.get(), "display").at(0), "action"),
                  "/pages/palto/main.xml")
            << back;
    }
}

// Names as SIP callers send them, and what the phone must show of them.
const struct {
    const char *name;
    const char *shown;
} hostile_names[] = {
    {"</item><item href=\"x\">", "</item><item href=\"x\">"},
    {"Tom & Jerry", "Tom & Jerry"},
    {"@(x) is a variable", "@ (x) is a variable"},
    {"back\\slash \\n \\t", "back/slash /n /t"},
    {"two\nlines\r\ttab", "two lines tab"},
    {"x'); DROP TABLE calllist;--", "x'); DROP TABLE calllist;--"},
    {"Zo\xc3\xab \xff\xfe", "Zo\xc3\xab ??"},
};

TEST_F(WebserverPages, CallListsShowStoredNamesAsTextInDialMenus)
{
    for (std::size_t i = 0; i < std::size(hostile_names); ++i)
        add_call("555100" + std::to_string(i), hostile_names[i].name, "call_in2");
    add_call("5552000", std::string(300, 'L'), "call_in3");
    add_call("5553000", "Out", "call_out2");

    struct {
        const char *path;
        std::size_t items;
    } const lists[] = {
        {"/pages/palto/received-calls.xml", std::size(hostile_names) + 1},
        {"/pages/record/received-calls2.xml", std::size(hostile_names) + 1},
        {"/pages/record2/received-calls2.xml", std::size(hostile_names)},
        {"/pages/record3/received-calls2.xml", 1},
        {"/pages/record2/outgoing-calls2.xml", 1},
        {"/pages/palto/redial-line2.xml", 1},
    };
    for (const auto &l : lists) {
        std::string why;
        xml_tree page = fetch(l.path, &why);
        ASSERT_TRUE(page) << l.path << ": " << why;
        std::vector<mxml_node_t *> menu = elements_named(page.get(), "menu");
        ASSERT_EQ(menu.size(), 1u) << l.path;
        EXPECT_EQ(attr(menu[0], "style"), "record");
        EXPECT_EQ(elements_named(page.get(), "item").size(), l.items) << l.path;
        // A list only links to the dialling page; a <write> in it would act as soon as the list is
        // opened.
        EXPECT_TRUE(elements_named(page.get(), "write").empty()) << l.path;
    }

    std::string why;
    xml_tree page = fetch("/pages/record2/received-calls2.xml", &why);
    ASSERT_TRUE(page) << why;
    std::vector<mxml_node_t *> items = elements_named(page.get(), "item");
    ASSERT_EQ(items.size(), std::size(hostile_names));
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Newest first.
        const auto &h = hostile_names[std::size(hostile_names) - 1 - i];
        // The newest entry is first: item 0 belongs to the last of the seven names, number
        // 5551006.
        std::string number = "555100" + std::to_string(std::size(hostile_names) - 1 - i);
        std::string text = text_of(items[i]);
        EXPECT_EQ(text, std::string(h.shown) + " " + number) << h.name;
        EXPECT_EQ(text.find('\\'), std::string::npos) << h.name;
        EXPECT_EQ(text.find("@("), std::string::npos) << h.name;
        // text_of skips nested elements, so a name that turned into markup needs this check of its
        // own.
        std::vector<mxml_node_t *> inside;
        elements_below(items[i], &inside);
        EXPECT_TRUE(inside.empty()) << h.name;
    }
    // A long name leaves room for the number in the menu's 127 bytes.
    page = fetch("/pages/record3/received-calls2.xml", &why);
    ASSERT_TRUE(page) << why;
    std::string text = text_of(elements_named(page.get(), "item").at(0));
    // The name has to be cut, not the number: " 5552000" takes 8 of the 127 bytes, which leaves at
    // most 119 for the name.
    EXPECT_TRUE(text.ends_with(" 5552000")) << text;
    EXPECT_LT(text.size(), 128u);
}

TEST_F(WebserverPages, MessageListsShowSendersAndTextsAsText)
{
    add_message("/palto/msg1_add.xml", "5551001", "Tom & Jerry </item> @(x) \\n");
    add_message("/palto/msg2_add.xml", "5551002", "second");
    struct {
        const char *path;
        std::vector<std::string> shown;
    } const lists[] = {
        {"/pages/palto/sms.xml", {"5551002: second", "5551001: Tom & Jerry </item> @ (x) /n"}},
        {"/pages/palto/messages.xml", {"5551002: second", "5551001: Tom & Jerry </item> @ (x) /n"}},
        {"/pages/palto/messages1.xml", {"5551001: Tom & Jerry </item> @ (x) /n"}},
        {"/pages/palto/messages3.xml", {}},
    };
    for (const auto &l : lists) {
        std::string why;
        xml_tree page = fetch(l.path, &why);
        ASSERT_TRUE(page) << l.path << ": " << why;
        std::vector<std::string> shown;
        for (mxml_node_t *item : elements_named(page.get(), "item"))
            shown.push_back(text_of(item));
        EXPECT_EQ(shown, l.shown) << l.path;
        // An empty list is a notice, not a menu without items.
        EXPECT_EQ(elements_named(page.get(), "display").size(), l.shown.empty() ? 1u : 0u);
    }
}

TEST_F(WebserverPages, OnlyANumberOfDialDigitsIsWrittenToTheFifo)
{
    // Digits, +, * and # may be dialled. The last number has digits only and is refused for its 32
    // characters.
    const struct {
        const char *number;
        bool dials;
    } numbers[] = {
        {"5551234", true},    {"+49#12*3", true}, {"555 1234", false},
        {"12;rm -rf", false}, {"1\\n2", false},   {"1</write>", false},
        {"", false},          {"@(x)", false},    {"12345678901234567890123456789012", false},
    };
    // Every number is accepted and listed, even the empty one; the check belongs to dialling, not
    // to storing.
    for (const auto &n : numbers)
        add_call(n.number, "N", "call_out");
    std::string why;
    xml_tree list = fetch("/pages/palto/outgoing-calls.xml", &why);
    ASSERT_TRUE(list) << why;
    std::vector<mxml_node_t *> items = elements_named(list.get(), "item");
    ASSERT_EQ(items.size(), std::size(numbers));
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto &n = numbers[std::size(numbers) - 1 - i]; // newest first
        xml_tree dial = fetch(attr(items[i], "href"), &why);
        ASSERT_TRUE(dial) << n.number << ": " << why;
        std::vector<mxml_node_t *> writes = elements_named(dial.get(), "write");
        // A refused number still answers with status 200 and a page, but one that shows a notice
        // and has nothing to write.
        if (!n.dials) {
            EXPECT_TRUE(writes.empty()) << n.number;
            EXPECT_EQ(elements_named(dial.get(), "display").size(), 1u) << n.number;
            continue;
        }
        ASSERT_EQ(writes.size(), 1u) << n.number;
        EXPECT_EQ(attr(writes[0], "path"), "/etc/nuvin");
        // The page holds a backslash and the letter n as two characters, not a line break:
        // D5551234\n for the first number.
        EXPECT_EQ(text_of(writes[0]), std::string("D") + n.number + "\\n");
        EXPECT_EQ(elements_named(dial.get(), "close").size(), 1u) << "the browser gives way";
    }

    // A message dials its sender; the voice mail its stored number.
    add_message("/palto/msg_add.xml", "5557000", "call me");
    xml_tree messages = fetch("/pages/palto/messages.xml", &why);
    ASSERT_TRUE(messages) << why;
    xml_tree dial = fetch(attr(elements_named(messages.get(), "item").at(0), "href"), &why);
    ASSERT_TRUE(dial) << why;
    EXPECT_EQ(text_of(elements_named(dial.get(), "write").at(0)), "D5557000\\n");

    const char *voice_mail = "/palto/calllist_dial.xml?voicemail=1";
    // Asked before either key is set, to show that a missing number writes nothing.
    dial = fetch(voice_mail, &why);
    ASSERT_TRUE(dial) << why;
    EXPECT_TRUE(elements_named(dial.get(), "write").empty()) << "no number set";
    // The order matters: SIP_VOICE_MAIL is still set when VOICE_MAIL_NUM is added, so the second
    // round also shows that VOICE_MAIL_NUM wins.
    for (const auto &[key, value, written] :
         {std::tuple{"SIP_VOICE_MAIL", "+4930123", "D+4930123\\n"},
          std::tuple{"VOICE_MAIL_NUM", "*97", "D*97\\n"}}) {
        // Written from the test process while the server runs; the next request has to see it
        // without a restart.
        ASSERT_EQ(setsyscfg(key, value), 0);
        dial = fetch(voice_mail, &why);
        ASSERT_TRUE(dial) << why;
        EXPECT_EQ(text_of(elements_named(dial.get(), "write").at(0)), written) << key;
    }

    // An entry that is not there, or no entry named, writes nothing either.
    dial = fetch("/palto/calllist_dial.xml?call=9999", &why);
    ASSERT_TRUE(dial) << why;
    EXPECT_TRUE(elements_named(dial.get(), "write").empty());
    // Unlike an unknown entry, a malformed one is a bad request. Reading only the leading digit
    // would take "1x" for entry 1.
    EXPECT_EQ(test_http_status_line(test_http_get(port_, "/palto/calllist_dial.xml?call=1x")),
              "HTTP/1.0 400 Bad Request");
}

} // namespace
