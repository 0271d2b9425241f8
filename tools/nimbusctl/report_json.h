// Turns a message received on a report topic into one line of JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbusctl {

// One JSON object without a line feed. The payload is verified as a Payload
// buffer (depth 64, 1 000 000 tables, alignment checked) before anything is
// read from it.
//   report:        {"topic":T,"report":"Status","status":1,...} with every
//                  field of the report table in schema order; an absent
//                  string is null, an absent number 0.
//   unverifiable:  {"topic":T,"error":"payload does not verify","size":N}
//   not a report:  {"topic":T,"error":"not a report","type":"SetBrightness"}
//                  ("type" is the tag number when the schema has no name).
std::string describeReport(std::string_view topic, const uint8_t* data, size_t size);

}  // namespace nimbusctl
