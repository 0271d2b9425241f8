// MQTT 3.1 / 3.1.1 packet codec (see packet.h for the contracts).
//
// Serialisers first compute the packet's size, compare it with the buffer and
// only then write, so a packet that does not fit leaves the buffer untouched.
// Deserialisers go through a bounded reader that refuses every access past
// the end of the packet, whose end is itself checked against the buffer.
#include "packet.h"

#include <cstring>

using MQTT::Result;

namespace {

// The longest string a two-byte MQTT length prefix can carry. argLength refuses anything longer
// before it is sized into a packet.
const int kMaxStringLength = 65535;

// Length of a string argument, or -1 when it cannot be sent.
int argLength(const MQTTString& s) {
  // MQTTstrlen gives -1 for a C string longer than the maximum remaining length. That case and
  // anything over 65535 both come out as -1, so callers test only one value.
  int len = MQTTstrlen(s);
  return (len < 0 || len > kMaxStringLength) ? -1 : len;
}

// A non-null pointer in either form counts as present, even when its length is 0. Connect uses
// this to set the user name and password flags.
bool isPresent(const MQTTString& s) { return s.cstring != nullptr || s.lenstring.data != nullptr; }

// The C string wins when both forms are set, in the same order MQTTstrlen uses, so the bytes
// written always match the length prefix.
const char* textOf(const MQTTString& s) {
  return s.cstring != nullptr ? s.cstring : s.lenstring.data;
}

// Sequential writer; the caller has checked the total size beforehand.
struct Writer {
  // The next byte to write. It advances past each field and has no bound of its own, so fitSize
  // must have passed first.
  unsigned char* p;

  void byte(unsigned char c) { *p++ = c; }
  // Big-endian, as every MQTT two-byte integer: 300 is written as 0x01 0x2C.
  void int16(unsigned int v) {
    byte(static_cast<unsigned char>((v >> 8) & 0xFF));
    byte(static_cast<unsigned char>(v & 0xFF));
  }
  // A length of 0 skips memcpy, so a null payload pointer with length 0 is never handed to it.
  void bytes(const void* data, int len) {
    if (len > 0) {
      std::memcpy(p, data, static_cast<size_t>(len));
      p += len;
    }
  }
  // The length is taken from MQTTstrlen again, which gives the value argLength checked, so the
  // prefix matches the size already counted.
  void string(const MQTTString& s) {
    int len = MQTTstrlen(s);
    int16(static_cast<unsigned int>(len));
    bytes(textOf(s), len);
  }
  // The type/flags byte is followed by the remaining length, encoded in place in 1 to 4 bytes.
  // Encoding cannot fail here because fitSize already refused an out-of-range rem_len.
  void header(unsigned char first, int rem_len) {
    byte(first);
    int fieldLen = 0;
    MQTTPacket_encode(p, rem_len, &fieldLen);
    p += fieldLen;
  }
};

// Checks the total size of a packet with remaining length `rem_len` against
// `buflen`: Success with the total size in *total when it fits.
Result fitSize(int rem_len, int buflen, int* total) {
  *total = MQTTPacket_len(rem_len);  // -1 when no buffer can hold it
  // For example, rem_len 200 needs a two-byte length field, making a total of 203. A 202-byte
  // buffer then yields BufferTooShort.
  return (*total > 0 && *total <= buflen) ? Result::Success : Result::BufferTooShort;
}

// Bounded sequential reader over [p, end).
struct Reader {
  const unsigned char* p;
  const unsigned char* end;

  int left() const { return static_cast<int>(end - p); }
  bool byte(unsigned char* out) {
    if (left() < 1) return false;
    *out = *p++;
    return true;
  }
  bool int16(unsigned short* out) {
    if (left() < 2) return false;
    *out = static_cast<unsigned short>((p[0] << 8) | p[1]);
    p += 2;
    return true;
  }
  // Nothing is copied: lenstring.data points into the packet buffer and stays valid only while
  // that buffer does. cstring is cleared so that textOf and MQTTstrlen use the pointer and length.
  bool string(MQTTString* out) {
    unsigned short len = 0;
    if (!int16(&len) || left() < len) return false;
    out->cstring = nullptr;
    out->lenstring.len = len;
    out->lenstring.data = reinterpret_cast<char*>(const_cast<unsigned char*>(p));
    p += len;
    return true;
  }
};

// Reads the fixed header: first byte and remaining length. On success the
// reader `body` spans exactly the packet's remaining bytes, which are all
// inside the buffer.
bool openPacket(const unsigned char* buf, int buflen, unsigned char* first, Reader* body) {
  // The first byte and at least one length byte are required.
  if (buf == nullptr || buflen < 2) return false;
  int rem_len = 0;
  int n = 0;
  // Decoding starts after the type byte, and n receives the count of length bytes.
  if (MQTTPacket_decodeBuf(buf + 1, buflen - 1, &rem_len, &n) != Result::Success) return false;
  // Written as a subtraction so nothing can overflow. For example, with buflen 10 and n 1, the
  // body may claim at most 8 bytes.
  if (rem_len > buflen - 1 - n) return false;  // truncated
  *first = buf[0];
  body->p = buf + 1 + n;
  body->end = body->p + rem_len;
  return true;
}

}  // namespace

