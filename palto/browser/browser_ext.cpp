// Extension modules: the registry, the "command" module's page variables and
// page hooks, and running the hook of an event.
#include "palto/browser/browser_ext.h"

#include "palto/browser/browser.h"
#include "palto/browser/browser_log.h"
#include "palto/browser/field.h"
#include "palto/browser/page.h"
#include "palto/browser/page_loader.h"
#include "palto/browser/url.h"

#include <cstdio>
#include <cstring>
#include <new>

// Keeps a fixed table of extension modules and dispatches calls by module and method name. The
// built-in command module changes the browser's variable string and loads further pages, either
// running them at once or keeping them in b->hooks under an event name. process_exec later looks
// an event up in that list and runs the stored document. The registry holds plain pointers and
// frees nothing, so a module must outlive its registration.
browser_ext_module *ext_modules[BROWSER_EXT_MODULES];

// init has to stay in row 0, because browser_register_ext calls that row without looking at its
// name. The null row ends the search in ext_call_method.
const browser_ext_method ext_command_methods[] = {
    {"init", ext_command_init}, {"set", ext_command_set}, {"del", ext_command_del},
    {"exec", ext_command_exec}, {nullptr, nullptr},
};

browser_ext_module ext_command = {"command", ext_command_methods};

namespace {

constexpr const char *LOG_FILE = "browser_ext.cpp";

// A name attribute wins over var even when it is empty; null means that the element has neither.
const char *variable_name(mxml_node_t *element)
{
    const char *name = mxmltree_attr(element, "name");
    return name != nullptr ? name : mxmltree_attr(element, "var");
}

} // namespace

void browser_init_exts()
{
    for (auto &m : ext_modules)
        m = nullptr;
}

int browser_register_ext(browser *b, browser_ext_module *module)
{
    for (auto &slot : ext_modules) {
        if (slot != nullptr)
            continue;
        // Stored before the initialisation runs, so that the method can already find its own
        // module through ext_call_method.
        slot = module;
        if (module->methods != nullptr && module->methods[0].callback != nullptr)
            module->methods[0].callback(b, nullptr);
        return 0;
    }
    std::fprintf(stderr, "Too Many Modules\n");
    return -1;
}

int browser_unregister_ext(browser_ext_module *module)
{
    for (auto &slot : ext_modules) {
        if (slot == module) {
            slot = nullptr;
            return 0;
        }
    }
    std::fprintf(stderr, "No Such Module\n");
    return -1;
}

void browser_register_exts() {}

int ext_call_method(browser *b, const char *module_name, const char *method_name,
                    mxml_node_t *element)
{
    if (module_name == nullptr || method_name == nullptr)
        return -1;
    // The first module with this name decides: if it lacks the method, a later module of the same
    // name is not tried.
    for (browser_ext_module *m : ext_modules) {
        if (m == nullptr || m->name == nullptr || std::strcmp(m->name, module_name) != 0)
            continue;
        for (const browser_ext_method *row = m->methods; row != nullptr && row->name != nullptr;
             ++row)
            if (std::strcmp(row->name, method_name) == 0)
                return row->callback(b, element);
        std::fprintf(stderr, "No Method \"%s\" in Module \"%s\"\n", method_name, module_name);
        return -1;
    }
    std::fprintf(stderr, "No Module: \"%s\"\n", module_name);
    return -1;
}

int ext_command_init(browser *, mxml_node_t *)
{
    return 0;
}

int ext_command_set(browser *b, mxml_node_t *element)
{
    const char *name = variable_name(element);
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > PAGE_NAME_MAX) {
        BROWSER_RECV_ERROR(LOG_FILE, "set without a name");
        return -1;
    }
    char value[PAGE_PARAM_MAX + 1];
    // A value attribute counts even when empty; the element's text is read only without one. A
    // value of exactly PAGE_PARAM_MAX characters still fits, since the buffer has one more for the
    // terminator.
    if (const char *v = mxmltree_attr(element, "value")) {
        if (std::strlen(v) > PAGE_PARAM_MAX) {
            BROWSER_RECV_ERROR(LOG_FILE, "value too long");
            return -1;
        }
        field_copy(value, v);
    } else {
        mxmltree_gettext2(b, element, value, sizeof value);
    }
    std::fprintf(stderr, "add param(%s, %s)\n", name, value);
    return url_add_param(b->variables, sizeof b->variables, name, value);
}

