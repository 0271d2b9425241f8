// Synchronous MQTT 3.1 / 3.1.1 client for one connection, single-threaded,
// with fixed buffers and no allocation.
//
// Template arguments:
//   Network  transport with
//              int read(unsigned char* buf, int len, int timeout_ms)
//              int write(unsigned char* buf, int len, int timeout_ms)
//            whose results are those of IPStack (ip_stack.h): bytes moved,
//            0 for "nothing within the time-out", -1 for a dead connection.
//            The client never connects or closes the transport itself.
//   Timer    millisecond countdown like Countdown (countdown.h):
//            Timer(), Timer(int ms), expired(), countdown_ms(int),
//            countdown(int seconds), left_ms().
//   MAX_MQTT_PACKET_SIZE  size in bytes of the send and the read buffer:
//            the largest packet that can be sent or received.
//   MAX_MESSAGE_HANDLERS  number of subscription slots.
//
// Results (result.h): Success, or a value that names the failure; each
// operation lists the values it returns. Every operation that waits for an
// acknowledgement (connect, subscribe, unsubscribe, QoS 1 publish) waits at
// most the command timeout and meanwhile handles inbound packets, so message
// handlers may run from inside it.
//
// A failed subscribe or unsubscribe, a failed publish (except
// NotConnected, Qos2Unsupported or a packet that cannot be built), a read
// error, an oversized, malformed or unexpected inbound packet, an inbound
// QoS 2 PUBLISH (the client does not do the QoS 2 exchange) and a
// keep-alive failure (a PINGREQ unanswered, or not sent whole) close the session: isConnected()
// becomes false and, with clean session, every subscription slot is freed. The transport stays
// open; to resume, connect the transport again, then connect() and subscribe again.
#ifndef NIMBUSD_MQTT_CLIENT_H
#define NIMBUSD_MQTT_CLIENT_H

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "packet.h"
#include "result.h"

namespace MQTT {

enum QoS { QOS0, QOS1, QOS2 };

// An application message. For an inbound message every field is filled in and
// `payload` points into the client's read buffer (valid only during the
// handler call). For publish(), the caller fills payload, payloadlen, qos and
// retained; publish() sets `id`.
struct Message {
  enum QoS qos;
  bool retained;
  bool dup;
  unsigned short id;
  void* payload;
  size_t payloadlen;
};

// What a message handler receives: the topic name as pointer + length into
// the read buffer (topicName.lenstring; not NUL-terminated, cstring null) and
// the message. Both are valid only during the handler call.
struct MessageData {
  MessageData(MQTTString& aTopicName, Message& aMessage)
      : message(aMessage), topicName(aTopicName) {}
  Message& message;
  MQTTString& topicName;
};

// Packet identifiers: 1, 2, ..., 65535, then 1 again; 0 is never handed out.
class PacketId {
 public:
  PacketId() : next(0) {}
  int getNext() {
    next = (next == MAX_PACKET_ID) ? 1 : next + 1;
    return next;
  }

 private:
  static constexpr int MAX_PACKET_ID = 65535;
  int next;
};

// True when the topic name (pointer + length, or cstring) matches `filter`:
// exactly equal, or equal level by level where "+" stands for one whole
// level and a final "#" for the rest of the topic, including no level at all
// ("a/#" matches "a").
inline bool isTopicMatched(const char* filter, const MQTTString& topicName) {
  if (filter == nullptr) return false;
  const char* topic = topicName.cstring != nullptr ? topicName.cstring : topicName.lenstring.data;
  int tlen = MQTTstrlen(topicName);
  if (topic == nullptr || tlen < 0) return false;
  const char* f = filter;
  int t = 0;
  for (;;) {
    const char* fend = f;
    while (*fend != '\0' && *fend != '/') ++fend;
    int tend = t;
    while (tend < tlen && topic[tend] != '/') ++tend;
    size_t flen = static_cast<size_t>(fend - f);
    if (flen == 1 && *f == '#') return *fend == '\0';
    if (!(flen == 1 && *f == '+')) {
      if (flen != static_cast<size_t>(tend - t) || std::memcmp(f, topic + t, flen) != 0) {
        return false;
      }
    }
    bool filterDone = *fend == '\0';
    bool topicDone = tend == tlen;
    if (filterDone || topicDone) {
      return (filterDone && topicDone) || (topicDone && std::strcmp(fend, "/#") == 0);
    }
    f = fend + 1;
    t = tend + 1;
  }
}

template <class Network, class Timer, int MAX_MQTT_PACKET_SIZE = 100, int MAX_MESSAGE_HANDLERS = 5>
class Client {
  static_assert(MAX_MQTT_PACKET_SIZE >= 16, "packet buffer too small");
  static_assert(MAX_MESSAGE_HANDLERS >= 1, "need at least one handler slot");

