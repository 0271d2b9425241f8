// The command table as each program sees it: the rows it has are complete
// and found by their payload type, the rows it lacks are never dispatched,
// and the topics follow the one grammar.
#include "protocol/commands.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace msg = lumora::cloud::msg;

#ifdef NIMBUSD_BASIC
#define TABLE_SUITE ReducedProgramCommandTable
#else
#define TABLE_SUITE CommandTable
#endif

namespace {

TEST(TABLE_SUITE, RowsOfThisProgramAreCompleteAndFoundByTag) {
  std::set<std::string> lacking;
  for (size_t i = 0; i < commandCount; i++) {
    const CommandRow& row = commandTable[i];
    SCOPED_TRACE(row.word);
    EXPECT_EQ(findCommandByWord(row.word), &row);
    if (!inThisProgram(row)) {
      lacking.insert(row.word);
      continue;
    }
    EXPECT_NE(row.tag, msg::Payloads_NONE);
    EXPECT_NE(row.handler == nullptr, row.topicHandler == nullptr) << "exactly one handler";
    EXPECT_EQ(findCommandByTag(row.tag), &row);
    EXPECT_EQ(row.groupName != nullptr, row.hasGroupTopic);
  }
  EXPECT_EQ(findCommandByTag(msg::Payloads_NONE), nullptr);
#ifdef NIMBUSD_BASIC
  EXPECT_EQ(lacking, (std::set<std::string>{"delvideo", "setvolume"}));
#else
  EXPECT_TRUE(lacking.empty());
#endif
}

TEST(TABLE_SUITE, TopicsOfScreenAndGroupAndTheirCut) {
  const CommandRow& row = *findCommandByWord("setbrightness");
  char topic[128];
  EXPECT_EQ(formatScreenTopic(topic, sizeof topic, row, "A12"), 49);
  EXPECT_STREQ(topic, "A12/screen/lumora/cloud/setbrightness[-flat]/kv30");
  EXPECT_EQ(formatGroupTopic(topic, sizeof topic, row, 7), 46);
  EXPECT_STREQ(topic, "7/group/lumora/cloud/setbrightness[-flat]/kv30");
  char small[8];
  EXPECT_EQ(formatScreenTopic(small, sizeof small, row, "A12"), 49) << "the whole length, as snprintf";
  EXPECT_STREQ(small, "A12/scr");
}

}  // namespace