int MQTTstrlen(const MQTTString& s) {
  if (s.cstring != nullptr) {
    size_t n = std::strlen(s.cstring);
    return n > static_cast<size_t>(MQTTPACKET_MAX_REMAINING_LENGTH) ? -1 : static_cast<int>(n);
  }
  return s.lenstring.data != nullptr ? s.lenstring.len : 0;
}

// A null on either side never compares equal. A length-prefixed string is compared by length
// first, so a mere prefix of b does not match.
bool MQTTPacket_equals(const MQTTString* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  if (a->cstring != nullptr) return std::strcmp(a->cstring, b) == 0;
  int alen = a->lenstring.len;
  if (alen < 0) return false;
  size_t blen = std::strlen(b);
  if (blen != static_cast<size_t>(alen)) return false;
  // For length 0, memcmp is skipped so that a null data pointer is never read.
  return alen == 0 || std::memcmp(a->lenstring.data, b, blen) == 0;
}

// Seven bits go in each byte, lowest group first, with the high bit set on every byte but the
// last. For 321 = 2*128 + 65, the first byte is 65|0x80 = 0xC1 and the second is 0x02.
Result MQTTPacket_encode(unsigned char* buf, int length, int* fieldLen) {
  if (length < 0 || length > MQTTPACKET_MAX_REMAINING_LENGTH) {
    return Result::BadArgument;
  }
  int n = 0;
  do {
    unsigned char digit = static_cast<unsigned char>(length % 128);
    length /= 128;
    if (length > 0) digit |= 0x80;
    buf[n++] = digit;
  } while (length > 0);
  *fieldLen = n;
  return Result::Success;
}

// Reverses encode by adding each 7-bit group times 128^i: C1 02 gives 65 + 2*128 = 321 with
// fieldLen 2. It is Incomplete when buflen ends before a byte with a clear high bit, and Malformed
// when all four bytes have it set.
Result MQTTPacket_decodeBuf(const unsigned char* buf, int buflen, int* value, int* fieldLen) {
  int result = 0;
  int multiplier = 1;
  for (int i = 0; i < 4; ++i) {
    if (i >= buflen) return Result::Incomplete;
    result += (buf[i] & 0x7F) * multiplier;
    if ((buf[i] & 0x80) == 0) {
      *value = result;
      *fieldLen = i + 1;
      return Result::Success;
    }
    multiplier *= 128;
  }
  return Result::Malformed;  // a fifth byte would be needed
}

int MQTTPacket_len(int rem_len) {
  if (rem_len < 0 || rem_len > MQTTPACKET_MAX_REMAINING_LENGTH) return -1;
  // The length field grows by one byte at each power of 128. So rem_len 127 totals 1 + 1 + 127 =
  // 129 bytes, and 128 totals 1 + 2 + 128 = 131.
  int field = rem_len < 128 ? 1 : rem_len < 16384 ? 2 : rem_len < 2097152 ? 3 : 4;
  return 1 + field + rem_len;
}

// ---- Serialisers -----------------------------------------------------------

