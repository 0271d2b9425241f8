// The cloud commands: one row per command, the single source of its topic
// word, its payload tag, its handler, whether its group has a topic for it
// and whether the reduced program has it. The subscriptions, the inbound
// dispatch and the operator console all read this table.
//
// Command topics are "<device id>/screen/lumora/cloud/<word>[-flat]/kv30" and
// "<group id>/group/lumora/cloud/<word>[-flat]/kv30".
//
// Built into the agent with its handlers; built with
// NIMBUSD_COMMAND_TABLE_ONLY (for the operator console) the handler columns
// are null and no handler is linked.
#ifndef NIMBUSD_PROTOCOL_COMMANDS_H
#define NIMBUSD_PROTOCOL_COMMANDS_H

#include <stddef.h>

#include "tesela_generated.h"

typedef lumora::cloud::msg::Payload Payload;

// A command handler, called with the verified root of the message (valid only
// during the call); the second form also takes the command's topic,
// NUL-terminated.
typedef void (*CommandHandler)(const Payload* payload);
typedef void (*TopicCommandHandler)(const Payload* payload, const char* topic);

struct CommandRow {
  const char* word;                  // topic word, also nimbusctl's command name
  lumora::cloud::msg::Payloads tag;  // payload type; NONE in a program without it
  CommandHandler handler;            // exactly one of the two handlers is set
  TopicCommandHandler topicHandler;  //   (both null in the table-only build)
  bool hasGroupTopic;
  bool inReducedProgram;
  const char* name;       // the topic's name in the screen subscription lines
  const char* groupName;  // the same for the group topic; null without one
  // Ends the logged line of a message whose table is missing ("!", or "" for
  // the one command whose line has always been logged without it).
  const char* missingTableLogEnding;
};

// Every command, in subscription order. Rows of commands the program lacks
// (full-only rows in the reduced program) are present with tag NONE and no
// handler; inThisProgram() tells them apart.
extern const CommandRow commandTable[];
extern const size_t commandCount;

// True when this program has the command (always, in the full program).
inline bool inThisProgram(const CommandRow& row) {
#ifdef NIMBUSD_BASIC
  return row.inReducedProgram;
#else
  (void)row;
  return true;
#endif
}

// The row of a payload type this program has, or null.
const CommandRow* findCommandByTag(lumora::cloud::msg::Payloads tag);

// The row named `word`, or null.
const CommandRow* findCommandByWord(const char* word);

// Formats the screen topic of `row` for `deviceId`, or its group topic for
// `groupId`, into `topic` (`size` bytes) as snprintf does: the result is the
// length of the whole topic, and the text is cut when that is `size` or more.
int formatScreenTopic(char* topic, size_t size, const CommandRow& row, const char* deviceId);
int formatGroupTopic(char* topic, size_t size, const CommandRow& row, int groupId);

#endif  // NIMBUSD_PROTOCOL_COMMANDS_H
