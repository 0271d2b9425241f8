// MQTT 3.1 / 3.1.1 packet codec: serialisation into and deserialisation from
// caller-owned buffers. No I/O and no allocation.
//
// Conventions shared by every function below (results: result.h):
//  - A serialiser writes one complete packet at the start of `buf`, stores
//    its length in bytes (> 0) in *len and returns Success. When the packet
//    would need more than `buflen` bytes it returns BufferTooShort and writes
//    nothing at or past buf[buflen]; when an argument is outside what the
//    protocol allows it returns BadArgument. In both failure cases *len and
//    the content of buf[0 .. buflen) are unspecified.
//  - A deserialiser reads one packet from the first `buflen` bytes of `buf`
//    and returns Success, or Malformed for: wrong packet type or reserved
//    header flags, a remaining-length field that is malformed or incomplete,
//    a packet longer than `buflen`, or a field (string length, packet id,
//    QoS byte) that is inconsistent with the remaining length or outside the
//    protocol. A deserialiser never reads at or past buf[buflen]. Bytes after
//    the end of the packet are ignored. On failure the output arguments are
//    unspecified.
//  - Strings passed to a serialiser are MQTTString values: `cstring` when it
//    is not null (its strlen is the length), otherwise `lenstring`.
#ifndef NIMBUSD_MQTT_PACKET_H
#define NIMBUSD_MQTT_PACKET_H

#include "result.h"

// Control packet types: the upper four bits of a packet's first byte.
enum msgTypes {
  CONNECT = 1,
  CONNACK,
  PUBLISH,
  PUBACK,
  PUBREC,
  PUBREL,
  PUBCOMP,
  SUBSCRIBE,
  SUBACK,
  UNSUBSCRIBE,
  UNSUBACK,
  PINGREQ,
  PINGRESP,
  DISCONNECT
};

// The largest value of the remaining-length field (four bytes of 7 bits).
const int MQTTPACKET_MAX_REMAINING_LENGTH = 268435455;

// A string given either NUL-terminated or as pointer + length. Strings that a
// deserialiser returns are pointer + length into the packet buffer
// (`cstring` null); they are not NUL-terminated.
struct MQTTLenString {
  int len = 0;
  char* data = nullptr;
};

struct MQTTString {
  const char* cstring = nullptr;
  MQTTLenString lenstring;
};

#define MQTTString_initializer \
  MQTTString {}

// Length in bytes of `s` (cstring if set, else lenstring.len).
int MQTTstrlen(const MQTTString& s);

// True when `a` (either form) holds exactly the text of the NUL-terminated
// `b`. A null `b` equals nothing.
bool MQTTPacket_equals(const MQTTString* a, const char* b);

// Last will of a CONNECT, used when MQTTPacket_connectData::willFlag is 1.
struct MQTTPacket_willOptions {
  MQTTString topicName;
  MQTTString message;
  unsigned char retained = 0;
  signed char qos = 0;  // signed on every platform: plain char is unsigned on ARM
};

// Options of a CONNECT packet. Default-constructed (or from
// MQTTPacket_connectData_initializer): MQTT 3.1.1, keep-alive 60 s, clean
// session, no will, no client id, no user name, no password.
// A user name or password is present when its cstring or lenstring.data is
// not null (so "" is an empty but present value).
struct MQTTPacket_connectData {
  unsigned char MQTTVersion = 4;  // 3: MQTT 3.1 ("MQIsdp"), 4: MQTT 3.1.1 ("MQTT")
  MQTTString clientID;
  unsigned short keepAliveInterval = 60;  // seconds, 0 = no keep-alive
  unsigned char cleansession = 1;
  unsigned char willFlag = 0;
  MQTTPacket_willOptions will;
  MQTTString username;
  MQTTString password;
};

#define MQTTPacket_connectData_initializer \
  MQTTPacket_connectData {}

// ---- Remaining-length field ----------------------------------------------

// Writes `length` as a remaining-length field (1 to 4 bytes, 7 bits each,
// least significant first) at `buf`, which must have room for 4 bytes, and
// stores the number of bytes written (1..4) in *fieldLen: Success; or
// BadArgument (nothing written) when `length` is negative or above
// MQTTPACKET_MAX_REMAINING_LENGTH.
MQTT::Result MQTTPacket_encode(unsigned char* buf, int length, int* fieldLen);

// Reads a remaining-length field from the first `buflen` bytes of `buf`.
// Success: the value is in *value and the bytes it occupies (1..4) in
// *fieldLen. Incomplete: all `buflen` bytes, fewer than four, have the
// continuation bit. Malformed: a fifth byte would be needed.
MQTT::Result MQTTPacket_decodeBuf(const unsigned char* buf, int buflen, int* value, int* fieldLen);

