// Extension modules of the browser's pages, the built-in "command" module
// (page variables and page hooks), and running a page hook.
#pragma once

#include <mxml.h>

struct browser;

enum : int { BROWSER_EXT_MODULES = 16 };

// A method of a module: (browser, calling element; null for "init") → 0 or -1.
using browser_ext_fn = int (*)(browser *b, mxml_node_t *element);

struct browser_ext_method {
    const char *name; // nullptr ends the table
    browser_ext_fn callback;
};

// The first method is the module's initialisation.
struct browser_ext_module {
    const char *name;
    const browser_ext_method *methods;
};

extern browser_ext_module *ext_modules[BROWSER_EXT_MODULES];
extern const browser_ext_method ext_command_methods[];
extern browser_ext_module ext_command;

// Empties the registry.
void browser_init_exts();
// Stores the module in the first free slot and runs its initialisation: 0,
// or -1 ("Too Many Modules\n") with every slot in use.
int browser_register_ext(browser *b, browser_ext_module *module);
// 0, or -1 ("No Such Module\n").
int browser_unregister_ext(browser_ext_module *module);
// Nothing.
void browser_register_exts();
// The method's result, or -1 without such a module or method.
int ext_call_method(browser *b, const char *module_name, const char *method_name,
                    mxml_node_t *element);

// Methods of "command".
int ext_command_init(browser *b, mxml_node_t *element);
int ext_command_set(browser *b, mxml_node_t *element);
int ext_command_del(browser *b, mxml_node_t *element);
int ext_command_exec(browser *b, mxml_node_t *element);

// Runs the first hook of `event`. 0 when the handler goes on, 1 when the
// hook closed the browser or replaced its page (the handler ends there).
int process_exec(browser *b, const char *event);