Result MQTTSerialize_connect(unsigned char* buf, int buflen, int* len,
                             const MQTTPacket_connectData* options) {
  if (options == nullptr) return Result::BadArgument;
  const bool v3 = options->MQTTVersion == 3;
  if (!v3 && options->MQTTVersion != 4) return Result::BadArgument;
  const bool will = options->willFlag != 0;
  const bool user = isPresent(options->username);
  const bool pass = isPresent(options->password);
  // A password without a user name is refused.
  if (pass && !user) return Result::BadArgument;
  if (will && (options->will.qos < 0 || options->will.qos > 2)) {
    return Result::BadArgument;
  }

  // Version 3 writes the six-byte name and version 4 the four-byte name. The length given here
  // must match the string written below.
  const char* protocol = v3 ? "MQIsdp" : "MQTT";
  const int protocolLen = v3 ? 6 : 4;
  // An empty client ID passes with length 0; only an over-long one is refused.
  int idLen = argLength(options->clientID);
  if (idLen < 0) return Result::BadArgument;
  // Protocol name, level, flags, keep-alive; then the payload strings.
  int rem_len = 2 + protocolLen + 1 + 1 + 2 + 2 + idLen;
  // Each payload string adds its two-byte prefix plus its text, in the order the Writer emits them
  // below.
  if (will) {
    int t = argLength(options->will.topicName);
    int m = argLength(options->will.message);
    if (t < 0 || m < 0) return Result::BadArgument;
    rem_len += 2 + t + 2 + m;
  }
  if (user) {
    int u = argLength(options->username);
    if (u < 0) return Result::BadArgument;
    rem_len += 2 + u;
  }
  if (pass) {
    int p = argLength(options->password);
    if (p < 0) return Result::BadArgument;
    rem_len += 2 + p;
  }
  // Only after every argument is checked and the total sized does anything touch buf.
  Result fit = fitSize(rem_len, buflen, len);
  if (fit != Result::Success) return fit;

  // Bit 1 is clean session, bit 2 will, bits 3-4 will QoS, bit 5 will retain, bit 6 password and
  // bit 7 user name. A QoS 1 retained will gives 0x04|0x08|0x20 = 0x2C.
  unsigned char flags = 0;
  if (options->cleansession) flags |= 0x02;
  if (will) {
    flags |= 0x04;
    flags |= static_cast<unsigned char>(options->will.qos << 3);
    if (options->will.retained) flags |= 0x20;
  }
  if (pass) flags |= 0x40;
  if (user) flags |= 0x80;

  Writer w{buf};
  w.header(CONNECT << 4, rem_len);
  w.int16(static_cast<unsigned int>(protocolLen));
  w.bytes(protocol, protocolLen);
  // The protocol level byte is 3 or 4, as checked above.
  w.byte(options->MQTTVersion);
  w.byte(flags);
  w.int16(options->keepAliveInterval);
  w.string(options->clientID);
  if (will) {
    w.string(options->will.topicName);
    w.string(options->will.message);
  }
  if (user) w.string(options->username);
  if (pass) w.string(options->password);
  return Result::Success;
}

Result MQTTSerialize_publish(unsigned char* buf, int buflen, int* len, unsigned char dup, int qos,
                             unsigned char retained, unsigned short packetid, MQTTString topicName,
                             const unsigned char* payload, int payloadlen) {
  if (qos < 0 || qos > 2) return Result::BadArgument;
  // QoS 1 and 2 need a non-zero packet id, because the id is written only for them.
  if (qos > 0 && packetid == 0) return Result::BadArgument;
  if (payloadlen < 0 || (payload == nullptr && payloadlen > 0)) {
    return Result::BadArgument;
  }
  int topicLen = argLength(topicName);
  // An empty or over-long topic name is refused.
  if (topicLen <= 0) return Result::BadArgument;
  int fixedPart = 2 + topicLen + (qos > 0 ? 2 : 0);
  // Compared before adding, so a payload length near INT_MAX cannot overflow rem_len. Too large a
  // payload is reported as not fitting.
  if (payloadlen > MQTTPACKET_MAX_REMAINING_LENGTH - fixedPart) {
    return Result::BufferTooShort;
  }
  int rem_len = fixedPart + payloadlen;
  Result fit = fitSize(rem_len, buflen, len);
  if (fit != Result::Success) return fit;

  // Below the type nibble, bit 3 is dup, bits 1-2 are QoS and bit 0 is retain. QoS 1 retained sets
  // 0x02|0x01.
  unsigned char first = PUBLISH << 4;
  if (dup) first |= 0x08;
  first |= static_cast<unsigned char>(qos << 1);
  if (retained) first |= 0x01;
  Writer w{buf};
  w.header(first, rem_len);
  w.string(topicName);
  if (qos > 0) w.int16(packetid);
  w.bytes(payload, payloadlen);
  return Result::Success;
}

