#include "protocol/jev_const.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/output.h"
#include "config/settings.h"
#include "crypto/ciplib.h"
#include "crypto/md5.h"
#include "crypto/twofish.h"

// The width checks below guard against our own bugs; they stay on in release builds.
#undef NDEBUG
#include <cassert>

const char* const BoolConst[2] = {"0", "1"};

namespace {

constexpr int kBlockSize = 16;

// The feedback register starts as the encryption of this block; every peer uses the same one.
constexpr unsigned char kInitialBlock[kBlockSize] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

// The message key: the SHA-1 digest of keyText as a 192-bit key whose last four bytes are zero.
void PrepareMessageKey(const String& keyText, Twofish_key* key) {
  THash_SHA sha;
  const char* text = keyText.Data() != nullptr ? keyText.Data() : "";
  unsigned char digest[20];
  std::memcpy(digest, sha.GetHash(text, keyText.Length()), sizeof(digest));
  Twofish_prepare_key(digest, sizeof(digest), key);
}

// The message keys prepared last on this thread, by key text. A request uses the password's key
// (the same for every request) and its session key twice (request and reply), so two entries
// save two of the three preparations.
class MessageKeyCache {
 public:
  const Twofish_key& Get(const String& keyText) {
    const char* text = keyText.Data() != nullptr ? keyText.Data() : "";
    size_t length = static_cast<size_t>(keyText.Length());
    for (Entry& e : entries_) {
      if (e.valid && e.text.size() == length && std::memcmp(e.text.data(), text, length) == 0) {
        e.lastUse = ++uses_;
        return e.key;
      }
    }
    Entry& e = entries_[0].lastUse <= entries_[1].lastUse ? entries_[0] : entries_[1];
    e.valid = false;
    e.text.assign(text, length);
    PrepareMessageKey(keyText, &e.key);
    e.valid = true;
    e.lastUse = ++uses_;
    return e.key;
  }

 private:
  struct Entry {
    bool valid = false;
    unsigned long long lastUse = 0;
    std::string text;
    Twofish_key key;
  };
  Entry entries_[2];
  unsigned long long uses_ = 0;
};

const Twofish_key& MessageKey(const String& keyText) {
  thread_local MessageKeyCache cache;
  return cache.Get(keyText);
}

// Decrypting, every register is known in advance (it is made of ciphertext only), so four
// positions are computed at a time with interleaved block encryptions.
void DecryptFeedback(const Twofish_key& key, const unsigned char* in, unsigned char* out, int n,
                     unsigned char* staging) {
  int head = n < kBlockSize ? n : kBlockSize;
  std::memcpy(staging + kBlockSize, in, static_cast<size_t>(head));
  auto reg = [&](int i) { return i < kBlockSize ? staging + i : in + i - kBlockSize; };
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const unsigned char* regs[4] = {reg(i), reg(i + 1), reg(i + 2), reg(i + 3)};
    unsigned char ks[4];
    Twofish_encrypt_first_bytes_x4(&key, regs, ks);
    for (int j = 0; j < 4; ++j) out[i + j] = static_cast<unsigned char>(in[i + j] ^ ks[j]);
  }
  for (; i < n; ++i) {
    out[i] = static_cast<unsigned char>(in[i] ^ Twofish_encrypt_first_byte(&key, reg(i)));
  }
}

void RunFeedback(const String& keyText, const unsigned char* in, unsigned char* out, int n,
                 bool encrypt) {
  const Twofish_key& key = MessageKey(keyText);
  unsigned char staging[2 * kBlockSize];
  Twofish_encrypt(&key, kInitialBlock, staging);
  if (encrypt) {
    Twofish_cfb8_encrypt(&key, staging, in, out, n);
  } else {
    DecryptFeedback(key, in, out, n, staging);
  }
}

String Cipher(const String& data, const String& keyText, bool encrypt) {
  String result;
  int n = data.Length();
  if (n <= 0) return result;
  result.SetLength(n);
  RunFeedback(keyText, reinterpret_cast<const unsigned char*>(data.Data()),
              reinterpret_cast<unsigned char*>(result.Data()), n, encrypt);
  return result;
}