 public:
  // A message handler: a plain function, called on the caller's thread from
  // inside yield() or any operation that waits for an acknowledgement. It
  // must not call the client.
  typedef void (*messageHandler)(MessageData&);

  // `network` must outlive the client; every command operation waits at most
  // `commandTimeoutMs` for its acknowledgement. Starts unconnected, clean
  // session.
  explicit Client(Network& network, unsigned int commandTimeoutMs = 5000)
      : ipstack(network),
        command_timeout_ms(commandTimeoutMs),
        keepAliveInterval(0),
        ping_outstanding(false),
        isconnected(false),
        cleansession(true) {
    for (int i = 0; i < MAX_MESSAGE_HANDLERS; ++i) {
      messageHandlers[i].topicFilter = nullptr;
      messageHandlers[i].fp = nullptr;
    }
    closeSession();
  }

  // Sends CONNECT built from `options` on the connected transport and waits
  // for CONNACK within the command timeout. Returns:
  //   Success           the broker accepted: the client is connected;
  //   Refused           the broker answered with a non-zero return code;
  //   AlreadyConnected  nothing was sent;
  //   BadArgument, BufferTooShort  CONNECT cannot be built, nothing sent;
  //   ConnectionLost, Timeout      sending failed or no CONNACK came in time;
  //   Malformed         the CONNACK could not be read.
  // When a CONNACK was read, its return code (0 accepted, 1..5 refusals,
  // other values passed through) is stored in *connackCode if not null.
  Result connect(MQTTPacket_connectData& options, int* connackCode = nullptr) {
    Timer timer(static_cast<int>(command_timeout_ms));
    if (isconnected) return Result::AlreadyConnected;
    keepAliveInterval = options.keepAliveInterval;
    cleansession = options.cleansession != 0;
    int len = 0;
    Result rc = MQTTSerialize_connect(sendbuf, MAX_MQTT_PACKET_SIZE, &len, &options);
    if (rc == Result::Success) rc = sendPacket(len, timer);
    if (rc != Result::Success) return rc;
    last_received.countdown(keepAliveInterval);
    rc = waitfor(CONNACK, timer);
    unsigned char sessionPresent = 0;
    unsigned char code = 0;
    if (rc == Result::Success) {
      rc = MQTTDeserialize_connack(&sessionPresent, &code, readbuf, MAX_MQTT_PACKET_SIZE);
    }
    if (rc != Result::Success) return rc;
    if (connackCode != nullptr) *connackCode = code;
    if (code != 0) return Result::Refused;
    isconnected = true;
    ping_outstanding = false;
    return Result::Success;
  }

  // Subscribes `topicFilter` with `qos` and, once the broker grants it,
  // registers `mh` for it. The client keeps the pointer, not a copy: the
  // text must stay valid and unchanged while subscribed. A filter equal (by
  // string comparison) to a registered one takes over its slot; otherwise
  // the first free slot is used.
  // Returns Success when the SUBACK came, also when the broker refused
  // (0x80) or the SUBACK was unreadable (then no handler is registered).
  // Otherwise the session is closed and the result is NotConnected,
  // BadArgument (null or unsendable filter), NoFreeSlot, BufferTooShort,
  // ConnectionLost or Timeout (no SUBACK within the command timeout), or
  // what ended the wait for the SUBACK.
  Result subscribe(const char* topicFilter, enum QoS qos, messageHandler mh) {
    Result rc = sendSubscribe(topicFilter, qos, mh);
    if (rc != Result::Success) closeSession();
    return rc;
  }

