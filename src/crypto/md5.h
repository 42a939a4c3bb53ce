// MD5 message digest (RFC 1321): the password proof and the check of an uploaded executable.
#pragma once

// A digest in progress: state words, the message length in bits (low word first) and the
// partial block.
struct MD5 {
  unsigned int state[4];
  unsigned int count[2];
  unsigned char buffer[64];
};

// Starts a digest.
void MD5Open(MD5* ctx);
// Adds n bytes of data; may be called any number of times.
void MD5Digest(MD5* ctx, const void* data, unsigned n);
// Pads, writes the 16 digest bytes to out, then zeroes the whole context.
void MD5Close(MD5* ctx, unsigned char* out);
