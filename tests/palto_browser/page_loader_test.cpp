// Page loader: the tree shape that the browser's walks rely on, entities,
// broken pages, text encodings, page limits, saving, and loads of saved text.
#include "palto/browser/page_loader.h"

#include "palto/browser/bstack.h"
#include "palto/browser/httpc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// unique_ptr skips its deleter when it holds null, so the result of a load that failed can go
// straight into a tree_ptr. Only the top node of a tree may be held this way, because mxmlDelete
// frees the children along with the node.
struct tree_deleter {
    void operator()(mxml_node_t *n) const { mxmlDelete(n); }
};
using tree_ptr = std::unique_ptr<mxml_node_t, tree_deleter>;

// One node per item: <name a=v>(children), "word", _"word" for a text with the
// whitespace mark, #12 for an integer, ~"text" for an opaque node.
std::string dump(mxml_node_t *n)
{
    std::string out;
    switch (mxmlGetType(n)) {
    case MXML_ELEMENT: {
        out = std::string("<") + mxmlGetElement(n);
        for (int i = 0; i < mxmlElementGetAttrCount(n); ++i) {
            const char *name = nullptr;
            const char *value = mxmlElementGetAttrByIndex(n, i, &name);
            // A flag without a value has a null value and prints as its bare name, so it can be
            // told from an attribute with an empty value, which prints as "name=".
            out += std::string(" ") + name + (value ? std::string("=") + value : "");
        }
        out += ">(";
        // Children are dumped by recursion and joined with one space, none before the first, so an
        // element without children ends in "()".
        for (mxml_node_t *c = mxmlGetFirstChild(n); c; c = mxmlGetNextSibling(c))
            out += (c == mxmlGetFirstChild(n) ? "" : " ") + dump(c);
        out += ")";
        break;
    }
    case MXML_TEXT: {
        int ws = 0;
        // The second argument is filled with the whitespace mark, which says that whitespace stood
        // before this text. The mark becomes the "_" in the dump.
        const char *t = mxmlGetText(n, &ws);
        out = std::string(ws ? "_" : "") + "\"" + t + "\"";
        break;
    }
    case MXML_INTEGER:
        out = "#" + std::to_string(mxmlGetInteger(n));
        break;
    case MXML_OPAQUE:
        out = std::string("~\"") + mxmlGetOpaque(n) + "\"";
        break;
    default:
        // A real number would land here and print as "?", so a tree that holds one cannot pass for
        // a tree that holds text.
        out = "?";
        break;
    }
    return out;
}

// The load has no top node, so the tree belongs to the caller and is freed on return; only its
// dump survives. A failed load gives the word "null", which the tables below use as an expected
// value like any other dump.
std::string load_dump(const std::string &text, mxml_load_cb_t cb = nullptr)
{
    tree_ptr t(palto::mxmlLoadString(nullptr, text.c_str(), cb));
    return t ? dump(t.get()) : "null";
}

// The error callback takes only a message and no context pointer, so what it collects has to live
// outside the fixture.
std::vector<std::string> g_errors;
void collect_error(const char *message)
{
    g_errors.emplace_back(message);
}

// Reports of the library's error reporter, kept for the test.
class LoaderErrors : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The list outlives a single test, so it is emptied here, and tests that loop over a table
        // empty it again before each case.
        g_errors.clear();
        palto::mxmlSetErrorCallback(collect_error);
    }
    // Without this reset, the errors of tests outside this fixture would also be added to
    // g_errors.
    void TearDown() override { palto::mxmlSetErrorCallback(nullptr); }
    // A part of the message is enough for a match, so the tables can give just the telling words
    // of a long report.
    bool reported(const std::string &part)
    {
        for (const auto &e : g_errors)
            if (e.find(part) != std::string::npos)
                return true;
        return false;
    }
};

// The newlines between the tags matter: each run of them loads as a text node of its own, and the
// expected trees and the walk below count on those nodes.
const char small_page[] = "<?xml version=\"1.0\"?>\n"
                          "<menu title=\"Main menu\" timeout=\"30\">\n"
                          "  <item href=\"list.xml\">Call list</item>\n"
                          "  <item>Redial</item>\n"
                          "</menu>\n";