  // Unsubscribes `topicFilter`; on UNSUBACK the slot whose filter compares
  // equal is freed. Returns Success on UNSUBACK; otherwise the session is
  // closed and the result is NotConnected, BadArgument, BufferTooShort,
  // ConnectionLost, Timeout (no UNSUBACK within the command timeout),
  // Malformed (unreadable UNSUBACK) or what ended the wait for it.
  Result unsubscribe(const char* topicFilter) {
    Result rc = sendUnsubscribe(topicFilter);
    if (rc != Result::Success) closeSession();
    return rc;
  }

  // Publishes `message` on `topicName` (not duplicate, with the message's
  // QoS and retained flag; for QoS 1 message.id is set to the next packet
  // id) and, for QoS 1, waits for PUBACK within the command timeout. Prints
  // (puts) its diagnostic lines:
  //   "mqtt is not connected"                -> NotConnected, session untouched
  //   "MQTTSerialize_publish return len <= 0" (packet does not fit)
  //                                          -> BufferTooShort (or BadArgument),
  //                                             session untouched
  //   "qos == QOS1", then "waitfor(PUBACK, timer) == PUBACK" or
  //   "waitfor(PUBACK, timer) != PUBACK"
  // A QoS 2 message is refused before anything is sent or a packet id is
  // taken: Qos2Unsupported, nothing printed, session untouched.
  // Returns Success when sent (QoS 0) or acknowledged (QoS 1); otherwise the
  // session is closed and the result is ConnectionLost, Timeout (no PUBACK
  // in time), Malformed (unreadable PUBACK) or what ended the wait for it.
  Result publish(const char* topicName, Message& message) {
    Timer timer(static_cast<int>(command_timeout_ms));
    if (!isconnected) {
      std::puts("mqtt is not connected");
      return Result::NotConnected;
    }
    if (message.qos == QOS2) return Result::Qos2Unsupported;
    if (message.qos == QOS1) message.id = static_cast<unsigned short>(packetid.getNext());
    MQTTString topic = MQTTString_initializer;
    topic.cstring = topicName;
    int len = 0;
    Result rc = Result::BufferTooShort;
    if (message.payloadlen <= static_cast<size_t>(INT_MAX)) {
      rc = MQTTSerialize_publish(
          sendbuf, MAX_MQTT_PACKET_SIZE, &len, 0, message.qos, message.retained, message.id, topic,
          static_cast<const unsigned char*>(message.payload), static_cast<int>(message.payloadlen));
    }
    if (rc != Result::Success) {
      std::puts("MQTTSerialize_publish return len <= 0");
      return rc;
    }
    rc = sendPacket(len, timer);
    if (rc == Result::Success && message.qos == QOS1) rc = waitForPuback(timer);
    if (rc != Result::Success) closeSession();
    return rc;
  }

  // Handles inbound packets for `timeout_ms` (at least one read cycle).
  // Returns Success, or the result of the first cycle that fails (see
  // cycle()); the session is then closed. After an unexpected packet the
  // session is closed too, but reading goes on until the time is up.
  Result yield(unsigned long timeout_ms = 1000L) {
    Timer timer(static_cast<int>(std::min<unsigned long>(timeout_ms, INT_MAX)));
    do {
      int packetType = 0;
      Result rc = cycle(timer, &packetType);
      if (rc != Result::Success && rc != Result::UnexpectedPacket) return rc;
    } while (!timer.expired());
    return Result::Success;
  }

  bool isConnected() const { return isconnected; }

  // Sends DISCONNECT (within the command timeout) and closes the session.
  // Returns Success when DISCONNECT was sent, else ConnectionLost or
  // Timeout. The transport stays open.
  Result disconnect() {
    Timer timer(static_cast<int>(command_timeout_ms));
    int len = 0;
    Result rc = MQTTSerialize_disconnect(sendbuf, MAX_MQTT_PACKET_SIZE, &len);
    if (rc == Result::Success) rc = sendPacket(len, timer);
    closeSession();
    return rc;
  }

 protected:
  // Once the first byte of a packet has come, the rest of it gets at least
  // this long even when the caller's timer is about to expire, so that a
  // packet arriving at the end of a wait is not torn apart.
  static constexpr int PACKET_REST_TIMEOUT_MS = 1000;

