// The local message queues on the device: every text of the catalogue from
// its list to its System V queue as one record, the restart scripts, the
// console lines, the order of the texts, and a video player queue that has
// gone missing.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <string>
#include <vector>

#include "agent/local_queues.h"
#include "device_inside.h"

namespace {

using namespace devicetest;

constexpr int kPlayerQueue = DEMO_QUEUE_PROJ;
constexpr int kScreenConfigQueue = SCREEN_CONFIG_QUEUE_PROJ;
constexpr int kVideoQueue = SSPLAYER_QUEUE_PROJ;
const int kAllQueues[] = {kPlayerQueue, kScreenConfigQueue, kVideoQueue};

// The queues opened as the agent does at start-up, and both lists drained
// as its main loop does.
class LocalQueueTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();  // no queues, empty lists, empty programs log
    playerQueueId = openLocalQueue(kPlayerQueue);
    screenConfigQueueId = openLocalQueue(kScreenConfigQueue);
    videoQueueId = openLocalQueue(kVideoQueue);
  }

  Output drainBoth() {
    return capture([&] {
      drainMsgList(playerQueueId, videoQueueId);
      drainScreenConfigMsgList(screenConfigQueueId);
    });
  }

  int playerQueueId = -1;
  int screenConfigQueueId = -1;
  int videoQueueId = -1;
};

// The texts received on a queue, each record checked to be as sent.
Lines textsOn(int projId) {
  Lines texts;
  for (const QueueRecord& record : readQueue(projId)) {
    EXPECT_EQ(record.mtype, 1);
    EXPECT_EQ(record.size, 512u);
    EXPECT_TRUE(record.tailZero);
    texts.push_back(record.text);
  }
  return texts;
}

class QueueOpeningTest : public DeviceTest {};

TEST_F(QueueOpeningTest, CreatesEachQueueForEveryUserOnce) {
  for (int projId : kAllQueues) {
    SCOPED_TRACE(projId);
    ASSERT_FALSE(queueExists(projId));
    int id = openLocalQueue(projId);
    ASSERT_GE(id, 0);
    EXPECT_EQ(msgget(ftok("/tmp", projId), 0), id);
    msqid_ds state{};
    ASSERT_EQ(msgctl(id, IPC_STAT, &state), 0);
    EXPECT_EQ(state.msg_perm.mode & 0777, 0666);
    EXPECT_EQ(openLocalQueue(projId), id);
  }
}

// One text of the catalogue, appended alone.
struct CatalogueCase {
  const char* name;       // no "demo" or "ssplayer" in it: the player search would see it
  bool screenConfigList;  // appended to lstScreenConfigMsg, not lstMsg
  const char* text;
  int queue;           // project id of the queue that receives it
  const char* sent;    // the record's text there
  bool echoed;         // "msg.c_str() = TEXT" printed before "send msg"
  const char* script;  // restart script started, or nullptr
};

void PrintTo(const CatalogueCase& c, std::ostream* os) { *os << c.name; }

class CatalogueTest : public LocalQueueTest, public testing::WithParamInterface<CatalogueCase> {};