int ext_command_del(browser *b, mxml_node_t *element)
{
    const char *name = variable_name(element);
    if (name == nullptr) {
        b->variables[0] = '\0';
        return 0;
    }
    url_del_param(b->variables, name, nullptr, 0);
    return 0;
}

int ext_command_exec(browser *b, mxml_node_t *element)
{
    // A foreign page could run palto's own pages' writes and sends through it.
    if (b->walk_foreign) {
        BROWSER_RECV_ERROR(LOG_FILE, "exec of a foreign page refused");
        return -1;
    }
    const char *page = mxmltree_attr(element, "page");
    if (page == nullptr) {
        BROWSER_RECV_ERROR(LOG_FILE, "exec without a page");
        return -1;
    }
    const char *event = mxmltree_attr(element, "event");
    // Looked for before the load, so that a full hook list is refused without fetching the page.
    int slot = 0;
    if (event != nullptr) {
        while (slot < BROWSER_HOOKS && b->hooks[slot] != nullptr)
            ++slot;
        if (slot == BROWSER_HOOKS) {
            std::fprintf(stderr, "Too Many Exec Node with Event\n");
            return -1;
        }
    }
    if (b->loads >= BROWSER_LOADS_MAX) {
        // A page that execs itself ends here instead of in a stack overflow.
        BROWSER_RECV_ERROR(LOG_FILE, "too many nested loads");
        b->load_overflow = 1;
        browser_set_message(b, PAGE_MSG_FILE_ERROR);
        return -1;
    }
    page_load_parts parts = browser_load_parts(b);
    mxml_node_t *ignored = nullptr;
    int foreign = 0;
    // The loader's outputs go to locals here instead of the places browser_load_parts chose;
    // foreign then stays with the document for the walk or the hook.
    parts.document = &ignored;
    parts.foreign = &foreign;
    // Counts this load until the single exit below, so that execs nested in the page meet the
    // limit above. The returns before this line leave the counter untouched.
    ++b->loads;
    mxml_node_t *doc = page_load_tree(parts, page);
    int rc = 0;
    if (doc == nullptr) {
        BROWSER_RECV_ERROR(LOG_FILE, "exec page not loaded");
        rc = -1;
    } else if (event == nullptr) {
        // Without an event the page runs now and its document is dropped right after. With one,
        // the hook keeps the document for process_exec.
        rc = process_common_from(b, doc, foreign);
        browser_drop_document(b, doc);
    } else {
        // The walks above may have filled the slots since.
        slot = 0;
        while (slot < BROWSER_HOOKS && b->hooks[slot] != nullptr)
            ++slot;
        auto *hook = slot < BROWSER_HOOKS ? new (std::nothrow) exec_node{} : nullptr;
        if (hook == nullptr) {
            std::fprintf(stderr, "Too Many Exec Node with Event\n");
            browser_drop_document(b, doc);
            rc = -1;
        } else {
            field_copy(hook->event, event);
            hook->document = doc;
            hook->foreign = foreign;
            b->hooks[slot] = hook;
            b->hooks[slot + 1] = nullptr;
        }
    }
    --b->loads;
    return rc;
}

int process_exec(browser *b, const char *event)
{
    // Both are noted before the hook runs, since it may replace them; comparing them afterwards
    // tells the handler whether it may go on with the page.
    unsigned long generation = b->generation;
    mxml_node_t *element = b->element;
    for (int i = 0; i < BROWSER_HOOKS && b->hooks[i] != nullptr; ++i) {
        exec_node *hook = b->hooks[i];
        std::fprintf(stderr, "browser->events[%d]->event=%s event=%s\n", i, hook->event, event);
        if (std::strcmp(hook->event, event) != 0)
            continue;
        // The result is not used: a failed hook that left the page in place lets the handler go
        // on. The loop ends here, so a second hook of the same event doesn't run and the list,
        // which the hook may have changed, is not read again.
        process_common_from(b, hook->document, hook->foreign);
        break;
    }
    // A hook that closed the browser or loaded a page took the page element away.
    return b->generation != generation || b->element != element ? 1 : 0;
}
