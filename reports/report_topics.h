// Report topics: "kv30/screen/cloud/<word>[-flat]/<device id>", one word per
// report. Header only, so the operator console shares the words.
#ifndef NIMBUSD_REPORTS_REPORT_TOPICS_H
#define NIMBUSD_REPORTS_REPORT_TOPICS_H

#include <stddef.h>
#include <stdio.h>

// The topic words of the reports.
inline constexpr char heartbeatReport[] = "heartbeat";
inline constexpr char statusReport[] = "status";
inline constexpr char checkUpgradeReport[] = "checkupgrade";
inline constexpr char screenGroupStatusReport[] = "screengroupstatus";

// Every report word, in the order a watcher subscribes them.
inline constexpr const char* reportWords[] = {heartbeatReport, statusReport, checkUpgradeReport,
                                              screenGroupStatusReport};

// Formats the report topic of `word` for `deviceId` into `topic` (`size`
// bytes) as snprintf does: returns the whole topic's length, and the text is
// cut when that is `size` or more.
inline int formatReportTopicText(char* topic, size_t size, const char* word, const char* deviceId) {
  return snprintf(topic, size, "kv30/screen/cloud/%s[-flat]/%s", word, deviceId);
}

#endif  // NIMBUSD_REPORTS_REPORT_TOPICS_H