// Compares n bytes without an early exit, so the time taken does not tell where they differ.
bool SameBytes(const char* a, const char* b, int n) {
  unsigned char diff = 0;
  for (int i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

const char* CString(String& s) {
  s.SetZero();
  return s.Data() != nullptr ? s.Data() : "";
}

const char* OrEmpty(const char* s) { return s != nullptr ? s : ""; }

int Digits(const char* p, int count) {
  int v = 0;
  for (int i = 0; i < count; ++i) v = v * 10 + (p[i] - '0');
  return v;
}

}  // namespace

String EncodePswd(const String& password) {
  String result;
  if (password.Length() == 0) return result;
  MD5 ctx;
  MD5Open(&ctx);
  MD5Digest(&ctx, password.Data(), static_cast<unsigned>(password.Length()));
  unsigned char digest[16];
  MD5Close(&ctx, digest);
  result.CopyData(reinterpret_cast<const char*>(digest), sizeof(digest));
  return result;
}

String EncodeData(const String& data, const String& keyText, int lengthWidth) {
  String cipherText = Cipher(data, keyText, true);
  if (lengthWidth == 0 || cipherText.Length() == 0) return cipherText;
  String result = EncodeLength(cipherText, lengthWidth);
  result += cipherText;
  return result;
}

String DecodeData(const String& data, const String& keyText) {
  return Cipher(data, keyText, false);
}

String EncodeLength(const String& s, int width) {
  unsigned digits = static_cast<unsigned>(width);
  int32_t len = s.Length();
  // clang-format off
  assert(digits<=sizeof(len));
  // clang-format on
  char bytes[sizeof(len)];
  for (unsigned i = 0; i < digits; ++i) {
    bytes[i] = static_cast<char>((static_cast<uint32_t>(len) >> (8 * i)) & 0xFF);
  }
  String result;
  if (digits > 0) result.CopyData(bytes, static_cast<int>(digits));
  return result;
}

int DecodeLength(const char* p, int width) {
  unsigned digits = static_cast<unsigned>(width);
  // clang-format off
  assert(digits<=sizeof(int));
  // clang-format on
  uint32_t v = 0;
  for (unsigned i = 0; i < digits; ++i) {
    v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  }
  return static_cast<int>(v);
}

int CXRequest::WholePacket() const {
  if (Length() < SIZELEN_MINIMUM) return 0;
  long long announced = DecodeLength(Data() + OFFSET_PACKET - 1, 4);
  if (announced > kMaxPacketLength) return 1;
  return Length() >= announced + 4 ? 1 : 0;
}

int CXRequest::ParseInitRequest(const String& password, const IpAddress& peer) {
  sessionKey = String();
  const long long received = Length();
  // The packet diagnostics are dropped unless verbose debugging is on: asked once, not per line.
  const bool debug = CurrentSettings()->verboseDebug != 0;
  if (debug)
    showmessage("<-- TCP packet size: %d\n", peer, MsgDebug, 1, static_cast<int>(received));
  if (received < SIZELEN_MINIMUM) return 0;
  const char* raw = Data();

  long long packetLen = DecodeLength(raw + OFFSET_PACKET - 1, 4);
  if (debug)
    showmessage("<-- JEV packet size: %d\n", peer, MsgDebug, 1, static_cast<int>(packetLen));
  if (packetLen > kMaxPacketLength || received != packetLen + 4) return 0;

  long long pswdLen = DecodeLength(raw + OFFSET_PSWD - 1, SIZELEN_PSWD);
  if (debug) showmessage("<-- Pswd size: %d\n", peer, MsgDebug, 1, static_cast<int>(pswdLen));
  if (received < SIZELEN_MINIMUM + pswdLen) return 0;

  long long keyLen = DecodeLength(raw + OFFSET_KEY - 1 + pswdLen, SIZELEN_KEY);
  if (debug) showmessage("<-- Key size: %d\n", peer, MsgDebug, 1, static_cast<int>(keyLen));
  if (received < SIZELEN_MINIMUM + pswdLen + keyLen) return 0;

  long long requestLen = DecodeLength(raw + OFFSET_REQUEST - 1 + pswdLen + keyLen, SIZELEN_REQUEST);
  if (debug) showmessage("<-- Req size: %d\n", peer, MsgDebug, 1, static_cast<int>(requestLen));
  if (requestLen < 0 || received < SIZELEN_MINIMUM + pswdLen + keyLen + requestLen) return 0;

  const char* auth = raw + OFFSET_AUTH - 1;
  if (static_cast<unsigned char>(auth[0]) != kPacketSignature[0] ||
      static_cast<unsigned char>(auth[1]) != kPacketSignature[1]) {
    return 0;
  }

  String proof = EncodePswd(password);
  const char* pswdField = raw + OFFSET_PSWD - 1 + SIZELEN_PSWD;
  if (proof.Length() != pswdLen || !SameBytes(proof.Data(), pswdField, proof.Length())) {
    if (debug) showmessage("<-- Wrong password or MD5 error\n", peer, MsgDebug, 0);
    return 0;
  }

  String keyField;
  keyField.CopyData(raw + OFFSET_KEY - 1 + pswdLen + SIZELEN_KEY, static_cast<int>(keyLen));
  String requestField;
  requestField.CopyData(raw + OFFSET_REQUEST - 1 + pswdLen + keyLen + SIZELEN_REQUEST,
                        static_cast<int>(requestLen));
  sessionKey = DecodeData(keyField, password);
  String::operator=(DecodeData(requestField, sessionKey));
  return 1;
}

String CXRequest::GetParam(int n, int trim) const {
  String result;
  const char* p = Data();
  int len = Length();
  int pos = 0;
  if (n < 1) n = 1;
  for (int passed = 0; passed < n - 1; ++passed) {
    const void* lf =
        pos < len ? std::memchr(p + pos, '\n', static_cast<size_t>(len - pos)) : nullptr;
    if (lf == nullptr) return result;
    pos = static_cast<int>(static_cast<const char*>(lf) - p) + 1;
  }
  if (pos >= len) return result;
  const void* lf = std::memchr(p + pos, '\n', static_cast<size_t>(len - pos));
  int end = lf != nullptr ? static_cast<int>(static_cast<const char*>(lf) - p) : len;
  result.CopyData(p + pos, end - pos);
  if (trim != 0) result.TrimBlanks();
  return result;
}

int CXRequest::GetParamsCount() const {
  int count = 0;
  const char* p = Data();
  for (int i = 0; i < Length(); ++i) count += p[i] == '\n' ? 1 : 0;
  return count;
}

String CXRequest::GetNamedParam(const char* name) const {
  int count = GetParamsCount();
  for (int n = 1; n <= count; ++n) {
    String line = GetParam(n, 1);
    int eq = line.Pos('=');
    if (eq == 0) continue;
    String key = line.Copy(1, eq - 1);
    if (key.TrimBlanks() == OrEmpty(name)) {
      return line.Copy(eq + 1, line.Length() - eq).TrimBlanks();
    }
  }
  return String();
}

int jevDecodeInt(const char* s) { return std::atoi(OrEmpty(s)); }
int jevDecodeInt(String s) { return jevDecodeInt(CString(s)); }

int jevDecodeInt(const char* s, int* out) {
  if (!isdecimalnum(OrEmpty(s))) return 0;
  *out = std::atoi(OrEmpty(s));
  return 1;
}
int jevDecodeInt(String s, int* out) { return jevDecodeInt(CString(s), out); }

long long jevDecodeInt64(const char* s) { return std::atoll(OrEmpty(s)); }
long long jevDecodeInt64(String s) { return jevDecodeInt64(CString(s)); }

int jevDecodeInt64(const char* s, long long* out) {
  if (!isdecimalnum(OrEmpty(s))) return 0;
  *out = std::atoll(OrEmpty(s));
  return 1;
}
int jevDecodeInt64(String s, long long* out) { return jevDecodeInt64(CString(s), out); }

double jevDecodeReal(const char* s) { return std::atof(OrEmpty(s)); }
double jevDecodeReal(String s) { return jevDecodeReal(CString(s)); }

int jevDecodeBool(const char* s) { return std::strcmp(OrEmpty(s), "1") == 0 ? 1 : 0; }
int jevDecodeBool(String s) { return jevDecodeBool(CString(s)); }

tm jevDecodeTime(const char* s) {
  tm t{};
  if (s == nullptr || std::strlen(s) != 14) return t;
  t.tm_mday = Digits(s, 2);
  t.tm_mon = Digits(s + 2, 2);
  t.tm_year = Digits(s + 4, 4);
  t.tm_hour = Digits(s + 8, 2);
  t.tm_min = Digits(s + 10, 2);
  t.tm_sec = Digits(s + 12, 2);
  return t;
}
tm jevDecodeTime(String s) { return jevDecodeTime(CString(s)); }

void JEVReply::InitPacket(const char* text, const String& key) {
  String::operator=(String());
  if (text != nullptr) {
    String::operator=(text);
    AddChar('\n');
  }
  sessionKey = key;
}

String& JEVReply::SetResult(const char* code) {
  String::operator=(String());
  if (code != nullptr) {
    String::operator=(code);
    AddChar('\n');
  }
  return *this;
}

void JEVReply::CommandSeparatorCheck() {
  if (Length() > 0 && (*this)[Length()] != '\n') AddChar('\n');
}

void JEVReply::AddStringParam(const char* s, int encode) {
  CommandSeparatorCheck();
  if (s != nullptr) {
    if (encode != 0) {
      String::operator+=(jevEncodeStrings(s, 0));
    } else {
      AddData(s, -1);
    }
  }
  AddChar('\n');
}

void JEVReply::AddStringParam(const String& s, int encode) {
  CommandSeparatorCheck();
  String::operator+=(encode != 0 ? jevEncodeStrings(s) : s);
  AddChar('\n');
}

void JEVReply::AddIntParam(int v) { AddVarParams("%d", v); }
void JEVReply::AddIntParam(long long v) { AddVarParams("%6lld", v); }
void JEVReply::AddRealParam(double v) { AddVarParams("%6.4f", v); }
void JEVReply::AddBoolParam(int v) { AddStringParam(BoolConst[v != 0 ? 1 : 0], 0); }

void JEVReply::AddTimeParam(const tm& t) {
  AddVarParams("%2.2d%2.2d%4.4d%2.2d%2.2d%2.2d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900,
               t.tm_hour, t.tm_min, t.tm_sec);
}

void JEVReply::AddTimeParam(const long& t) {
  time_t calendar = static_cast<time_t>(t);
  tm local{};
  if (localtime_r(&calendar, &local) == nullptr) local = tm{};
  AddTimeParam(local);
}

void JEVReply::AddVarParams(const char* format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  int needed = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (needed < 0 || needed > static_cast<int>(sizeof(line))) return;
  AddStringParam(line, 0);
}

void JEVReply::FinalizePacket() {
  CommandSeparatorCheck();
  AddChar('\r');
  String::operator=(EncodeData(*this, sessionKey, 4));
}
