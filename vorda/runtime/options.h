// Global settings of vorda that switch and tune the datagram wrappings and the
// SRV look-up. The command line sets them; these are their initial values.
#pragma once

// Wrapping switches: at most one runs on a datagram, 0 = off.
extern int gi_fast_crypt;
extern int gi_rc4_crypt;
extern int gi_et263_crypt;
extern int gi_avs_crypt;
extern int gi_n2c_crypt;

// RC4 key text; the empty text keys RC4 as the one-byte key 0.
extern const char *gs_rc4_key;

// et263 kind (2 byte reversal, 3 half-word exchange, 4 byte-pair exchange,
// anything else half-word reversal) and the number of leading bytes it works on.
extern int gi_et263_crypt_t;
extern int gi_et263_crypt_l;

// SRV look-up switch; the look-up has no caller yet, so nothing reads it.
extern int gi_srv;

// Drops datagrams that match the built-in spam pattern; 0 = off.
extern int gi_spam_filter;
// VOS wrapping switch (keyed by the account the datagram names); 0 = off.
extern int gi_vos_crypt;