namespace {

// Shared by subscribe and unsubscribe: the packet id, then each filter, with a requested QoS byte
// after each filter only for SUBSCRIBE. Every filter must be non-empty.
Result serializeFilterList(unsigned char* buf, int buflen, int* len, unsigned char type,
                           unsigned char dup, unsigned short packetid, int count,
                           const MQTTString topicFilters[], const int requestedQoSs[]) {
  if (packetid == 0 || count < 1 || topicFilters == nullptr) {
    return Result::BadArgument;
  }
  const bool withQoS = type == SUBSCRIBE;
  if (withQoS && requestedQoSs == nullptr) return Result::BadArgument;
  // A long long plus the limit test on each pass keeps the running sum over many filters from
  // overflowing.
  long long rem_len = 2;
  for (int i = 0; i < count; ++i) {
    int filterLen = argLength(topicFilters[i]);
    if (filterLen <= 0) return Result::BadArgument;
    if (withQoS && (requestedQoSs[i] < 0 || requestedQoSs[i] > 2)) {
      return Result::BadArgument;
    }
    rem_len += 2 + filterLen + (withQoS ? 1 : 0);
    if (rem_len > MQTTPACKET_MAX_REMAINING_LENGTH) {
      return Result::BufferTooShort;
    }
  }
  Result fit = fitSize(static_cast<int>(rem_len), buflen, len);
  if (fit != Result::Success) return fit;

  // Both packets carry the mandatory header flags 0010 (QoS 1).
  unsigned char first = static_cast<unsigned char>((type << 4) | 0x02);
  if (dup) first |= 0x08;
  Writer w{buf};
  w.header(first, static_cast<int>(rem_len));
  w.int16(packetid);
  for (int i = 0; i < count; ++i) {
    w.string(topicFilters[i]);
    if (withQoS) w.byte(static_cast<unsigned char>(requestedQoSs[i]));
  }
  return Result::Success;
}

// A packet with no body: two bytes, the type byte and a zero remaining length.
Result serializeEmpty(unsigned char* buf, int buflen, int* len, unsigned char type) {
  Result fit = fitSize(0, buflen, len);
  if (fit != Result::Success) return fit;
  Writer w{buf};
  w.header(static_cast<unsigned char>(type << 4), 0);
  return Result::Success;
}

}  // namespace

Result MQTTSerialize_subscribe(unsigned char* buf, int buflen, int* len, unsigned char dup,
                               unsigned short packetid, int count, const MQTTString topicFilters[],
                               const int requestedQoSs[]) {
  return serializeFilterList(buf, buflen, len, SUBSCRIBE, dup, packetid, count, topicFilters,
                             requestedQoSs);
}

Result MQTTSerialize_unsubscribe(unsigned char* buf, int buflen, int* len, unsigned char dup,
                                 unsigned short packetid, int count,
                                 const MQTTString topicFilters[]) {
  return serializeFilterList(buf, buflen, len, UNSUBSCRIBE, dup, packetid, count, topicFilters,
                             nullptr);
}

Result MQTTSerialize_pingreq(unsigned char* buf, int buflen, int* len) {
  return serializeEmpty(buf, buflen, len, PINGREQ);
}

Result MQTTSerialize_disconnect(unsigned char* buf, int buflen, int* len) {
  return serializeEmpty(buf, buflen, len, DISCONNECT);
}

Result MQTTSerialize_ack(unsigned char* buf, int buflen, int* len, unsigned char packettype,
                         unsigned char dup, unsigned short packetid) {
  // Only types from PUBACK to PUBCOMP inclusive are accepted, and the packet id must be non-zero.
  if (packettype < PUBACK || packettype > PUBCOMP || packetid == 0) {
    return Result::BadArgument;
  }
  // Two bytes of body, four in total.
  Result fit = fitSize(2, buflen, len);
  if (fit != Result::Success) return fit;
  unsigned char first = static_cast<unsigned char>(packettype << 4);
  if (dup) first |= 0x08;
  // PUBREL carries the required flags 0010; the other acks carry 0000 apart from dup.
  if (packettype == PUBREL) first |= 0x02;
  Writer w{buf};
  w.header(first, 2);
  w.int16(packetid);
  return Result::Success;
}

// ---- Deserialisers ---------------------------------------------------------