TEST(PageTree, TheDeclarationHoldsEveryElementEachAfterAWhitespaceNodeAndAWordPerNode)
{
    // "Call list" gives two nodes: "Call" without the mark and "list" with it, for the space
    // between them. A newline between two tags gives an empty text with the mark, written _""
    // here.
    EXPECT_EQ(load_dump(small_page), "<?xml version=1.0>(_\"\" "
                                     "<menu title=Main menu timeout=30>(_\"\" "
                                     "<item href=list.xml>(\"Call\" _\"list\") _\"\" "
                                     "<item>(\"Redial\") _\"\"))");
}

// The walk starts at the second child and moves two siblings at a time. It lands on elements only
// as long as one whitespace node stands before each of them; a loader that dropped or doubled such
// nodes would make it stop on texts or skip items.
TEST(PageTree, TheTwoByTwoWalkMeetsEveryElement)
{
    tree_ptr t(palto::mxmlLoadString(nullptr, small_page, nullptr));
    ASSERT_TRUE(t);
    // The declaration is the top node and its first child is the whitespace after it, so the menu
    // is the second child.
    mxml_node_t *menu = mxmlGetNextSibling(mxmlGetFirstChild(t.get()));
    ASSERT_STREQ(mxmlGetElement(menu), "menu");
    std::vector<std::string> seen;
    for (mxml_node_t *n = mxmlGetNextSibling(mxmlGetFirstChild(menu)); n;) {
        seen.emplace_back(mxmlGetElement(n));
        n = mxmlGetNextSibling(n);
        // In small_page a whitespace node follows the last item, so the loop ends through the
        // second step. This check covers a menu whose last child is an element, where the first
        // step already gives null.
        if (n == nullptr)
            break;
        n = mxmlGetNextSibling(n);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"item", "item"}));
}

