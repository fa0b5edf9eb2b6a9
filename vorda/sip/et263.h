// et263 wrapping: a keyless rearrangement of the first bytes of a datagram.
// Every kind is its own inverse, so sending and receiving run the same code.
#pragma once

struct et263_converter;

struct et263_ops {
    void (*release)(et263_converter *self);
    // Rearranges the first bytes of `data` (at most `depth` of its `length`).
    // 0, or -1 with nothing changed when `depth` is below the kind's unit.
    int (*scramble)(et263_converter *self, char *data, int length, int depth);
    int (*unscramble)(et263_converter *self, char *data, int length, int depth);
};

struct et263_converter {
    const et263_ops *ops;
};

extern const et263_ops convert_16_ops;
extern const et263_ops convert_8_ops;
extern const et263_ops parity_exchange_16_ops;
extern const et263_ops parity_exchange_8_ops;

// A new converter, or nullptr (logged) when memory runs out.
et263_converter *create_convert_16(void);
et263_converter *create_convert_8(void);
et263_converter *create_parity_exchange_16(void);
et263_converter *create_parity_exchange_8(void);

// Scrambles (or unscrambles: the same) `data` in place when gi_et263_crypt is
// on. The kind is taken from gi_et263_crypt_t on the first call and kept for
// the life of the process.
int et263_crypt(char *data, int length);