Result MQTTDeserialize_connack(unsigned char* sessionPresent, unsigned char* connack_rc,
                               const unsigned char* buf, int buflen) {
  unsigned char first = 0;
  Reader r{nullptr, nullptr};
  if (!openPacket(buf, buflen, &first, &r)) return Result::Malformed;
  // The first byte must match exactly, so any flag bit makes the packet Malformed. The body must
  // be exactly two bytes, so the two reads below cannot fail.
  if (first != (CONNACK << 4) || r.left() != 2) return Result::Malformed;
  unsigned char flags = 0;
  r.byte(&flags);
  r.byte(connack_rc);
  *sessionPresent = flags & 0x01;
  return Result::Success;
}

// Nothing is copied: topicName and payload point into buf. The payload is whatever remains after
// the topic and packet id, and may be 0 bytes.
Result MQTTDeserialize_publish(unsigned char* dup, int* qos, unsigned char* retained,
                               unsigned short* packetid, MQTTString* topicName,
                               unsigned char** payload, int* payloadlen, unsigned char* buf,
                               int buflen) {
  unsigned char first = 0;
  Reader r{nullptr, nullptr};
  if (!openPacket(buf, buflen, &first, &r)) return Result::Malformed;
  if ((first >> 4) != PUBLISH) return Result::Malformed;
  int q = (first >> 1) & 0x03;
  // Both QoS bits set is not a valid QoS.
  if (q == 3) return Result::Malformed;
  if (!r.string(topicName)) return Result::Malformed;
  *packetid = 0;
  // The packet id is read only for QoS 1 and 2 and must be non-zero. For QoS 0 it stays 0.
  if (q > 0 && (!r.int16(packetid) || *packetid == 0)) return Result::Malformed;
  *dup = (first >> 3) & 0x01;
  *qos = q;
  *retained = first & 0x01;
  *payload = const_cast<unsigned char*>(r.p);
  *payloadlen = r.left();
  return Result::Success;
}

Result MQTTDeserialize_suback(unsigned short* packetid, int maxcount, int* count, int grantedQoSs[],
                              const unsigned char* buf, int buflen) {
  unsigned char first = 0;
  Reader r{nullptr, nullptr};
  if (!openPacket(buf, buflen, &first, &r)) return Result::Malformed;
  if (first != (SUBACK << 4)) return Result::Malformed;
  if (!r.int16(packetid) || *packetid == 0) return Result::Malformed;
  int n = r.left();
  // Each remaining byte is one return code. More codes than maxcount would overrun grantedQoSs, so
  // that case is Malformed.
  if (n < 1 || n > maxcount) return Result::Malformed;
  for (int i = 0; i < n; ++i) {
    unsigned char code = 0;
    r.byte(&code);
    // Valid codes are granted QoS 0 to 2, or 0x80 for a refused subscription.
    if (code > 2 && code != 0x80) return Result::Malformed;
    grantedQoSs[i] = code;
  }
  *count = n;
  return Result::Success;
}

Result MQTTDeserialize_unsuback(unsigned short* packetid, const unsigned char* buf, int buflen) {
  unsigned char type = 0;
  unsigned char dup = 0;
  // Any decoding failure of the generic ack becomes Malformed, as does an ack of another type.
  if (MQTTDeserialize_ack(&type, &dup, packetid, buf, buflen) != Result::Success) {
    return Result::Malformed;
  }
  return type == UNSUBACK ? Result::Success : Result::Malformed;
}

Result MQTTDeserialize_ack(unsigned char* packettype, unsigned char* dup, unsigned short* packetid,
                           const unsigned char* buf, int buflen) {
  unsigned char first = 0;
  Reader r{nullptr, nullptr};
  if (!openPacket(buf, buflen, &first, &r)) return Result::Malformed;
  unsigned char type = first >> 4;
  unsigned char flags = first & 0x0F;
  // PUBACK, PUBREC, PUBCOMP and UNSUBACK need flags 0000. PUBREL needs 010 in its low three bits,
  // which leaves bit 3 free to carry dup.
  switch (type) {
    case PUBACK:
    case PUBREC:
    case PUBCOMP:
    case UNSUBACK:
      if (flags != 0) return Result::Malformed;
      break;
    case PUBREL:
      if ((flags & 0x07) != 0x02) return Result::Malformed;
      break;
    default:
      return Result::Malformed;
  }
  // The body must be exactly the two-byte packet id, so the read below cannot fail.
  if (r.left() != 2) return Result::Malformed;
  r.int16(packetid);
  if (*packetid == 0) return Result::Malformed;
  *packettype = type;
  *dup = (flags >> 3) & 0x01;
  return Result::Success;
}
