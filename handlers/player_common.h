// Small helpers shared by the player-facing command handlers (play mode,
// media download and deletion, panel controls).
#ifndef NIMBUSD_HANDLERS_PLAYER_COMMON_H
#define NIMBUSD_HANDLERS_PLAYER_COMMON_H

#include <stdint.h>
#include <stdio.h>

#include "agent/agent.h"
#include "tesela_generated.h"

// The diagnostic of a payload whose union tag names a table that is absent:
// "dp is null, type_as_<Table> fail" printed, the same with "!" logged.
inline void reportNullPayload(const char* tableName) {
  printf("dp is null, type_as_%s fail\n", tableName);
  logError() << "dp is null, type_as_" << tableName << " fail!";
}

// A string field as a NUL-terminated text; an absent field reads as "".
inline const char* textOf(const flatbuffers::String* field) {
  return field != nullptr ? field->c_str() : "";
}

// The low 32 bits of a 64-bit field, as a signed 32-bit number.
inline int32_t low32(int64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// Whether snprintf's result `n` says the whole text fitted a buffer of
// `size` bytes; used as fits(snprintf(buf, sizeof buf, ...), sizeof buf).
inline bool fits(int n, size_t size) { return n >= 0 && static_cast<size_t>(n) < size; }

// fits(), with a cut text logged as an error naming `what`.
inline bool formatted(int n, size_t size, const char* what) {
  if (fits(n, size)) return true;
  logError() << what << " does not fit its " << size << "-byte buffer";
  return false;
}

#endif  // NIMBUSD_HANDLERS_PLAYER_COMMON_H
