// VOS wrapping: an 8-byte header, the account's identifier in clear and the
// SIP text under RC4 keyed with that account's password.
#pragma once

#include <cstddef>

enum : int {
    VOS_HEADER_SIZE = 8,    // protocol id, reserve, algorithm, length
    VOS_ID_HEADER_SIZE = 2, // identifier type and length
    VOS_PROTOCOL_ID = 0x4B53,
    VOS_ALGORITHM_RC4 = 1,
    VOS_ID_MAX = 127,        // longest identifier a wrapping sends
    VOS_ID_TEXT_MAX = 255,   // longest a record holds (the length byte's range)
    VOS_LENGTH_MAX = 0xFFFF, // the header's length field
};

// One wrapping or unwrapping: who, the key and the wrapped datagram.
struct vos_crypt {
    char id[VOS_ID_TEXT_MAX + 1];
    char *password; // a copy, wiped when released
    char *out;      // the wrapped datagram (wrapping only)
    int out_size;
};

// Wraps the malloc'd datagram at *buffer_ref, replacing that buffer: the new
// length, or -1 with the datagram unchanged (it then goes out unwrapped).
int vos_encrypt(char **buffer_ref, int length);

// Unwraps *buffer_ref in place (the text then NUL-ended); on failure the
// buffer is left as it came and the length stays what it was.
void vos_decrypt(char **buffer_ref, int length);

// The To user of a response or the From user of a request ("" without one),
// in a static buffer; nullptr when the text is not SIP or the user is longer
// than VOS_ID_MAX. Parses with the SIP stack, so a phone must have started it.
const char *get_vos_id_by_msg(const char *text, std::size_t length);
// The password of the current phone's binding with these dial digits;
// nullptr when no account has them.
const char *get_vos_passwd_by_id(const char *identifier);

// nullptr when either text is missing or too long, or memory runs out.
vos_crypt *create_voscrypt(const char *identifier, const char *password);
// Builds the wrapped datagram of the `length` bytes at *payload_ref in the
// record and points *payload_ref at it: its size, or -1 (too long, no memory).
int vos_crypt_encrypt(vos_crypt *record, char **payload_ref, int length);
// Checks the wrapping of the `length` bytes at *buffer_ref and deciphers the
// SIP text in place, pointing *buffer_ref at it: its length, or -1.
int vos_crypt_decrypt(char **buffer_ref, int length);
// Frees the record and what it holds; -1 for none.
int vos_crypt_release(vos_crypt *record);