// Total size of a packet whose remaining length is `rem_len`: fixed-header
// byte + remaining-length field + rem_len. -1 when rem_len is out of range.
int MQTTPacket_len(int rem_len);

// ---- Serialisers (see the conventions above) -------------------------------

// CONNECT. BadArgument when options is null, MQTTVersion is neither 3 nor 4,
// a will is requested with a QoS outside 0..2, a password is given without a
// user name, or a string is longer than 65535 bytes.
MQTT::Result MQTTSerialize_connect(unsigned char* buf, int buflen, int* len,
                                   const MQTTPacket_connectData* options);

// PUBLISH with the given flags. `packetid` is written only for QoS 1 and 2
// and must then be non-zero. BadArgument when qos is outside 0..2, the
// topic is empty or longer than 65535 bytes, payloadlen is negative, or
// payload is null while payloadlen > 0.
MQTT::Result MQTTSerialize_publish(unsigned char* buf, int buflen, int* len, unsigned char dup,
                                   int qos, unsigned char retained, unsigned short packetid,
                                   MQTTString topicName, const unsigned char* payload,
                                   int payloadlen);

// SUBSCRIBE of `count` (>= 1) filters with their requested QoS (0..2).
// BadArgument on a zero packet id, count < 1, an empty or over-long filter
// or a QoS outside 0..2.
MQTT::Result MQTTSerialize_subscribe(unsigned char* buf, int buflen, int* len, unsigned char dup,
                                     unsigned short packetid, int count,
                                     const MQTTString topicFilters[], const int requestedQoSs[]);

// UNSUBSCRIBE of `count` (>= 1) filters; BadArgument as for SUBSCRIBE.
MQTT::Result MQTTSerialize_unsubscribe(unsigned char* buf, int buflen, int* len, unsigned char dup,
                                       unsigned short packetid, int count,
                                       const MQTTString topicFilters[]);

// PINGREQ and DISCONNECT: two bytes each.
MQTT::Result MQTTSerialize_pingreq(unsigned char* buf, int buflen, int* len);
MQTT::Result MQTTSerialize_disconnect(unsigned char* buf, int buflen, int* len);

// An acknowledgement carrying only a packet id: `packettype` is PUBACK,
// PUBREC, PUBREL or PUBCOMP (PUBREL gets its mandatory flags 0010). Four
// bytes. BadArgument for another type or a zero packet id.
MQTT::Result MQTTSerialize_ack(unsigned char* buf, int buflen, int* len, unsigned char packettype,
                               unsigned char dup, unsigned short packetid);

// ---- Deserialisers (see the conventions above) -----------------------------

// CONNACK: remaining length exactly 2. *sessionPresent gets bit 0 of the
// acknowledge flags (always 0 from an MQTT 3.1 broker), *connack_rc the
// return code (0 accepted, 1..5 refusals, other values passed through).
MQTT::Result MQTTDeserialize_connack(unsigned char* sessionPresent, unsigned char* connack_rc,
                                     const unsigned char* buf, int buflen);

// PUBLISH. *topicName and *payload point into `buf` (topicName.cstring is
// set to null). QoS 3 or, for QoS 1 and 2, a zero or missing packet id is
// Malformed. *packetid is 0 for QoS 0.
MQTT::Result MQTTDeserialize_publish(unsigned char* dup, int* qos, unsigned char* retained,
                                     unsigned short* packetid, MQTTString* topicName,
                                     unsigned char** payload, int* payloadlen, unsigned char* buf,
                                     int buflen);

// SUBACK: a packet id followed by one return code per requested filter; each
// code is 0, 1, 2 or 0x80 (refused). Up to `maxcount` codes are stored in
// grantedQoSs; a SUBACK with more codes, or with none, is
// Malformed.
MQTT::Result MQTTDeserialize_suback(unsigned short* packetid, int maxcount, int* count,
                                    int grantedQoSs[], const unsigned char* buf, int buflen);

// UNSUBACK: remaining length exactly 2.
MQTT::Result MQTTDeserialize_unsuback(unsigned short* packetid, const unsigned char* buf,
                                      int buflen);

// PUBACK, PUBREC, PUBREL, PUBCOMP or UNSUBACK: remaining length exactly 2 and
// a non-zero packet id. The header flags must be 0000, for PUBREL 0010 (the
// DUP bit is tolerated on PUBREL, as MQTT 3.1 allows resending it).
MQTT::Result MQTTDeserialize_ack(unsigned char* packettype, unsigned char* dup,
                                 unsigned short* packetid, const unsigned char* buf, int buflen);

#endif  // NIMBUSD_MQTT_PACKET_H
