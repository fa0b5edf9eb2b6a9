// VOS wrapping: an 8-byte header, the account's identifier in clear and the
// SIP text under RC4 keyed with that account's password.
#pragma once

// Wraps the malloc'd datagram at *buffer_ref, replacing that buffer: the new
// length, or -1 with the datagram unchanged (it then goes out unwrapped).
int vos_encrypt(char **buffer_ref, int length);

// Unwraps *buffer_ref in place (the text then NUL-ended); on failure the
// buffer is left as it came and the length stays what it was.
void vos_decrypt(char **buffer_ref, int length);
