// Small helpers shared by the device-administration handlers.
#ifndef NIMBUSD_HANDLERS_ADMIN_FIELDS_H
#define NIMBUSD_HANDLERS_ADMIN_FIELDS_H

#include <stdint.h>

#include "flatbuffers/flatbuffers.h"

// Text of an optional string field for printing and logging; an absent field
// shows as "(null)".
inline const char* fieldText(const flatbuffers::String* field) {
  return field != nullptr ? field->c_str() : "(null)";
}

// The low 32 bits of a 64-bit field, as a signed 32-bit number.
inline int32_t lowInt32(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// Shell text that leaves both copies of the root cron table holding one empty
// line; a fixed text with no outside data in it.
inline constexpr char clearCronTablesText[] =
    "echo \"\" > /etc/crontabs/root; echo \"\" > /var/spool/cron/crontabs/root;";

#endif  // NIMBUSD_HANDLERS_ADMIN_FIELDS_H
