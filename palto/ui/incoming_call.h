// An incoming call's screen, shared by the idle, dialling, call, contrast
// and release states.
#pragma once

struct palto_struct;

// "OnIncomingCall": `text` is "number,name" (')' dropped), in multi-account
// modes "#<line><number>,...". Shows the ring screen on channel 2 and
// enters "IN CALLING STATE". 0.
int palto_handle_incoming_call(void *palto, const char *event, const char *text);
// Splits `text` at its first ',' into `number` and `name`, each of
// PALTO_TEXT_LEN bytes (longer parts are cut), dropping ')'; an empty
// number makes the name "UNKNOWN".
void parse_incoming_caller(const char *text, char *number, char *name);