TEST(PageTree, ShapesOfTagsAndAttributes)
{
    // A declaration or DOCTYPE at the start becomes the parent of what follows, while a comment at
    // the start does not become the root. Inside an element a comment is a node whose element name
    // is the whole comment text.
    struct {
        const char *page;
        const char *tree;
    } const cases[] = {
        {"<a/>", "<a>()"},
        {"<a x='1' y=\"2\"/>", "<a x=1 y=2>()"},
        {"<a flag>x</a>", "<a flag>(\"x\")"},
        {"<a x=1>t</a>", "<a x=1>(\"t\")"},
        {"<a>\n<!-- note -->\n<b/>\n</a>", "<a>(_\"\" <!-- note -->() _\"\" <b>() _\"\")"},
        {"<!DOCTYPE page>\n<a/>", "<!DOCTYPE page>(_\"\" <a>())"},
        {"<a>one  two\tthree\n</a>", "<a>(\"one\" _\"two\" _\"three\" _\"\")"},
        // Text and comments beside the root, and a second root, would belong to no one.
        {"lead <a/> <b/>", "<a>()"},
        {"<!-- c --><a>x</a>", "<a>(\"x\")"},
        {"<a/>\n<b/>", "<a>()"},
        {"", "null"},
        {"just text", "null"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(load_dump(c.page), c.tree) << c.page;
}

// An entity is replaced by a single byte in text, in attribute values and even in tag names.
// Unlike the mismatched tags of the next test, a bad entity leaves no tree behind at all.
TEST_F(LoaderErrors, EntitiesGiveOneByteAndABadOneFailsTheLoad)
{
    // Only the low byte of a character number is kept: &#x263A; becomes 0x3A, which is ":". The
    // numbers 0x110000 and 1114112 are the same value, one past the last Unicode character
    // 0x10FFFF, so both are refused.
    struct {
        const char *page;
        const char *tree; // "null": the load fails
        const char *report;
    } const cases[] = {
        {"<a>&#65;</a>", "<a>(\"A\")", nullptr},
        {"<a>&#x41;</a>", "<a>(\"A\")", nullptr},
        {"<a>&amp;</a>", "<a>(\"&\")", nullptr},
        {"<a>x&lt;y</a>", "<a>(\"x<y\")", nullptr},
        {"<a v=\"&#65;&amp;\">&#x263A;</a>", "<a v=A&>(\":\")", nullptr},
        {"<&#97;/>", "<a>()", nullptr},
        {"<a>&bogus;</a>", "null", "Entity name \"bogus;\" not supported"},
        {"<a>&amp x</a>", "null", "Character entity \"amp\" not terminated"},
        {"<a>&#x110000;</a>", "null", "not supported"},
        {"<a>&#1114112;</a>", "null", "not supported"},
        {"<a>&#99999999999999999999999;</a>", "null", "not supported"},
        {"<a>&#x;</a>", "null", "not supported"},
        {"<a>&#1a;</a>", "null", "not supported"},
        {"<a v='&bogus;'/>", "null", "not supported"},
        {"<a>&aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;</a>", "null",
         "Entity name too long"},
    };
    for (const auto &c : cases) {
        g_errors.clear();
        // The declaration in front means that a root and a whitespace node already exist when the
        // entity is met. An expected "null" therefore shows that a tree under construction is
        // dropped too.
        std::string page = std::string("<?xml?>\n") + c.page;
        std::string want =
            std::string(c.tree) == "null" ? "null" : std::string("<?xml?>(_\"\" ") + c.tree + ")";
        EXPECT_EQ(load_dump(page), want) << c.page;
        // A null report demands that nothing was reported. The text after << is built only when
        // the check fails, so front() in the else branch is called only on a list that has an
        // entry.
        if (c.report)
            EXPECT_TRUE(reported(c.report)) << c.page;
        else
            EXPECT_TRUE(g_errors.empty()) << c.page << ": " << g_errors.front();
    }
}

// An error between complete parts stops the reading but returns what was built so far, while input
// that runs out inside a tag, quote, comment or declaration returns null. Both kinds are reported,
// so a tree that is not null does not mean that the page was whole.
TEST_F(LoaderErrors, ABrokenPageKeepsTheTreeUpToTheErrorButACutOneIsDropped)
{
    // In the first case </menu> arrives while <item> is still open. Reading stops there, so the
    // tree keeps the item with its text, and <display/> after it is never loaded. The <c/> after
    // the stray </b> is missing for the same reason.
    struct {
        const char *page;
        const char *tree;
        const char *report;
    } const cases[] = {
        {"<?xml?>\n<menu>\n<item>a</menu>\n<display/>",
         "<?xml?>(_\"\" <menu>(_\"\" <item>(\"a\")))",
         "Mismatched close tag </menu> under parent "
         "<item>"},
        {"<?xml?>\n<a/>\n</b>\n<c/>", "<?xml?>(_\"\" <a>() _\"\")", "Mismatched close tag"},
        {"<?xml?>\n<a/ >", "<?xml?>(_\"\" <a>())", "Expected > but got ' '"},
        {"<?xml?>\n<a x/b>", "<?xml?>(_\"\" <a x>())", "Expected '>' after '/'"},
        // A page that ends inside a tag, quote, comment or declaration was cut short.
        {"<?xml?>\n<a/>\n<!-- open", "null", "Unterminated comment"},
        {"<?xml?>\n<a/>\n<!DOCTYPE page", "null", "Unterminated declaration"},
        {"<?xml?>\n<a v='open/>", "null", "Unterminated quote"},
        {"<?xml?>\n<a v='1'", "null", "Unterminated element"},
        {"<?xml?>\n<a v='1'/", "null", "Unterminated element"},
        {"<?xml?>\n<a/", "null", "Unterminated element"},
        {"<?xml?>\n<a", "null", "Unterminated tag"},
        {"<?xml?>\n<a>x</a", "null", "Unterminated tag"},
        {"<?xml?>\n<a x=", "null", "Missing value for attribute 'x'"},
    };
    for (const auto &c : cases) {
        g_errors.clear();
        EXPECT_EQ(load_dump(c.page), c.tree) << c.page;
        // Here the check can fail because nothing was reported, so the message must test for an
        // empty list before it takes the front.
        EXPECT_TRUE(reported(c.report))
            << c.page << ": " << (g_errors.empty() ? "" : g_errors.front());
    }
}

// Characters are decoded to their number and cut to its low byte: U+00E9 gives 0xE9, U+0141 gives
// 0x41, the letter A, and U+1F641 also gives 0x41. Malformed input does not fail the load; it
// counts as the end of the text.
TEST(PageText, Utf8AndUtf16ByteOrderMarksGiveOneBytePerCharacter)
{
    // Builds the raw bytes of a UTF-16 text: the byte order mark, then each unit with its high or
    // low byte first. A character above U+FFFF is already two units in the u"" literal, so it
    // comes out as a surrogate pair.
    auto utf16 = [](bool big, const std::u16string &text) {
        std::string out = big ? "\xFE\xFF" : "\xFF\xFE";
        for (char16_t u : text) {
            char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
            out += big ? std::string{hi, lo} : std::string{lo, hi};
        }
        // The end of a UTF-16 text is a zero unit of two bytes, and c_str() promises only one zero
        // byte. A single zero byte cannot mark the end, since "<" in big-endian order is 00 3C.
        return out + std::string(2, '\0');
    };
    // The page is a std::string because UTF-16 text has zero bytes inside, where a plain C string
    // would be cut. In the cases where the text ends early, the "x" before the bad byte is missing
    // as well: a word still being read at that point is not added.
    struct {
        const char *what;
        std::string page;
        std::string tree;
    } const cases[] = {
        {"UTF-8 two bytes", "<a>caf\xC3\xA9</a>", "<a>(\"caf\xE9\")"},
        // U+1F600 is the character 0, which ends its C text.
        {"UTF-8 four bytes", "<a>\xF0\x9F\x98\x80</a>", "<a>(\"\")"},
        {"an invalid lead byte ends the text", "<a>x\xB0y</a>", "<a>()"},
        {"a cut sequence ends the text", "<a>x\xC3</a>", "<a>()"},
        {"an overlong form ends the text", "<a>x\xC0\xAF</a>", "<a>()"},
        {"UTF-16 big-endian", utf16(true, u"<a>h\u00E9</a>"), "<a>(\"h\xE9\")"},
        {"UTF-16 little-endian", utf16(false, u"<a b='\u0141'>x</a>"), "<a b=A>(\"x\")"},
        {"a surrogate pair", utf16(true, u"<a>\U0001F641</a>"), "<a>(\"A\")"},
        {"an unpaired surrogate ends the text", utf16(false, u"<a>x\xD800y</a>"), "<a>()"},
        {"a lone low surrogate ends the text", utf16(true, u"<a>x\xDC00y</a>"), "<a>()"},
    };
    for (const auto &c : cases) {
        tree_ptr t(palto::mxmlLoadString(nullptr, c.page.c_str(), nullptr));
        EXPECT_EQ(t ? dump(t.get()) : "null", c.tree) << c.what;
    }
}

TEST(PageText, TheTextReaderStopsAtItsEndMark)
{
    const char text[] = "<a>xyz</a>";
    mxml_text_source s;
    s.at = reinterpret_cast<const unsigned char *>(text);
    // The end mark points one past the last byte that may be read. The seven bytes before it are
    // "<a>xyz<", so the last thing the loader sees is an opened tag.
    s.end = s.at + 7; // "<a>xyz<": the rest is not read, the page is cut inside a tag
    EXPECT_EQ(palto::mxmlLoadString2(nullptr, &s, nullptr, mxml_text_getc), nullptr);
    // Without a reader, the context is the text.
    tree_ptr u(palto::mxmlLoadString2(nullptr, const_cast<char *>(text), nullptr, nullptr));
    ASSERT_TRUE(u);
    EXPECT_EQ(dump(u.get()), "<a>(\"xyz\")");
}

// The loader passes the parent element, and the answer decides what kind of nodes its content
// becomes. Names not listed here, such as p and t, fall through to plain text with a node per
// word.
mxml_type_t by_parent(mxml_node_t *parent)
{
    const char *name = mxmlGetElement(parent);
    if (std::strcmp(name, "n") == 0)
        return MXML_INTEGER;
    if (std::strcmp(name, "o") == 0)
        return MXML_OPAQUE;
    if (std::strcmp(name, "r") == 0)
        return MXML_REAL;
    return MXML_TEXT;
}

TEST_F(LoaderErrors, TheTypeCallbackChoosesTheValueNodes)
{
    // Integers follow the C prefixes: 0x10 is 16 and 010 is 8. Opaque content stays one node with
    // its spaces, where text would be split into words. The element r is expected to stay empty.
    EXPECT_EQ(load_dump("<p><n>12 0x10 010</n><o> a  b </o><r>1.5</r><t>w</t></p>", by_parent),
              "<p>(<n>(#12 #16 #8) <o>(~\" a  b \") <r>() <t>(\"w\"))");
    // A bad number acts like a broken page and not like a bad entity: the tree up to it is kept,
    // so 1 stays, and the 3 behind it is never read.
    EXPECT_EQ(load_dump("<p><n>1 x2 3</n></p>", by_parent), "<p>(<n>(#1))");
    EXPECT_TRUE(reported("Bad integer value 'x2' in parent <n>"));
}

// When a top node is given, new nodes are added behind its existing children, and a successful
// load returns that same node.
TEST(PageTree, ALoadUnderATopNodeAddsToIt)
{
    tree_ptr top(mxmlNewElement(MXML_NO_PARENT, "top"));
    mxmlNewElement(top.get(), "old");
    // With neither a context nor a reader there is nothing to load, so the answer is null; the
    // dump further down shows that the top node was left as it was.
    EXPECT_EQ(mxml_load_data(top.get(), nullptr, nullptr, nullptr), nullptr);
    mxml_text_source s;
    s.at = reinterpret_cast<const unsigned char *>("<a/><b>x</b></top><c/>");
    // The returned pointer is the node that top already owns. Putting it into a second tree_ptr
    // would delete the tree twice.
    EXPECT_EQ(palto::mxmlLoadString2(top.get(), &s, nullptr, mxml_text_getc), top.get());
    // A close tag cannot leave the top node.
    EXPECT_EQ(dump(top.get()), "<top>(<old>() <a>() <b>(\"x\"))");
    // A failed load takes back only what it added.
    s = mxml_text_source{};
    // <d/> is complete before the bad entity is met, yet it goes too. The children from before
    // this load, old, a and b, must stay.
    s.at = reinterpret_cast<const unsigned char *>("<d/><e>&bad;</e>");
    EXPECT_EQ(palto::mxmlLoadString2(top.get(), &s, nullptr, mxml_text_getc), nullptr);
    EXPECT_EQ(dump(top.get()), "<top>(<old>() <a>() <b>(\"x\"))");
}

// All the elements are open at the same time in the middle, so the argument is exactly the depth
// that the loader has to hold.
std::string nested(int depth)
{
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += "<d>";
    for (int i = 0; i < depth; ++i)
        s += "</d>";
    return s;
}

// The number in each name keeps the names distinct, so that each one counts as a further attribute
// and does not replace an earlier one.
std::string attributes(int n)
{
    std::string s = "<a";
    for (int i = 0; i < n; ++i)
        s += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
    return s + "/>";
}

// Each item adds three nodes: the newline, the element and its text. The rest of the page adds
// four: the declaration, the whitespace after it, the menu and the whitespace before its close
// tag. So 1364 items give 3 * 1364 + 4 = 4096 nodes.
std::string items(int n)
{
    std::string s = "<?xml?>\n<menu>";
    for (int i = 0; i < n; ++i)
        s += "\n<item>x</item>";
    return s + "\n</menu>";
}

TEST_F(LoaderErrors, PagesPastALimitFailLikeAFailedGrowth)
{
    // The limits are tried from both sides. For the size, "<a>" and "</a>" take 7 bytes, so
    // PAGE_BODY_MAX - 7 letters fill the limit exactly and one letter more passes it. The long
    // word stays under that limit and shows that a single text may be large.
    struct {
        const char *what;
        std::string page;
        bool loads;
    } const cases[] = {
        {"depth 64", nested(PAGE_DEPTH_MAX), true},
        {"depth 65", nested(PAGE_DEPTH_MAX + 1), false},
        {"64 attributes", attributes(PAGE_ATTRS_MAX), true},
        {"65 attributes", attributes(PAGE_ATTRS_MAX + 1), false},
        // Three nodes an item, the declaration, a whitespace node and the menu: 4096 nodes.
        {"4096 nodes", items(1364), true},
        {"4097 nodes", items(1365) + "x", false},
        {"64 KiB", "<a>" + std::string(PAGE_BODY_MAX - 7, 'x') + "</a>", true},
        {"one byte more", "<a>" + std::string(PAGE_BODY_MAX - 6, 'x') + "</a>", false},
        {"a long word", "<a>" + std::string(20000, 'x') + "</a>", true},
    };
    for (const auto &c : cases) {
        g_errors.clear();
        tree_ptr t(palto::mxmlLoadString(nullptr, c.page.c_str(), nullptr));
        EXPECT_EQ(t != nullptr, c.loads) << c.what;
        // A refused page must also be reported, and an accepted one must not be: the two checks
        // together rule out a silent failure.
        EXPECT_EQ(g_errors.empty(), c.loads) << c.what;
    }
}

TEST(PageSave, TheTreeIsWrittenBackAsXmlText)
{
    tree_ptr t(palto::mxmlLoadString(nullptr, small_page, nullptr));
    ASSERT_TRUE(t);
    // The string is allocated for the caller, who has to release it with free().
    char *text = palto::mxmlSaveAllocString(t.get(), nullptr);
    ASSERT_NE(text, nullptr);
    // Whitespace nodes are written as a single space, so the newlines of the page are gone. The
    // first line has 65 characters up to "<item"; the href attribute with its space would add 16
    // and reach 81, past column 72, so it moves to a new line.
    EXPECT_STREQ(text, "<?xml version=\"1.0\"?> <menu title=\"Main menu\" timeout=\"30\"> <item\n"
                       "href=\"list.xml\">Call list</item> <item>Redial</item> </menu>\n");
    // What was saved loads to the same tree, but for whitespace nodes.
    tree_ptr again(palto::mxmlLoadString(nullptr, text, nullptr));
    // The text is freed before the trees are compared, so the loaded tree must hold its own copies
    // of names and values.
    std::free(text);
    ASSERT_TRUE(again);
    // The dump also shows the whitespace marks, so a saved space has to load as the same kind of
    // node that the original newline gave.
    EXPECT_EQ(dump(again.get()), dump(t.get()));
}

const char *newline_before_items(mxml_node_t *node, int where)
{
    const char *name = mxmlGetElement(node);
    // The saver asks about several places around a node. Null adds nothing there, so only the open
    // tags of items are moved to a new line.
    return where == MXML_WS_BEFORE_OPEN && std::strcmp(name, "item") == 0 ? "\n" : nullptr;
}

TEST(PageSave, EscapesEncodesWrapsAndCallsTheWhitespaceCallback)
{
    tree_ptr t(mxmlNewElement(MXML_NO_PARENT, "p"));
    mxml_node_t *item = mxmlNewElement(t.get(), "item");
    mxmlElementSetAttr(item, "v", "a\"<&>");
    // The byte 0xE9 is written as the two UTF-8 bytes C3 A9, the reverse of what loading does, so
    // that a saved page can be loaded again without loss.
    mxmlNewText(item, 0, "caf\xE9");
    mxmlNewElement(t.get(), "item");
    char buf[256];
    const char want[] = "<p>\n<item v=\"a&quot;&lt;&amp;&gt;\">caf\xC3\xA9</item>\n<item /></p>\n";
    // The returned length counts the final newline but not the closing zero byte, as strlen does.
    EXPECT_EQ(palto::mxmlSaveString(t.get(), buf, sizeof buf, newline_before_items),
              static_cast<int>(std::strlen(want)));
    EXPECT_STREQ(buf, want);

    // Attributes that would pass column 72 start a new line.
    tree_ptr wide(mxmlNewElement(MXML_NO_PARENT, "w"));
    // Each attribute with its space takes 29 characters. After "<w" the line has 31, then 60, and
    // a third would make 89, so name2 starts a new line and name3 still fits behind it.
    for (int i = 0; i < 4; ++i)
        mxmlElementSetAttr(wide.get(), ("name" + std::to_string(i)).c_str(),
                           std::string(20, 'a' + i).c_str());
    char *text = palto::mxmlSaveAllocString(wide.get(), nullptr);
    ASSERT_NE(text, nullptr);
    std::string s(text);
    std::free(text);
    EXPECT_EQ(s, "<w name0=\"" + std::string(20, 'a') + "\" name1=\"" + std::string(20, 'b') +
                     "\"\nname2=\"" + std::string(20, 'c') + "\" name3=\"" + std::string(20, 'd') +
                     "\" />\n");
}

TEST(PageSave, ShortBuffersLongTextsAndFiles)
{
    tree_ptr t(mxmlNewElement(MXML_NO_PARENT, "p"));
    for (int i = 0; i < 2000; ++i)
        mxmlNewText(t.get(), 1, "word");
    char small[8];
    // Like snprintf, the saver fills what fits, closes it with a zero byte and returns the length
    // of the whole text, so a caller can see that the buffer was too small.
    int need = palto::mxmlSaveString(t.get(), small, sizeof small, nullptr);
    // The parts are "<p>", 2000 times a space with "word", "</p>" and the final newline: 3 + 10000
    // + 4 + 1 = 10008.
    EXPECT_EQ(need, 3 + 2000 * 5 + 4 + 1);
    EXPECT_STREQ(small, "<p> wor");
    char *all = palto::mxmlSaveAllocString(t.get(), nullptr);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(static_cast<int>(std::strlen(all)), need);
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(palto::mxmlSaveFile(t.get(), f, nullptr), 0);
    // Saving leaves the file position at the end; without the rewind the load would find nothing
    // to read.
    std::rewind(f);
    tree_ptr back(palto::mxmlLoadFile(nullptr, f, nullptr));
    std::fclose(f);
    ASSERT_TRUE(back);
    EXPECT_EQ(dump(back.get()), dump(t.get()));
    std::free(all);
    EXPECT_EQ(palto::mxmlSaveString(nullptr, small, sizeof small, nullptr), -1);
    EXPECT_EQ(palto::mxmlSaveFile(t.get(), nullptr, nullptr), -1);
}

TEST(PageSplit, ResponsesAndSafeCharacters)
{
    // On success the output is the body behind the blank line, which may end in CR LF or in a bare
    // LF. A status other than 200 gives the rest of the status line, and 2000 must not pass as 200
    // just because it starts with the same digits. Input that is no complete HTTP response gives
    // the fixed message.
    struct {
        const char *response;
        int rc;
        const char *out;
    } const cases[] = {
        {"HTTP/1.0 200 OK\r\nA: b\r\n\r\n<a/>", 0, "<a/>"},
        {"HTTP/1.1 200 OK\n\n<b/>", 0, "<b/>"},
        {"HTTP/1.0 404 Not Found\r\n\r\nx", -1, "404 Not Found"},
        {"HTTP/1.0 2000 OK\r\n\r\nx", -1, "2000 OK"},
        {"HTTP/1.0 200 OK\r\nno end", -1, "HTTP response error!\n"},
        {"SIP/2.0 200 OK\r\n\r\n", -1, "HTTP response error!\n"},
        {nullptr, -1, "HTTP response error!\n"},
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_EQ(parse_mxmlbuf(c.response, out, sizeof out), c.rc)
            << (c.response ? c.response : "null");
        EXPECT_STREQ(out, c.out);
    }
    std::string safe;
    // Only accepted codes outside the printable range 0x20 to 0x7E are collected. That leaves tab,
    // line feed and carriage return, and shows that bytes from 0x7F up are refused.
    for (int ch = 0; ch < 256; ++ch)
        if (safe_char(ch) && (ch < 0x20 || ch >= 0x7F))
            safe += std::to_string(ch) + " ";
    EXPECT_EQ(safe, "9 10 13 ");
    EXPECT_EQ(safe_char('a') + safe_char(' ') + safe_char('~'), 3);
}

// Loads of saved text need no server.
class SavedText : public ::testing::Test {
  protected:
    void SetUp() override
    {
        client_ = httpcOpenClient("127.0.0.1", 80);
        history_ = bstack_create(16, 1024);
        parts_.client = client_;
        // The parts point into the fixture, so what a load writes to the document, the directory
        // and the foreign flag can be read from the members afterwards.
        parts_.history = history_;
        parts_.current_dir = dir_;
        parts_.variables = "";
        parts_.action = "/pages/a.xml";
        parts_.document = &doc_;
        parts_.foreign = &foreign_;
    }
    void TearDown() override
    {
        // A loaded document belongs to the holder of the pointer, here the fixture, so it has to
        // be deleted at the end.
        if (doc_)
            mxmlDelete(doc_);
        bstack_free(history_);
        httpcCloseClient(client_);
    }
    httpc_client *client_ = nullptr;
    bstack *history_ = nullptr;
    char dir_[PAGE_DIR_SIZE] = "/pages";
    mxml_node_t *doc_ = nullptr;
    // The start value is neither 0 nor 1, so a test can tell that a load has set it.
    int foreign_ = -1;
    page_load_parts parts_;
};

TEST_F(SavedText, ATextBecomesTheDocumentInTheCurrentEntrysDirectory)
{
    // The directory comes from this entry with its last part cut off, /pages/palto/sub, and not
    // from the action, which would give /pages.
    bstack_push_data(history_, "/pages/palto/sub/m.xml", "x");
    EXPECT_EQ(page_load_buf(parts_, "<?xml?>\n<menu/>", PAGE_RECORD_ADD), 0);
    ASSERT_NE(doc_, nullptr);
    EXPECT_EQ(dump(doc_), "<?xml?>(_\"\" <menu>())");
    EXPECT_STREQ(dir_, "/pages/palto/sub");
    EXPECT_EQ(foreign_, 0);
    EXPECT_EQ(history_->depth, 1); // text is not recorded again
}

TEST_F(SavedText, FailuresOfText)
{
    // A text that loads but gives no usable page answers 1 and leaves a message with the action's
    // name. An empty request and the two bad URL requests answer -1 and leave the message empty.
    struct {
        const char *request;
        int rc;
        const char *message;
    } const cases[] = {
        {"", -1, ""},
        {"<a/>", 1, "/pages/a.xml error"},           // a root without a child
        {"plain words", 1, "/pages/a.xml error"},    // no root at all
        {"<a>&bogus;</a>", 1, "/pages/a.xml error"}, // a bad entity
        {"<?xml?>\n<a>x\xB0</a>", 0, ""},            // 0xB0 ends saved text
        {"URL:PUT:/pages/x.xml", -1, ""},
        {"URL:GET:http://h:abc/x.xml", -1, ""},
    };
    for (const auto &c : cases) {
        // The client is shared by the cases, so an old message would otherwise satisfy or spoil
        // the next comparison.
        client_->reason[0] = '\0';
        EXPECT_EQ(page_load_buf(parts_, c.request, PAGE_RECORD_ADD), c.rc) << c.request;
        EXPECT_STREQ(client_->reason, c.message) << c.request;
        // Each case must start without a document, and one that a case has loaded would leak if
        // the next load replaced the pointer.
        if (doc_) {
            mxmlDelete(doc_);
            doc_ = nullptr;
        }
    }
    EXPECT_EQ(page_load_buf(parts_, nullptr, PAGE_RECORD_ADD), -1);
}

} // namespace
