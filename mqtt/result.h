// The one result type of the MQTT codec (packet.h) and client (client.h).
// Each function's header comment says which of these values it returns and
// what it leaves behind; the meaning of each value is the same everywhere.
#ifndef NIMBUSD_MQTT_RESULT_H
#define NIMBUSD_MQTT_RESULT_H

namespace MQTT {

enum class Result {
  // Done as asked.
  Success,
  // Codec: an argument outside what the protocol allows (nothing written).
  BadArgument,
  // The packet does not fit the buffer: a serialiser's output buffer (nothing
  // written), or the client's send or read buffer.
  BufferTooShort,
  // Codec: a remaining-length field whose bytes all have the continuation
  // bit but end before its fourth byte; more bytes may complete it.
  Incomplete,
  // The bytes are not a valid packet of the kind expected: wrong type or
  // header flags, a five-byte remaining length, a field inconsistent with the
  // remaining length or outside the protocol, a packet cut short.
  Malformed,
  // Client: the operation needs a connected session and there is none.
  NotConnected,
  // Client: connect() on a session that is already connected.
  AlreadyConnected,
  // Client: the broker answered CONNECT with a non-zero return code.
  Refused,
  // Client: every subscription slot holds another filter.
  NoFreeSlot,
  // Client: a QoS 2 message, outbound or inbound; the client does not do
  // the QoS 2 exchange.
  Qos2Unsupported,
  // Client: the broker sent a packet type that a client never receives
  // (CONNECT, SUBSCRIBE, PINGREQ, ...) or one of the QoS 2 exchange.
  UnexpectedPacket,
  // Client: the transport reported the connection closed or failed.
  ConnectionLost,
  // Client: the time ran out: no acknowledgement within the command
  // timeout, a packet or a send left unfinished, or no PINGRESP within a
  // keep-alive period.
  Timeout,
};

}  // namespace MQTT

#endif  // NIMBUSD_MQTT_RESULT_H