  // One read cycle: reads at most one packet (waiting up to timer.left_ms())
  // and handles it; *packetType gets its type (0: nothing came in time).
  // Returns Success (also when nothing came); UnexpectedPacket for a type
  // that the client does not handle (CONNECT, PUBREC, PUBREL, PUBCOMP,
  // SUBSCRIBE, UNSUBSCRIBE, PINGREQ, DISCONNECT); otherwise the failure:
  //   ConnectionLost   the transport failed or the peer closed, or an
  //                    acknowledgement could not be sent;
  //   Timeout          the packet was cut short, a PINGREQ could not be
  //                    sent whole within a second, or it went unanswered
  //                    for a keep-alive period;
  //   BufferTooShort   the packet would not fit the read buffer (nothing is
  //                    read past it);
  //   Malformed        the packet cannot be read;
  //   Qos2Unsupported  a QoS 2 PUBLISH, neither delivered nor acknowledged.
  // On any result but Success a connected client closes the session.
  Result cycle(Timer& timer, int* packetType) {
    Result rc = readPacket(timer, packetType);
    if (rc == Result::Success) {
      switch (*packetType) {
        case 0:
        case CONNACK:
        case PUBACK:
        case SUBACK:
        case UNSUBACK:
          break;
        case PUBLISH:
          rc = handlePublish();
          break;
        case PINGRESP:
          ping_outstanding = false;
          break;
        default:
          rc = Result::UnexpectedPacket;
          break;
      }
    }
    if (rc == Result::Success) rc = keepalive();
    if (rc != Result::Success && isconnected) closeSession();
    return rc;
  }

 private:
  struct MessageHandlers {
    const char* topicFilter;
    messageHandler fp;
  };

  // Slot for `topicFilter`: the one with an equal filter, else the first
  // free one; -1 when there is neither.
  int findSlot(const char* topicFilter) const {
    if (topicFilter == nullptr) return -1;
    int freeSlot = -1;
    for (int i = 0; i < MAX_MESSAGE_HANDLERS; ++i) {
      if (messageHandlers[i].topicFilter == nullptr) {
        if (freeSlot < 0) freeSlot = i;
      } else if (std::strcmp(messageHandlers[i].topicFilter, topicFilter) == 0) {
        return i;
      }
    }
    return freeSlot;
  }

  Result sendSubscribe(const char* topicFilter, enum QoS qos, messageHandler mh) {
    Timer timer(static_cast<int>(command_timeout_ms));
    if (!isconnected) return Result::NotConnected;
    if (topicFilter == nullptr) return Result::BadArgument;
    if (findSlot(topicFilter) < 0) return Result::NoFreeSlot;
    MQTTString topic = MQTTString_initializer;
    topic.cstring = topicFilter;
    int requested = qos;
    int len = 0;
    Result rc = MQTTSerialize_subscribe(sendbuf, MAX_MQTT_PACKET_SIZE, &len, 0,
                                        static_cast<unsigned short>(packetid.getNext()), 1, &topic,
                                        &requested);
    if (rc == Result::Success) rc = sendPacket(len, timer);
    if (rc == Result::Success) rc = waitfor(SUBACK, timer);
    if (rc != Result::Success) return rc;
    unsigned short mypacketid = 0;
    int count = 0;
    int granted = 0x80;
    if (MQTTDeserialize_suback(&mypacketid, 1, &count, &granted, readbuf, MAX_MQTT_PACKET_SIZE) !=
            Result::Success ||
        granted == 0x80) {
      return Result::Success;  // answered, but nothing to register
    }
    // Handlers may have changed the slots while we waited.
    int slot = findSlot(topicFilter);
    if (slot < 0) return Result::NoFreeSlot;
    messageHandlers[slot].topicFilter = topicFilter;
    messageHandlers[slot].fp = mh;
    return Result::Success;
  }

  Result sendUnsubscribe(const char* topicFilter) {
    Timer timer(static_cast<int>(command_timeout_ms));
    if (!isconnected) return Result::NotConnected;
    MQTTString topic = MQTTString_initializer;
    topic.cstring = topicFilter;
    int len = 0;
    Result rc =
        MQTTSerialize_unsubscribe(sendbuf, MAX_MQTT_PACKET_SIZE, &len, 0,
                                  static_cast<unsigned short>(packetid.getNext()), 1, &topic);
    if (rc == Result::Success) rc = sendPacket(len, timer);
    if (rc == Result::Success) rc = waitfor(UNSUBACK, timer);
    unsigned short mypacketid = 0;
    if (rc == Result::Success) {
      rc = MQTTDeserialize_unsuback(&mypacketid, readbuf, MAX_MQTT_PACKET_SIZE);
    }
    if (rc != Result::Success) return rc;
    for (int i = 0; i < MAX_MESSAGE_HANDLERS; ++i) {
      if (messageHandlers[i].topicFilter != nullptr &&
          std::strcmp(messageHandlers[i].topicFilter, topicFilter) == 0) {
        messageHandlers[i].topicFilter = nullptr;
        messageHandlers[i].fp = nullptr;
        break;
      }
    }
    return Result::Success;
  }

