// Diagnostics of the agent: the log set-up, the root log category at INFO
// or ERROR, and the lines that are both printed on standard output and
// logged with the same words.
#ifndef NIMBUSD_DEVICE_DIAGNOSTICS_H
#define NIMBUSD_DEVICE_DIAGNOSTICS_H

#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>
#include <stddef.h>

#include <string>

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

// A text from outside (a command's field, its topic, a value of a file the
// cloud fills) as it is printed and logged, so that it can never start a line
// of its own. Each control character (0x00 to 0x1F and 0x7F) is shown as an
// escape: a line feed, carriage return or tab as the two characters "\n",
// "\r" or "\t", any other as "\x" and two upper-case hex digits. Every other
// byte, "\" and bytes from 0x80 included, passes unchanged: a text without
// control characters is shown exactly as it is. Only the printed and logged
// copy is escaped; what goes to files, commands and queues keeps its bytes.
std::string printableText(const char* data, size_t length);
// The same for a NUL-terminated text; a null pointer shows as "".
std::string printableText(const char* text);

#endif  // NIMBUSD_DEVICE_DIAGNOSTICS_H
