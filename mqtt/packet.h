// MQTT 3.1 / 3.1.1 packet codec: serialisation into and deserialisation from
// caller-owned buffers. No I/O and no allocation.
//
// Conventions shared by every function below:
//  - A serialiser writes one complete packet at the start of `buf` and
//    returns its length in bytes (> 0). When the packet would need more than
//    `buflen` bytes it returns MQTTPACKET_BUFFER_TOO_SHORT and writes nothing
//    at or past buf[buflen]; when an argument is outside what the protocol
//    allows it returns MQTTPACKET_BAD_ARGUMENT. In both failure cases the
//    content of buf[0 .. buflen) is unspecified.
//  - A deserialiser reads one packet from the first `buflen` bytes of `buf`
//    and returns 1 on success, 0 on failure. Failure means: wrong packet type
//    or reserved header flags, a remaining-length field that is malformed or
//    incomplete, a packet longer than `buflen`, or a field (string length,
//    packet id, QoS byte) that is inconsistent with the remaining length or
//    outside the protocol. A deserialiser never reads at or past buf[buflen].
//    Bytes after the end of the packet are ignored. On failure the output
//    arguments are unspecified.
//  - Strings passed to a serialiser are MQTTString values: `cstring` when it
//    is not null (its strlen is the length), otherwise `lenstring`.
#ifndef NIMBUSD_MQTT_PACKET_H
#define NIMBUSD_MQTT_PACKET_H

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

// Failure results of the serialisers (always <= 0).
enum MQTTPacket_errors { MQTTPACKET_BAD_ARGUMENT = -1, MQTTPACKET_BUFFER_TOO_SHORT = -2 };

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

// 1 when `a` (either form) holds exactly the text of the NUL-terminated
// `b`, else 0. A null `b` equals nothing.
int MQTTPacket_equals(const MQTTString* a, const char* b);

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
// least significant first) at `buf`, which must have room for 4 bytes.
// Returns the number of bytes written (1..4), or MQTTPACKET_BAD_ARGUMENT
// (nothing written) when `length` is negative or above
// MQTTPACKET_MAX_REMAINING_LENGTH.
int MQTTPacket_encode(unsigned char* buf, int length);

// Reads a remaining-length field from the first `buflen` bytes of `buf`.
// Returns the number of bytes it occupies (1..4) and stores the value in
// *value; 0 when the field is incomplete (all `buflen` bytes, fewer than
// four, have the continuation bit); -1 when it is malformed (a fifth byte
// would be needed).
int MQTTPacket_decodeBuf(const unsigned char* buf, int buflen, int* value);

// Total size of a packet whose remaining length is `rem_len`: fixed-header
// byte + remaining-length field + rem_len. -1 when rem_len is out of range.
int MQTTPacket_len(int rem_len);

// ---- Serialisers (see the conventions above) -------------------------------

// CONNECT. BAD_ARGUMENT when options is null, MQTTVersion is neither 3 nor 4,
// a will is requested with a QoS outside 0..2, a password is given without a
// user name, or a string is longer than 65535 bytes.
int MQTTSerialize_connect(unsigned char* buf, int buflen, const MQTTPacket_connectData* options);

// PUBLISH with the given flags. `packetid` is written only for QoS 1 and 2
// and must then be non-zero. BAD_ARGUMENT when qos is outside 0..2, the
// topic is empty or longer than 65535 bytes, payloadlen is negative, or
// payload is null while payloadlen > 0.
int MQTTSerialize_publish(unsigned char* buf, int buflen, unsigned char dup, int qos,
                          unsigned char retained, unsigned short packetid, MQTTString topicName,
                          const unsigned char* payload, int payloadlen);

// SUBSCRIBE of `count` (>= 1) filters with their requested QoS (0..2).
// BAD_ARGUMENT on a zero packet id, count < 1, an empty or over-long filter
// or a QoS outside 0..2.
int MQTTSerialize_subscribe(unsigned char* buf, int buflen, unsigned char dup,
                            unsigned short packetid, int count, const MQTTString topicFilters[],
                            const int requestedQoSs[]);

// UNSUBSCRIBE of `count` (>= 1) filters; BAD_ARGUMENT as for SUBSCRIBE.
int MQTTSerialize_unsubscribe(unsigned char* buf, int buflen, unsigned char dup,
                              unsigned short packetid, int count, const MQTTString topicFilters[]);

// PINGREQ and DISCONNECT: two bytes each.
int MQTTSerialize_pingreq(unsigned char* buf, int buflen);
int MQTTSerialize_disconnect(unsigned char* buf, int buflen);

// An acknowledgement carrying only a packet id: `packettype` is PUBACK,
// PUBREC, PUBREL or PUBCOMP (PUBREL gets its mandatory flags 0010). Four
// bytes. BAD_ARGUMENT for another type or a zero packet id.
int MQTTSerialize_ack(unsigned char* buf, int buflen, unsigned char packettype, unsigned char dup,
                      unsigned short packetid);

// ---- Deserialisers (see the conventions above) -----------------------------

// CONNACK: remaining length exactly 2. *sessionPresent gets bit 0 of the
// acknowledge flags (always 0 from an MQTT 3.1 broker), *connack_rc the
// return code (0 accepted, 1..5 refusals, other values passed through).
int MQTTDeserialize_connack(unsigned char* sessionPresent, unsigned char* connack_rc,
                            const unsigned char* buf, int buflen);

// PUBLISH. *topicName and *payload point into `buf` (topicName.cstring is
// set to null). QoS 3 or, for QoS 1 and 2, a zero or missing packet id is a
// failure. *packetid is 0 for QoS 0.
int MQTTDeserialize_publish(unsigned char* dup, int* qos, unsigned char* retained,
                            unsigned short* packetid, MQTTString* topicName,
                            unsigned char** payload, int* payloadlen, unsigned char* buf,
                            int buflen);

// SUBACK: a packet id followed by one return code per requested filter; each
// code is 0, 1, 2 or 0x80 (refused). Up to `maxcount` codes are stored in
// grantedQoSs; a SUBACK with more codes, or with none, is a failure.
int MQTTDeserialize_suback(unsigned short* packetid, int maxcount, int* count, int grantedQoSs[],
                           const unsigned char* buf, int buflen);

// UNSUBACK: remaining length exactly 2.
int MQTTDeserialize_unsuback(unsigned short* packetid, const unsigned char* buf, int buflen);

// PUBACK, PUBREC, PUBREL, PUBCOMP or UNSUBACK: remaining length exactly 2 and
// a non-zero packet id. The header flags must be 0000, for PUBREL 0010 (the
// DUP bit is tolerated on PUBREL, as MQTT 3.1 allows resending it).
int MQTTDeserialize_ack(unsigned char* packettype, unsigned char* dup, unsigned short* packetid,
                        const unsigned char* buf, int buflen);

#endif  // NIMBUSD_MQTT_PACKET_H
