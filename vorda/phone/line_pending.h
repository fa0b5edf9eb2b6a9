// The line's pending calls as the user interface sees them, and the
// registration identity behind a selected line key.
#pragma once

struct call;
struct contact;
struct line;

// The pending-call report: with pending-lbc every pending call on its line
// key; otherwise the first pending call, or none, and the LEDs. 0, -1 for
// no line.
int line_show_pending_call(line *l);
// klist_do visitor: "LINE%d INCOMING|PENDING <number>" (or "LINE1 ... P2P")
// for one pending call of `l`, when the mode names its account. 0.
int show_pending_call(call *c, line *l);
// The binding behind the line's line_key: with mul-svr the first binding of
// the group's account whose i_id is line_key + 1, else the binding with id
// line_key - 1 of the line's current account. nullptr when there is none.
contact *get_contact_by_id(line *l);
