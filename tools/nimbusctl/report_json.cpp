/*
 * Renders one received report as a single-line JSON object. describeReport writes the topic first,
 * verifies the whole buffer before reading anything from it, then picks the union member; the
 * addFields overload for that table appends its fields in a fixed order. JsonObject builds the
 * members into one string and closes the object only in str(). Buffers that fail verification, and
 * members that are not reports, produce an object with an "error" member instead of throwing.
 */
#include "report_json.h"

#include "commands.h"

#include <cstdio>

namespace nimbusctl {

namespace msg = lumora::cloud::msg;

namespace {

// Builds one JSON object member by member.
class JsonObject {
 public:
  JsonObject& text(std::string_view key, std::string_view value) {
    appendKey(key);
    appendString(value);
    return *this;
  }
  // A null pointer means the string field is absent from the buffer; it is written as JSON null,
  // not as an empty string.
  JsonObject& text(std::string_view key, const flatbuffers::String* value) {
    if (value) return text(key, value->string_view());
    appendKey(key);
    out_ += "null";
    return *this;
  }
  JsonObject& number(std::string_view key, int64_t value) {
    appendKey(key);
    out_ += std::to_string(value);
    return *this;
  }
  // Appends the closing brace to a copy, so out_ itself stays open and more members could still
  // follow.
  std::string str() const { return out_ + "}"; }

 private:
  // The opening brace is written lazily because out_ starts empty: the first member gets "{" and
  // every later one gets ",".
  void appendKey(std::string_view key) {
    out_ += out_.empty() ? "{" : ",";
    appendString(key);
    out_ += ':';
  }
  void appendString(std::string_view s) {
    out_ += '"';
    for (const char c : s) {
      // Compared as unsigned so that bytes at 0x80 and above are not seen as negative and escaped
      // like control bytes.
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += c;
      } else if (byte < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
        out_ += escaped;
      } else {
        out_ += c;
      }
    }
    out_ += '"';
  }
  std::string out_;
};

void addFields(JsonObject& json, const msg::HeartBeat& t) { json.number("time", t.time()); }

void addFields(JsonObject& json, const msg::Status& t) {
  json.number("status", t.status())
      .number("time", t.time())
      .text("version", t.version())
      .text("ip", t.ip())
      .number("horizpixel", t.horizpixel())
      .number("vertpixel", t.vertpixel())
      .number("playmode", t.playmode())
      .number("brightness", t.brightness())
      .number("colortem", t.colortem())
      .number("SN", t.SN())
      .number("carouseltime", t.carouseltime())
      .number("volume", t.volume());
}

// The member order here is the output order; the broker test compares a CheckUpgrade line byte for
// byte.
void addFields(JsonObject& json, const msg::CheckUpgrade& t) {
  json.text("deviceid", t.deviceid())
      .text("sver", t.sver())
      .text("tver", t.tver())
      .number("type", t.type())
      .number("time", t.time());
}

void addFields(JsonObject& json, const msg::ScreenGroupStatus& t) {
  json.text("screenid", t.screenid()).number("NO", t.NO()).number("groupId", t.groupId());
}

// Writes the report name before anything else. If the tag names this table but the table pointer
// is null, an error member replaces the fields.
template <class Table>
std::string describe(JsonObject& json, const Table* table, const char* name) {
  json.text("report", name);
  if (!table) return json.text("error", "report table missing").str();
  addFields(json, *table);
  return json.str();
}

}  // namespace

std::string describeReport(std::string_view topic, const uint8_t* data, size_t size) {
  JsonObject json;
  json.text("topic", topic);

  // Nothing is read from an unverified buffer; on failure only its byte count is reported.
  if (!verifiesAsPayload(data, size))
    return json.text("error", "payload does not verify").number("size", static_cast<int64_t>(size)).str();

  const msg::Payload* payload = msg::GetPayload(data);
  switch (payload->type_type()) {
    case msg::Payloads_HeartBeat:
      return describe(json, payload->type_as_HeartBeat(), "HeartBeat");
    case msg::Payloads_Status:
      return describe(json, payload->type_as_Status(), "Status");
    case msg::Payloads_CheckUpgrade:
      return describe(json, payload->type_as_CheckUpgrade(), "CheckUpgrade");
    case msg::Payloads_ScreenGroupStatus:
      return describe(json, payload->type_as_ScreenGroupStatus(), "ScreenGroupStatus");
    default:
      break;
  }
  // Reached for any union member other than the four reports, commands included. When
  // EnumNamePayloads has no name for the tag, the numeric tag is written instead.
  json.text("error", "not a report");
  const char* name = msg::EnumNamePayloads(payload->type_type());
  if (*name) return json.text("type", name).str();
  return json.number("type", payload->type_type()).str();
}

}  // namespace nimbusctl
