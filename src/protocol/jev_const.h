// The wire protocol: request and reply frames, the password proof, the byte-stream cipher that
// protects session keys, requests and replies, reading request parameters and building replies.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <functional>

#include "base/dzstring.h"
#include "net/address.h"

// Layout of a request packet. OFFSET_ values are 1-based String positions; the positions of
// the key and request fields move by the password length P (and the key length K).
inline constexpr int32_t OFFSET_PACKET = 1;
inline constexpr int32_t SIZELEN_AUTH = 2;
inline constexpr int32_t SIZELEN_PSWD = 2;
inline constexpr int32_t SIZELEN_KEY = 2;
inline constexpr int32_t SIZELEN_REQUEST = 4;
inline constexpr int32_t OFFSET_AUTH = OFFSET_PACKET + 4;
inline constexpr int32_t OFFSET_PSWD = OFFSET_AUTH + SIZELEN_AUTH;
inline constexpr int32_t OFFSET_KEY = OFFSET_PSWD + SIZELEN_PSWD;
inline constexpr int32_t OFFSET_REQUEST = OFFSET_KEY + SIZELEN_KEY;
// A packet whose password, key and request fields are empty.
inline constexpr int32_t SIZELEN_MINIMUM =
    4 + SIZELEN_AUTH + SIZELEN_PSWD + SIZELEN_KEY + SIZELEN_REQUEST;

// The two signature bytes that follow the packet length.
inline constexpr unsigned char kPacketSignature[2] = {0x03, 0x12};
// A request packet announcing more than this many bytes after its length field is invalid:
// WholePacket reports it complete at once and ParseInitRequest rejects it.
inline constexpr int32_t kMaxPacketLength = 1 << 20;

// The texts of a 0/1 flag: "0" and "1".
extern const char* const BoolConst[2];

// The 16 raw MD5 digest bytes of password; an empty password gives an empty result.
String EncodePswd(const String& password);
// Twofish in 8-bit cipher feedback under the SHA-1 digest of keyText. lengthWidth 0: the
// ciphertext alone; 1 to 4: preceded by EncodeLength(ciphertext, lengthWidth). Empty data gives
// an empty result (no prefix).
String EncodeData(const String& data, const String& keyText, int lengthWidth);
// The inverse of EncodeData with lengthWidth 0; the result has the length of data.
String DecodeData(const String& data, const String& keyText);
// The low width bytes of s.Length(), least significant first. width > 4 asserts.
String EncodeLength(const String& s, int width);
// Reads a little-endian length: width 4 signed 32-bit, 2 unsigned 16-bit, 1 unsigned byte,
// 0 gives 0. width > 4 asserts.
int DecodeLength(const char* p, int width);

// A received request: first the raw bytes collected from the connection, after a successful
// ParseInitRequest the decrypted request text; plus the session key.
class CXRequest : public String {
 public:
  CXRequest() = default;
  explicit CXRequest(const String& text) : String(text) {}

  // Replace the text; the session key is left alone.
  CXRequest& operator=(const String& s) {
    String::operator=(s);
    return *this;
  }
  CXRequest& operator=(const char* s) {
    String::operator=(s);
    return *this;
  }

  // Non-zero when the bytes held form a complete packet (at least 14 bytes and at least the
  // announced length + 4), or when the announced length is out of range (the parse rejects it).
  int WholePacket() const;
  // Checks the frame and the password proof, then decrypts the session key and the request
  // text, which replaces the raw bytes. 1 on success, 0 on any failure (the bytes are left as
  // they were). peer is used only in the verbose-debug diagnostics.
  int ParseInitRequest(const String& password, const IpAddress& peer);
  String GetSessionKey() const { return sessionKey; }

  // The n-th line (1-based; n <= 1 gives the first) without its LF; empty when the text has
  // fewer lines. trim != 0 applies String::TrimBlanks: blanks and control bytes go, the bytes of
  // UTF-8 letters at the ends stay.
  String GetParam(int n, int trim) const;
  // The number of LF bytes in the text.
  int GetParamsCount() const;
  // The trimmed value (TrimBlanks) of the first line "name = value" among lines
  // 1..GetParamsCount() whose trimmed name equals name exactly; empty when there is none.
  String GetNamedParam(const char* name) const;

  String sessionKey;
  // Set by the dispatcher for a request that came over a connection: true once its client has
  // gone, so that a long scan can stop. Empty for a request without a client.
  std::function<bool()> clientGone;
};

// Value decoders. The forms without out-parameter return the C library's conversion unchecked;
// the forms with one return 1 and set *out only when the text holds nothing but decimal digits
// and '-' (the empty text included), else 0 with *out unchanged.
int jevDecodeInt(const char* s);
int jevDecodeInt(String s);
int jevDecodeInt(const char* s, int* out);
int jevDecodeInt(String s, int* out);
long long jevDecodeInt64(const char* s);
long long jevDecodeInt64(String s);
int jevDecodeInt64(const char* s, long long* out);
int jevDecodeInt64(String s, long long* out);
double jevDecodeReal(const char* s);
double jevDecodeReal(String s);
// 1 only for the exact text "1".
int jevDecodeBool(const char* s);
int jevDecodeBool(String s);
// DDMMYYYYhhmmss into the record as written (month 1-12, four-digit year, no validation);
// any other length gives a record of zeros.
tm jevDecodeTime(const char* s);
tm jevDecodeTime(String s);

// A reply under construction: the reply text plus the session key it will be encrypted with.
class JEVReply : public String {
 public:
  JEVReply() = default;

  // Replace the text; the session key is left alone.
  JEVReply& operator=(const String& s) {
    String::operator=(s);
    return *this;
  }
  JEVReply& operator=(const char* s) {
    String::operator=(s);
    return *this;
  }

  // The text becomes text + LF (empty when text is null); stores the session key.
  void InitPacket(const char* text, const String& key);
  // Replaces the text with code + LF (empty when code is null); returns the text so that the
  // caller can append the result text with +=.
  String& SetResult(const char* code);
  // Appends LF unless the text is empty or already ends with LF.
  void CommandSeparatorCheck();

  void AddStringParam(const char* s, int encode);  // encode != 0: line-break escapes
  void AddStringParam(const String& s, int encode);
  void AddIntParam(int v);        // "%d"
  void AddIntParam(long long v);  // "%6lld"
  void AddRealParam(double v);    // "%6.4f"
  void AddBoolParam(int v);       // "1" or "0"
  // DDMMYYYYhhmmss of a broken-down time as localtime_r gives it (tm_mon 0-11, tm_year - 1900).
  void AddTimeParam(const tm& t);
  void AddTimeParam(const long& t);  // calendar time, shown in local time
  // printf into 2048 bytes: a line needing exactly 2048 characters is cut to 2047, a longer one
  // is dropped.
  void AddVarParams(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Ends the text with CR and replaces it with the packet to send: the 4-byte length and the
  // text encrypted under the session key.
  void FinalizePacket();

  String sessionKey;
};
