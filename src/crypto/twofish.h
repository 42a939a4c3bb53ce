// The Twofish block cipher (16-byte blocks, keys of 0 to 32 bytes) with its start-up self-tests.
#pragma once

#include <cstdint>

// An expanded key: the four key-dependent S-boxes, each already combined with its column of the
// MDS matrix, then the 40 round subkeys. Each caller owns its own for one operation.
struct Twofish_key {
  uint32_t s[4][256];
  uint32_t K[40];
};

// Checks the platform, builds the fixed tables and runs the known-answer, chained and
// odd-sized-key self-tests; any failure ends the process through Twofish_fatal. Must run
// before the first key is prepared, while the process has one thread; later calls do nothing.
void Twofish_initialise();

// Expands len key bytes (0 to 32) into xkey. Shorter keys are zero-padded to 16, 24 or 32
// bytes. A bad len, or a call before Twofish_initialise, ends the process through Twofish_fatal.
void Twofish_prepare_key(const unsigned char* key, int len, Twofish_key* xkey);

// Encrypts or decrypts one 16-byte block; in and out may be the same buffer.
void Twofish_encrypt(const Twofish_key* xkey, const unsigned char* in, unsigned char* out);
void Twofish_decrypt(const Twofish_key* xkey, const unsigned char* in, unsigned char* out);

// The first byte of the encryption of one 16-byte block, as Twofish_encrypt would write it to
// out[0]. Cheaper than the whole block: the final half-round does not touch that byte.
unsigned char Twofish_encrypt_first_byte(const Twofish_key* xkey, const unsigned char* in);

// The first byte of the encryptions of four independent 16-byte blocks in[0..3], into
// out[0..3]. The four computations are interleaved so their table lookups overlap.
void Twofish_encrypt_first_bytes_x4(const Twofish_key* xkey, const unsigned char* const in[4],
                                    unsigned char out[4]);

// 8-bit cipher feedback encryption of n bytes of in into out (which may not overlap), starting
// from the 16-byte register reg: each output byte is the input byte xored with the first byte
// of the register's encryption, and then enters the register from the right, the register's
// first byte leaving it. The register stays in four words, and the first two rounds of each
// block, which need only the register's first 15 bytes and a few steps for its last, are
// computed while the block before is still under way.
void Twofish_cfb8_encrypt(const Twofish_key* xkey, const unsigned char reg[16],
                          const unsigned char* in, unsigned char* out, int n);

// Writes "\nTwofish fatal error: <msg>\nProcess terminated\n" to standard error and ends the
// process with exit status 3.
[[noreturn]] void Twofish_fatal(const char* msg);
