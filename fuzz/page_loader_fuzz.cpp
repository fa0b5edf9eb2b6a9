// A page as a server or the history hands it to the loader: the first byte
// picks the reader (the byte reader of HTTP bodies, or the text reader with
// its UTF-8 and UTF-16 decoding) and the value type of text; the tree is then
// walked and written back as text.
#include "fuzz/fuzz_support.h"

#include "palto/browser/page_loader.h"

#include <cstdlib>
#include <string>

namespace {

struct bytes {
    const unsigned char *at;
    const unsigned char *end;
};

int byte_getc(void *p)
{
    auto *b = static_cast<bytes *>(p);
    if (b->at == b->end || *b->at == 0)
        return -1;
    return *b->at++;
}

mxml_type_t integer_type(mxml_node_t *)
{
    return MXML_INTEGER;
}
mxml_type_t opaque_type(mxml_node_t *)
{
    return MXML_OPAQUE;
}

// Every node reached the way the browser walks: children, then siblings.
long walk(mxml_node_t *node, int depth)
{
    long count = 0;
    for (; node != nullptr; node = mxmlGetNextSibling(node)) {
        ++count;
        if (mxmlGetType(node) == MXML_ELEMENT) {
            mxmlElementGetAttr(node, "action");
            count += walk(mxmlGetFirstChild(node), depth + 1);
        } else if (mxmlGetType(node) == MXML_TEXT) {
            int ws = 0;
            mxmlGetText(node, &ws);
        }
    }
    return count;
}

void quiet(const char *) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    static bool once = (palto::mxmlSetErrorCallback(quiet), true);
    (void)once;
    fuzz_input in{data, size};
    uint8_t mode = in.take_byte();
    std::string page(in.rest());
    mxml_load_cb_t cb = (mode & 6) == 2 ? integer_type : (mode & 6) == 4 ? opaque_type : nullptr;
    mxml_node_t *root;
    if (mode & 1) {
        mxml_text_source s;
        s.at = reinterpret_cast<const unsigned char *>(page.data());
        s.end = s.at + page.size();
        root = palto::mxmlLoadString2(nullptr, &s, cb, mxml_text_getc);
    } else {
        auto *at = reinterpret_cast<const unsigned char *>(page.data());
        bytes b{at, at + page.size()};
        root = mxml_load_data(nullptr, &b, cb, byte_getc);
    }
    if (root == nullptr)
        return 0;
    if (walk(root, 0) > 1 && mxmlGetFirstChild(root) != nullptr)
        fuzz_reached();
    char *text = palto::mxmlSaveAllocString(root, nullptr);
    std::free(text);
    mxmlDelete(root);
    return 0;
}
