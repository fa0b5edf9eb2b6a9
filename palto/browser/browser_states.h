// The browser's UI states: the tables of the menu, display and edit pages,
// of the error screen and of an exit or close message, and their handlers.
#pragma once

#include "palto/uiclient/ui_state.h"

inline constexpr const char *BROWSER_ERROR_STATE = "ERROR STATE";
inline constexpr const char *BROWSER_IN_ERROR_STATE = "IN ERROR STATE";
inline constexpr const char *BROWSER_EXIT_STATE = "EXIT";

enum : int { BROWSER_ERROR_TIMEOUT = 3 };

// The page tables take replaced handlers (browser_register_event_callback).
extern ui_event_handler menu_state[];
extern ui_event_handler display_state[];
extern ui_event_handler edit_state[];
extern const ui_event_handler error_state[];
extern const ui_event_handler close_state[];
extern const ui_event_handler exit_state[];

// Handlers: (browser, event, argument) → 0 or -1.
int menu_hookflash(void *owner, const char *event, const char *argument);
int display_hookflash(void *owner, const char *event, const char *argument);
int edit_hookflash(void *owner, const char *event, const char *argument);
int speaker_key_press(void *owner, const char *event, const char *argument);
int menu_scroll(void *owner, const char *event, const char *argument);
int display_scroll(void *owner, const char *event, const char *argument);
int menu_choice(void *owner, const char *event, const char *argument);
int menu_return(void *owner, const char *event, const char *argument);
int display_return(void *owner, const char *event, const char *argument);
int edit_return(void *owner, const char *event, const char *argument);
int menu_timeout(void *owner, const char *event, const char *argument);
int display_timeout(void *owner, const char *event, const char *argument);
int edit_timeout(void *owner, const char *event, const char *argument);
int menu_menu(void *owner, const char *event, const char *argument);
int display_menu(void *owner, const char *event, const char *argument);
int edit_menu(void *owner, const char *event, const char *argument);
int error_menu(void *owner, const char *event, const char *argument);
int display_keyPress(void *owner, const char *event, const char *argument);
int display_enter_key(void *owner, const char *event, const char *argument);
int edit_inputing(void *owner, const char *event, const char *argument);
int edit_pound_key(void *owner, const char *event, const char *argument);
int edit_back_space_key(void *owner, const char *event, const char *argument);
int edit_enter(void *owner, const char *event, const char *argument);
int edit_inputed(void *owner, const char *event, const char *argument);
int error_return(void *owner, const char *event, const char *argument);
int error_exit(void *owner, const char *event, const char *argument);
int close_return(void *owner, const char *event, const char *argument);
int close_exit(void *owner, const char *event, const char *argument);
int exit_exit(void *owner, const char *event, const char *argument);
int exit_return(void *owner, const char *event, const char *argument);

// Replaces the handler of `event` in the menu, display and edit tables: 0,
// or -1 when a table has no such event.
int browser_register_event_callback(const char *event, ui_event_fn handler);
