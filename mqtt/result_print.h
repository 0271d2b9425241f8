// Test support: GoogleTest prints a Result by its name.
#ifndef NIMBUSD_MQTT_RESULT_PRINT_H
#define NIMBUSD_MQTT_RESULT_PRINT_H

#include <ostream>

#include "result.h"

namespace MQTT {

// GoogleTest finds this overload by argument-dependent lookup and prints the enumerator's name,
// e.g. Result::Refused (value 7) prints "Refused".
inline void PrintTo(Result result, std::ostream* os) {
  static const char* const kNames[] = {
      "Success",          "BadArgument",      "BufferTooShort", "Incomplete", "Malformed",
      "NotConnected",     "AlreadyConnected", "Refused",        "NoFreeSlot", "Qos2Unsupported",
      "UnexpectedPacket", "ConnectionLost",   "Timeout",
  };
  // Compilation stops if a Result value is added or removed without kNames following, because the
  // table must hold Timeout's value plus one (13) names.
  static_assert(sizeof kNames / sizeof kNames[0] == static_cast<unsigned>(Result::Timeout) + 1,
                "one name per value");
  auto i = static_cast<unsigned>(result);
  // A value outside the table, such as one made by a cast, prints as "Result(n)" and is never used
  // as an index.
  if (i < sizeof kNames / sizeof kNames[0]) {
    *os << kNames[i];
  } else {
    *os << "Result(" << i << ")";
  }
}

}  // namespace MQTT

#endif  // NIMBUSD_MQTT_RESULT_PRINT_H