TEST_P(CatalogueTest, ReachesItsQueueAsOneRecord) {
  const CatalogueCase& c = GetParam();
  (c.screenConfigList ? lstScreenConfigMsg : lstMsg).push_back(c.text);

  Output out = drainBoth();

  for (int projId : kAllQueues) {
    SCOPED_TRACE(projId);
    EXPECT_EQ(textsOn(projId), projId == c.queue ? Lines{c.sent} : Lines{});
  }
  const std::string echo = c.echoed ? std::string("msg.c_str() = ") + c.text + "\n" : "";
  EXPECT_EQ(out.printed, echo + "send msg " + c.sent + "\n");
  EXPECT_TRUE(lstMsg.empty());
  EXPECT_TRUE(lstScreenConfigMsg.empty());
  if (c.script != nullptr)
    EXPECT_EQ(programsLog(1), Lines{c.script});
  else
    EXPECT_EQ(programsLog(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CatalogueTest,
    testing::Values(
        CatalogueCase{"ReloadMode", false, "reload mode", kPlayerQueue, "reload mode", false, nullptr},
        CatalogueCase{"Sync", false, "sync", kPlayerQueue, "sync", false, nullptr},
        CatalogueCase{"ReloadConfig", false, "reload config", kPlayerQueue, "reload config", false, nullptr},
        CatalogueCase{"QuitVideoRestartTesela", false, "quit_video_restart_tesela", kVideoQueue, "quit_video", false,
                      "/software/restart_tesela.sh"},
        CatalogueCase{"QuitVideoRestartClock", false, "quit_video_restart_clock", kVideoQueue, "quit_video", false,
                      "/software/restart_clock.sh"},
        CatalogueCase{"QuitVideoRestartCalender", false, "quit_video_restart_calender", kVideoQueue, "quit_video",
                      false, "/software/restart_calender.sh"},
        CatalogueCase{"QuitVideoRestartShowNumber", false, "quit_video_restart_show_number", kVideoQueue, "quit_video",
                      false, "/software/restart_show_number.sh"},
        CatalogueCase{"ChangeVideoMode", false, "change_video_mode", kVideoQueue, "change_video_mode", true, nullptr},
        CatalogueCase{"SyncVideo", false, "sync_video", kVideoQueue, "sync_video", true, nullptr},
        CatalogueCase{"DelVideo", false, "del_video:4", kVideoQueue, "del_video:4", true, nullptr},
        CatalogueCase{"ClearVideo", false, "clear_video", kVideoQueue, "clear_video", true, nullptr},
        CatalogueCase{"SetVolume", false, "set_volume:30", kVideoQueue, "set_volume:30", true, nullptr},
        CatalogueCase{"ReloadColorTemper", true, "reload colorTemper", kScreenConfigQueue, "reload colorTemper", false,
                      nullptr}),
    [](const testing::TestParamInfo<CatalogueCase>& testInfo) { return std::string(testInfo.param.name); });

TEST_F(LocalQueueTest, TextsKeepTheirOrderAndPlayerTextsGoFirst) {
  lstScreenConfigMsg.push_back("reload colorTemper");  // appended before all others
  for (const char* text : {"reload mode", "set_volume:30", "sync", "clear_video", "reload config", "del_video:2"})
    lstMsg.push_back(text);
  lstScreenConfigMsg.push_back("reload colorTemper");

  Output players = capture([&] { drainMsgList(playerQueueId, videoQueueId); });
  // The player texts' drain leaves the screen-configuration list alone.
  EXPECT_EQ(lstScreenConfigMsg.size(), 2u);
  Output screenConfig = capture([&] { drainScreenConfigMsgList(screenConfigQueueId); });

  EXPECT_EQ(textsOn(kPlayerQueue), (Lines{"reload mode", "sync", "reload config"}));
  EXPECT_EQ(textsOn(kVideoQueue), (Lines{"set_volume:30", "clear_video", "del_video:2"}));
  EXPECT_EQ(textsOn(kScreenConfigQueue), (Lines{"reload colorTemper", "reload colorTemper"}));
  EXPECT_EQ(players.printed,
            "send msg reload mode\n"
            "msg.c_str() = set_volume:30\nsend msg set_volume:30\n"
            "send msg sync\n"
            "msg.c_str() = clear_video\nsend msg clear_video\n"
            "send msg reload config\n"
            "msg.c_str() = del_video:2\nsend msg del_video:2\n");
  EXPECT_EQ(screenConfig.printed, "send msg reload colorTemper\nsend msg reload colorTemper\n");
  EXPECT_TRUE(lstMsg.empty());
  EXPECT_TRUE(lstScreenConfigMsg.empty());
}

TEST_F(LocalQueueTest, MissingVideoQueueLosesOnlyItsTexts) {
  removeQueue(kVideoQueue);  // gone after the agent opened it
  for (const char* text : {"reload mode", "set_volume:30", "quit_video_restart_clock", "sync"}) lstMsg.push_back(text);

  Output out = drainBoth();

  EXPECT_EQ(out.printed,
            "send msg reload mode\n"
            "msg.c_str() = set_volume:30\nsend msg set_volume:30\nsend msg error \n"
            "send msg quit_video\nsend msg error \n"
            "send msg sync\n");
  EXPECT_EQ(textsOn(kPlayerQueue), (Lines{"reload mode", "sync"}));
  EXPECT_FALSE(queueExists(kVideoQueue));
  EXPECT_EQ(programsLog(1), Lines{"/software/restart_clock.sh"});
  EXPECT_TRUE(lstMsg.empty());
}

}  // namespace
