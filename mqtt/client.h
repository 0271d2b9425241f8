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
// Results of the operations: 0 success, -1 failure (connect may also return
// the broker's refusal code 1..5). Every operation that waits for an
// acknowledgement (connect, subscribe, unsubscribe, QoS 1 publish) waits at
// most the command timeout and meanwhile handles inbound packets, so message
// handlers may run from inside it.
//
// A failed subscribe/unsubscribe/publish, a read error, an oversized or
// unexpected inbound packet, an inbound QoS 2 PUBLISH (the client does not
// do the QoS 2 exchange) and a keep-alive failure close the session:
// isConnected() becomes false and, with clean session, every subscription
// slot is freed. The transport stays open; to resume, connect the transport
// again, then connect() and subscribe again.
#ifndef NIMBUSD_MQTT_CLIENT_H
#define NIMBUSD_MQTT_CLIENT_H

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "packet.h"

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
  // for CONNACK within the command timeout. Returns the CONNACK return code
  // (0 accepted: the client is then connected; 1..5 refused), or -1 when
  // already connected, when CONNECT cannot be built or sent, or when no
  // valid CONNACK came in time.
  int connect(MQTTPacket_connectData& options) {
    Timer timer(static_cast<int>(command_timeout_ms));
    if (isconnected) return -1;
    keepAliveInterval = options.keepAliveInterval;
    cleansession = options.cleansession != 0;
    int len = MQTTSerialize_connect(sendbuf, MAX_MQTT_PACKET_SIZE, &options);
    if (len <= 0 || sendPacket(len, timer) != 0) return -1;
    last_received.countdown(keepAliveInterval);
    int rc = -1;
    if (waitfor(CONNACK, timer) == CONNACK) {
      unsigned char sessionPresent = 0;
      unsigned char connack_rc = 0;
      if (MQTTDeserialize_connack(&sessionPresent, &connack_rc, readbuf, MAX_MQTT_PACKET_SIZE) ==
          1) {
        rc = connack_rc;
      }
    }
    if (rc == 0) {
      isconnected = true;
      ping_outstanding = false;
    }
    return rc;
  }

  // Subscribes `topicFilter` with `qos` and, once the broker grants it,
  // registers `mh` for it. The client keeps the pointer, not a copy: the
  // text must stay valid and unchanged while subscribed. A filter equal (by
  // string comparison) to a registered one takes over its slot; otherwise
  // the first free slot is used.
  // Returns 0 when the SUBACK came, also when the broker refused (0x80) or
  // the SUBACK was unreadable (then no handler is registered); -1 (and the
  // session is closed) when not connected, no slot is free, SUBSCRIBE cannot
  // be built or sent, or no SUBACK came within the command timeout.
  int subscribe(const char* topicFilter, enum QoS qos, messageHandler mh) {
    Timer timer(static_cast<int>(command_timeout_ms));
    int rc = -1;
    int slot = findSlot(topicFilter);
    if (isconnected && slot >= 0) {
      MQTTString topic = MQTTString_initializer;
      topic.cstring = topicFilter;
      int requested = qos;
      int len = MQTTSerialize_subscribe(sendbuf, MAX_MQTT_PACKET_SIZE, 0,
                                        static_cast<unsigned short>(packetid.getNext()), 1, &topic,
                                        &requested);
      if (len > 0 && sendPacket(len, timer) == 0 && waitfor(SUBACK, timer) == SUBACK) {
        rc = 0;
        unsigned short mypacketid = 0;
        int count = 0;
        int granted = 0x80;
        if (MQTTDeserialize_suback(&mypacketid, 1, &count, &granted, readbuf,
                                   MAX_MQTT_PACKET_SIZE) == 1 &&
            granted != 0x80) {
          // Handlers may have changed the slots while we waited.
          slot = findSlot(topicFilter);
          if (slot >= 0) {
            messageHandlers[slot].topicFilter = topicFilter;
            messageHandlers[slot].fp = mh;
          } else {
            rc = -1;
          }
        }
      }
    }
    if (rc == -1) closeSession();
    return rc;
  }

  // Unsubscribes `topicFilter`; on UNSUBACK the slot whose filter compares
  // equal is freed. Returns 0 on UNSUBACK; -1 (and the session is closed)
  // when not connected, UNSUBSCRIBE cannot be built or sent, or no valid
  // UNSUBACK came within the command timeout.
  int unsubscribe(const char* topicFilter) {
    Timer timer(static_cast<int>(command_timeout_ms));
    int rc = -1;
    if (isconnected) {
      MQTTString topic = MQTTString_initializer;
      topic.cstring = topicFilter;
      int len =
          MQTTSerialize_unsubscribe(sendbuf, MAX_MQTT_PACKET_SIZE, 0,
                                    static_cast<unsigned short>(packetid.getNext()), 1, &topic);
      unsigned short mypacketid = 0;
      if (len > 0 && sendPacket(len, timer) == 0 && waitfor(UNSUBACK, timer) == UNSUBACK &&
          MQTTDeserialize_unsuback(&mypacketid, readbuf, MAX_MQTT_PACKET_SIZE) == 1) {
        for (int i = 0; i < MAX_MESSAGE_HANDLERS; ++i) {
          if (messageHandlers[i].topicFilter != nullptr &&
              std::strcmp(messageHandlers[i].topicFilter, topicFilter) == 0) {
            messageHandlers[i].topicFilter = nullptr;
            messageHandlers[i].fp = nullptr;
            break;
          }
        }
        rc = 0;
      }
    }
    if (rc == -1) closeSession();
    return rc;
  }

  // Publishes `message` on `topicName` (not duplicate, with the message's
  // QoS and retained flag; for QoS 1 and 2 message.id is set to the next
  // packet id). QoS 1 waits for PUBACK within the command timeout; QoS 0 and
  // QoS 2 wait for nothing. Prints (puts) its diagnostic lines:
  //   "mqtt is not connected"                -> -1, session untouched
  //   "MQTTSerialize_publish return len <= 0" (packet does not fit)
  //                                          -> -1, session untouched
  //   "qos == QOS1", then "waitfor(PUBACK, timer) == PUBACK" or
  //   "waitfor(PUBACK, timer) != PUBACK"
  // Returns 0 on success; -1 and closes the session when sending fails or
  // no valid PUBACK came.
  int publish(const char* topicName, Message& message) {
    Timer timer(static_cast<int>(command_timeout_ms));
    if (!isconnected) {
      std::puts("mqtt is not connected");
      return -1;
    }
    if (message.qos == QOS1 || message.qos == QOS2) {
      message.id = static_cast<unsigned short>(packetid.getNext());
    }
    MQTTString topic = MQTTString_initializer;
    topic.cstring = topicName;
    int len = -1;
    if (message.payloadlen <= static_cast<size_t>(INT_MAX)) {
      len = MQTTSerialize_publish(
          sendbuf, MAX_MQTT_PACKET_SIZE, 0, message.qos, message.retained, message.id, topic,
          static_cast<const unsigned char*>(message.payload), static_cast<int>(message.payloadlen));
    }
    if (len <= 0) {
      std::puts("MQTTSerialize_publish return len <= 0");
      return -1;
    }
    int rc = sendPacket(len, timer);
    if (rc == 0 && message.qos == QOS1) {
      std::puts("qos == QOS1");
      if (waitfor(PUBACK, timer) == PUBACK) {
        std::puts("waitfor(PUBACK, timer) == PUBACK");
        unsigned char type = 0;
        unsigned char dup = 0;
        unsigned short mypacketid = 0;
        if (MQTTDeserialize_ack(&type, &dup, &mypacketid, readbuf, MAX_MQTT_PACKET_SIZE) != 1) {
          rc = -1;
        }
      } else {
        std::puts("waitfor(PUBACK, timer) != PUBACK");
        rc = -1;
      }
    }
    if (rc != 0) {
      closeSession();
      return -1;
    }
    return 0;
  }

  // Handles inbound packets for `timeout_ms` (at least one read cycle).
  // Returns 0, or -1 as soon as a cycle fails (read error, peer closed,
  // oversized or malformed packet, failed acknowledgement, keep-alive
  // failure); the session is then closed.
  int yield(unsigned long timeout_ms = 1000L) {
    Timer timer(static_cast<int>(std::min<unsigned long>(timeout_ms, INT_MAX)));
    do {
      if (cycle(timer) < 0) return -1;
    } while (!timer.expired());
    return 0;
  }

  bool isConnected() const { return isconnected; }

  // Sends DISCONNECT (within the command timeout) and closes the session.
  // Returns 0 when DISCONNECT was sent, else -1. The transport stays open.
  int disconnect() {
    Timer timer(static_cast<int>(command_timeout_ms));
    int len = MQTTSerialize_disconnect(sendbuf, MAX_MQTT_PACKET_SIZE);
    int rc = len > 0 ? sendPacket(len, timer) : -1;
    closeSession();
    return rc;
  }

 protected:
  // Once the first byte of a packet has come, the rest of it gets at least
  // this long even when the caller's timer is about to expire, so that a
  // packet arriving at the end of a wait is not torn apart.
  static constexpr int PACKET_REST_TIMEOUT_MS = 1000;

  // One read cycle: reads at most one packet (waiting up to timer.left_ms())
  // and handles it. Returns the packet type handled (0: nothing came); -1 on
  // a read error, closed peer, malformed packet, failed acknowledgement or
  // keep-alive failure; -2 when the packet would not fit the read buffer.
  // An unexpected type (CONNECT, PUBREC, PUBREL, PUBCOMP, SUBSCRIBE,
  // UNSUBSCRIBE, PINGREQ, DISCONNECT) is returned as is. On a failure or an
  // unexpected type a connected client closes the session.
  int cycle(Timer& timer) {
    int packet_type = readPacket(timer);
    int rc = packet_type;
    bool unexpected = false;
    switch (packet_type) {
      case -2:
      case -1:
      case 0:
      case CONNACK:
      case PUBACK:
      case SUBACK:
      case UNSUBACK:
        break;
      case PUBLISH:
        if (handlePublish() != 0) rc = -1;
        break;
      case PINGRESP:
        ping_outstanding = false;
        break;
      default:
        unexpected = true;
        break;
    }
    if (rc >= 0 && !unexpected && keepalive() != 0) rc = -1;
    if ((rc < 0 || unexpected) && isconnected) closeSession();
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

  // Sends sendbuf[0 .. length): 0 when all of it went out before the timer
  // expired (at least one attempt is made), else -1.
  int sendPacket(int length, Timer& timer) {
    int sent = 0;
    do {
      int rc = ipstack.write(&sendbuf[sent], length - sent, timer.left_ms());
      if (rc < 0) return -1;
      sent += rc;
    } while (sent < length && !timer.expired());
    if (sent != length) return -1;
    last_sent.countdown(keepAliveInterval);
    return 0;
  }

  // Reads one packet into readbuf: the fixed-header byte, the remaining
  // length (at most 4 bytes), then the rest. Returns the packet type, 0 when
  // nothing came in time, -1 on a read error, a malformed or incomplete
  // packet, -2 when the packet is larger than the read buffer (nothing is
  // read past it).
  int readPacket(Timer& timer) {
    int rc = ipstack.read(readbuf, 1, timer.left_ms());
    if (rc == 0) return 0;
    if (rc != 1) return -1;
    int len = 1;
    int rem_len = 0;
    int multiplier = 1;
    for (;;) {
      if (len == 5) return -1;  // a fifth remaining-length byte: malformed
      unsigned char c = 0;
      if (ipstack.read(&c, 1, restTimeout(timer)) != 1) return -1;
      readbuf[len++] = c;
      rem_len += (c & 0x7F) * multiplier;
      if ((c & 0x80) == 0) break;
      multiplier *= 128;
    }
    if (rem_len > MAX_MQTT_PACKET_SIZE - len) return -2;
    if (rem_len > 0 && ipstack.read(readbuf + len, rem_len, restTimeout(timer)) != rem_len) {
      return -1;
    }
    last_received.countdown(keepAliveInterval);
    return readbuf[0] >> 4;
  }

  static int restTimeout(Timer& timer) { return std::max(timer.left_ms(), PACKET_REST_TIMEOUT_MS); }

  // Waits for a packet of `packet_type` while handling everything else.
  // Returns packet_type when it came; otherwise a negative result, or the
  // last cycle's result when the timer expired. A session closed during the
  // wait ends it with -1.
  int waitfor(int packet_type, Timer& timer) {
    const bool wasConnected = isconnected;
    int rc = -1;
    do {
      if (timer.expired()) break;
      rc = cycle(timer);
      if (wasConnected && !isconnected) return -1;
    } while (rc != packet_type && rc >= 0);
    return rc;
  }

  // Delivers the PUBLISH in readbuf, then acknowledges QoS 1 (PUBACK).
  // 0 on success, -1 when it cannot be read or the acknowledgement cannot be
  // sent. The client subscribes at QoS 0 and 1 only and does not do the QoS 2
  // exchange: a QoS 2 PUBLISH is a broker fault, refused with -1 undelivered
  // and unacknowledged (the read cycle then closes the session).
  int handlePublish() {
    MQTTString topicName = MQTTString_initializer;
    Message msg;
    int intQoS = 0;
    unsigned char dup = 0;
    unsigned char retained = 0;
    unsigned char* payload = nullptr;
    int payloadlen = 0;
    if (MQTTDeserialize_publish(&dup, &intQoS, &retained, &msg.id, &topicName, &payload,
                                &payloadlen, readbuf, MAX_MQTT_PACKET_SIZE) != 1) {
      return -1;
    }
    if (intQoS == QOS2) return -1;
    msg.qos = static_cast<enum QoS>(intQoS);
    msg.dup = dup != 0;
    msg.retained = retained != 0;
    msg.payload = payload;
    msg.payloadlen = static_cast<size_t>(payloadlen);
    deliverMessage(topicName, msg);
    if (msg.qos == QOS0) return 0;
    int len = MQTTSerialize_ack(sendbuf, MAX_MQTT_PACKET_SIZE, PUBACK, 0, msg.id);
    // The acknowledgement gets its own timer: the caller's may have run out.
    Timer timer(static_cast<int>(command_timeout_ms));
    return (len > 0 && sendPacket(len, timer) == 0) ? 0 : -1;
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

  // Keep-alive check of a connected client: fails when a PINGREQ has been
  // outstanding for a keep-alive period; otherwise sends PINGREQ once a
  // keep-alive period has passed since the last packet sent or received.
  int keepalive() {
    if (!isconnected || keepAliveInterval == 0) return 0;
    if (ping_outstanding) return ping_timer.expired() ? -1 : 0;
    if (last_sent.expired() || last_received.expired()) {
      Timer timer(1000);
      int len = MQTTSerialize_pingreq(sendbuf, MAX_MQTT_PACKET_SIZE);
      if (len > 0 && sendPacket(len, timer) == 0) {
        ping_outstanding = true;
        ping_timer.countdown(keepAliveInterval);
      }
    }
    return 0;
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
