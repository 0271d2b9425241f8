// Diagnostics of the agent: the log set-up, the root log category at INFO
// or ERROR, and the lines that are both printed on standard output and
// logged with the same words.
#ifndef NIMBUSD_DEVICE_DIAGNOSTICS_H
#define NIMBUSD_DEVICE_DIAGNOSTICS_H

#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>

// Sets up logging from the device's log4cpp properties file; when that file
// is missing or unreadable, logs to standard error after one warning line.
void setupLogging();

// The root log category, ready for `<<` at INFO or ERROR.
inline log4cpp::CategoryStream logInfo() {
  return log4cpp::Category::getRoot() << log4cpp::Priority::INFO;
}
inline log4cpp::CategoryStream logError() {
  return log4cpp::Category::getRoot() << log4cpp::Priority::ERROR;
}

// Formats one line as printf does, prints it with a line feed on standard
// output, then logs the same text (without the line feed) at INFO or ERROR.
// The text is never cut, however long.
void printAndLogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printAndLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // NIMBUSD_DEVICE_DIAGNOSTICS_H