  // The QoS 1 part of publish(), with its diagnostic lines.
  Result waitForPuback(Timer& timer) {
    std::puts("qos == QOS1");
    Result rc = waitfor(PUBACK, timer);
    if (rc != Result::Success) {
      std::puts("waitfor(PUBACK, timer) != PUBACK");
      return rc;
    }
    std::puts("waitfor(PUBACK, timer) == PUBACK");
    unsigned char type = 0;
    unsigned char dup = 0;
    unsigned short mypacketid = 0;
    return MQTTDeserialize_ack(&type, &dup, &mypacketid, readbuf, MAX_MQTT_PACKET_SIZE);
  }

  // Sends sendbuf[0 .. length): Success when all of it went out before the
  // timer expired (at least one attempt is made); ConnectionLost when the
  // transport failed; Timeout when the timer ran out first.
  Result sendPacket(int length, Timer& timer) {
    int sent = 0;
    do {
      int rc = ipstack.write(&sendbuf[sent], length - sent, timer.left_ms());
      if (rc < 0) return Result::ConnectionLost;
      sent += rc;
    } while (sent < length && !timer.expired());
    if (sent != length) return Result::Timeout;
    last_sent.countdown(keepAliveInterval);
    return Result::Success;
  }

  // The failure of a transport read that returned `got` bytes, fewer than
  // asked: ConnectionLost when it failed (-1), Timeout when it ran out.
  static Result readFailure(int got) { return got < 0 ? Result::ConnectionLost : Result::Timeout; }

  // Reads one packet into readbuf: the fixed-header byte, the remaining
  // length (at most 4 bytes), then the rest; *packetType gets its type, 0
  // when nothing came in time (Success). Fails with ConnectionLost, Timeout
  // (the packet was cut short), Malformed (a fifth remaining-length byte) or
  // BufferTooShort (larger than the read buffer; nothing is read past it).
  Result readPacket(Timer& timer, int* packetType) {
    *packetType = 0;
    int got = ipstack.read(readbuf, 1, timer.left_ms());
    if (got == 0) return Result::Success;
    if (got != 1) return Result::ConnectionLost;
    int len = 1;
    int rem_len = 0;
    int multiplier = 1;
    for (;;) {
      if (len == 5) return Result::Malformed;  // a fifth remaining-length byte
      unsigned char c = 0;
      got = ipstack.read(&c, 1, restTimeout(timer));
      if (got != 1) return readFailure(got);
      readbuf[len++] = c;
      rem_len += (c & 0x7F) * multiplier;
      if ((c & 0x80) == 0) break;
      multiplier *= 128;
    }
    if (rem_len > MAX_MQTT_PACKET_SIZE - len) return Result::BufferTooShort;
    if (rem_len > 0) {
      got = ipstack.read(readbuf + len, rem_len, restTimeout(timer));
      if (got != rem_len) return readFailure(got);
    }
    last_received.countdown(keepAliveInterval);
    *packetType = readbuf[0] >> 4;
    return Result::Success;
  }

  static int restTimeout(Timer& timer) { return std::max(timer.left_ms(), PACKET_REST_TIMEOUT_MS); }

  // Waits for a packet of `packet_type` while handling everything else.
  // Success when it came (it is in readbuf); Timeout when the timer ran out
  // first; otherwise the failing cycle's result. An unexpected packet ends
  // the wait of a connected client (whose session it closes) and is skipped
  // while connecting.
  Result waitfor(int packet_type, Timer& timer) {
    const bool wasConnected = isconnected;
    while (!timer.expired()) {
      int type = 0;
      Result rc = cycle(timer, &type);
      if (rc == Result::UnexpectedPacket && !wasConnected) continue;
      if (rc != Result::Success) return rc;
      if (type == packet_type) return Result::Success;
    }
    return Result::Timeout;
  }

