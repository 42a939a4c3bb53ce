// CRC-32 of file contents and SHA-1 of key texts.
#pragma once

#include <cstddef>

// CRC-32 with the reflected polynomial 0xEDB88320. The running value starts at 0xFFFFFFFF and
// is reported without the final inversion, so GetCRC is the complement of the common CRC-32
// (the nine characters 123456789 give 0x340BC6D9; no bytes give 0xFFFFFFFF).
class TCRC32 {
 public:
  // Builds the table, then InitCRC().
  TCRC32();

  // Running value = 0xFFFFFFFF.
  void InitCRC();
  // Folds one byte into the running value.
  void UpdateCRC(unsigned char b);
  // Folds n bytes of p; n == -1 means up to the NUL of p. A null p or another negative n
  // changes nothing.
  void UpdateCRC(const char* p, int n);
  // The running value, not inverted.
  unsigned int GetCRC() const { return crc; }
  // InitCRC(), UpdateCRC(p, n), GetCRC() in one call.
  unsigned int GetBlockCRC(const char* p, int n);

  unsigned int table[256];
  unsigned int crc;
};

// The running-value step behind TCRC32 for n bytes: takes and returns the non-inverted value.
// CrcUpdate picks the fastest path this processor offers; the others are the individual paths,
// exposed so that each can be checked on its own.
unsigned int CrcUpdate(unsigned int crc, const unsigned char* p, size_t n);
// Slicing-by-16 over the standard table; runs everywhere.
unsigned int CrcUpdateSliced(unsigned int crc, const unsigned char* p, size_t n);
// Carry-less multiplication folding; only call it when CrcHasClmul() is true.
unsigned int CrcUpdateClmul(unsigned int crc, const unsigned char* p, size_t n);
// True when the processor offers carry-less multiplication and SSE4.1.
bool CrcHasClmul();
// The same folding on 512-bit registers; only call it when CrcHasVpclmul() is true.
unsigned int CrcUpdateVpclmul(unsigned int crc, const unsigned char* p, size_t n);
// True when the processor (and the system) offer AVX-512 and its carry-less multiplication.
bool CrcHasVpclmul();

// x with its four bytes in reverse order.
unsigned int REVERSE32(unsigned int x);

// SHA-1 (FIPS 180-1). A hash runs Init, any number of Update calls, then Final; the digest is
// then the 20 bytes from chain[0] on. Final without a hash in progress, or GetHash(nullptr)
// during one, stops the process through a failed assertion.
class THash_SHA {
 public:
  // Digest size 20, then Init(): a new object is ready to take data.
  THash_SHA();
  ~THash_SHA();
  THash_SHA(const THash_SHA&) = delete;
  THash_SHA& operator=(const THash_SHA&) = delete;

  // Burn(), then the initial chaining values; a hash is in progress.
  void Init();
  // Appends n bytes (runs Init() first when no hash is in progress). A null data or n <= 0
  // adds nothing.
  void Update(const char* data, long n);
  // Pads, compresses and stores the digest; requires a hash in progress.
  void Final();
  // data not null: Init, Update(data, n), Final, and the 20 digest bytes inside this object
  // (valid until the object changes). data null: the digest of the last completed hash;
  // requires that no hash is in progress.
  const char* GetHash(const char* data, long n);
  int GetHashSize() const { return digestSize; }
  // Zeroes counts, buffer and chaining words; no hash in progress. The destructor calls it.
  void Burn();

  int fInitialized;
  int digestSize;
  unsigned int lenHi;
  unsigned int lenLo;
  unsigned int index;
  unsigned int chain[5];
  unsigned char buffer[64];
};