  // Delivers the PUBLISH in readbuf, then acknowledges QoS 1 (PUBACK).
  // Success, Malformed when it cannot be read, or the failure of sending
  // the acknowledgement. The client subscribes at QoS 0 and 1 only and does
  // not do the QoS 2 exchange: a QoS 2 PUBLISH is a broker fault, refused
  // with Qos2Unsupported, undelivered and unacknowledged (the read cycle
  // then closes the session).
  Result handlePublish() {
    MQTTString topicName = MQTTString_initializer;
    Message msg;
    int intQoS = 0;
    unsigned char dup = 0;
    unsigned char retained = 0;
    unsigned char* payload = nullptr;
    int payloadlen = 0;
    if (MQTTDeserialize_publish(&dup, &intQoS, &retained, &msg.id, &topicName, &payload,
                                &payloadlen, readbuf, MAX_MQTT_PACKET_SIZE) != Result::Success) {
      return Result::Malformed;
    }
    if (intQoS == QOS2) return Result::Qos2Unsupported;
    msg.qos = static_cast<enum QoS>(intQoS);
    msg.dup = dup != 0;
    msg.retained = retained != 0;
    msg.payload = payload;
    msg.payloadlen = static_cast<size_t>(payloadlen);
    deliverMessage(topicName, msg);
    if (msg.qos == QOS0) return Result::Success;
    int len = 0;
    Result rc = MQTTSerialize_ack(sendbuf, MAX_MQTT_PACKET_SIZE, &len, PUBACK, 0, msg.id);
    // The acknowledgement gets its own timer: the caller's may have run out.
    Timer timer(static_cast<int>(command_timeout_ms));
    return rc == Result::Success ? sendPacket(len, timer) : rc;
  }

  // Calls the handler of every slot whose filter equals or matches the topic.
  void deliverMessage(MQTTString& topicName, Message& message) {
    for (int i = 0; i < MAX_MESSAGE_HANDLERS; ++i) {
      const char* filter = messageHandlers[i].topicFilter;
      if (filter == nullptr || messageHandlers[i].fp == nullptr) continue;
      if (MQTTPacket_equals(&topicName, filter) || isTopicMatched(filter, topicName)) {
        MessageData md(topicName, message);
        messageHandlers[i].fp(md);
      }
    }
  }

  // Keep-alive check of a connected client: Timeout when a PINGREQ has been
  // outstanding for a keep-alive period; otherwise sends PINGREQ once a
  // keep-alive period has passed since the last packet sent or received.
  // A PINGREQ not sent whole within a second fails (Timeout or
  // ConnectionLost): part of it may be on its way, and the next packet would
  // follow the stale bytes.
  Result keepalive() {
    if (!isconnected || keepAliveInterval == 0) return Result::Success;
    if (ping_outstanding) return ping_timer.expired() ? Result::Timeout : Result::Success;
    if (last_sent.expired() || last_received.expired()) {
      Timer timer(1000);
      int len = 0;
      Result rc = MQTTSerialize_pingreq(sendbuf, MAX_MQTT_PACKET_SIZE, &len);
      if (rc == Result::Success) rc = sendPacket(len, timer);
      if (rc != Result::Success) return rc;
      ping_outstanding = true;
      ping_timer.countdown(keepAliveInterval);
    }
    return Result::Success;
  }

  void closeSession() {
    ping_outstanding = false;
    isconnected = false;
    if (cleansession) {
      for (int i = 0; i < MAX_MESSAGE_HANDLERS; ++i) {
        messageHandlers[i].topicFilter = nullptr;
        messageHandlers[i].fp = nullptr;
      }
    }
  }

  Network& ipstack;
  unsigned long command_timeout_ms;
  unsigned char sendbuf[MAX_MQTT_PACKET_SIZE];
  unsigned char readbuf[MAX_MQTT_PACKET_SIZE];
  Timer last_sent;
  Timer last_received;
  Timer ping_timer;
  unsigned int keepAliveInterval;
  bool ping_outstanding;
  bool isconnected;
  bool cleansession;
  PacketId packetid;
  MessageHandlers messageHandlers[MAX_MESSAGE_HANDLERS];
};

}  // namespace MQTT

#endif  // NIMBUSD_MQTT_CLIENT_H
