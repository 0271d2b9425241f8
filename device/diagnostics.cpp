// Diagnostics: the log set-up (the device's properties file decides where
// lines go) and the lines both printed and logged.
#include "device/diagnostics.h"

#include <log4cpp/Configurator.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/PropertyConfigurator.hh>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <iostream>
#include <string>

#include "config/device_files.h"

namespace {

// Replaces every appender of the root category with one on standard error, laid out as date,
// priority, message and line feed, so logging still works after configuration failed.
void logToStandardError(const char* reason) {
  fprintf(stderr, "nimbusd: cannot use %s (%s); logging to standard error\n", logPropertiesFile,
          reason);
  log4cpp::Category& root = log4cpp::Category::getRoot();
  root.removeAllAppenders();
  auto* appender = new log4cpp::OstreamAppender("stderr", &std::cerr);
  auto* layout = new log4cpp::PatternLayout();
  layout->setConversionPattern("%d %p %m%n");
  appender->setLayout(layout);
  root.addAppender(appender);  // the category owns the appender
  root.setPriority(log4cpp::Priority::INFO);
}

// The printf-formatted text of `format` and `args`, whole.
__attribute__((format(printf, 1, 0))) std::string formatLine(const char* format, va_list args) {
  char small[256];
  va_list again;
  // The first vsnprintf uses up args, so a copy is kept for the second pass when the text did not
  // fit.
  va_copy(again, args);
  int n = vsnprintf(small, sizeof small, format, args);
  std::string text;
  // A formatting error yields an empty line rather than stopping the caller.
  if (n < 0) {
    text = "";
  } else if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    // vsnprintf reports the full length even when it cuts: a 300-character text gets 301 bytes for
    // the NUL, then is shrunk back to 300.
    text.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&text[0], text.size(), format, again);
    text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return text;
}

}  // namespace

void printAndLogInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatLine(format, args);
  va_end(args);
  // puts adds the line feed; the logged copy has none.
  puts(text.c_str());
  logInfo() << text;
}

void printAndLogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatLine(format, args);
  va_end(args);
  puts(text.c_str());
  logError() << text;
}

std::string printableText(const char* data, size_t length) {
  std::string shown;
  shown.reserve(length);
  for (size_t i = 0; i < length; i++) {
    // Read as unsigned so that bytes from 0x80 compare above 0x20 and pass unchanged.
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c != 0x7f) {
      shown += static_cast<char>(c);
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\t') {
      shown += "\\t";
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      shown += "\\x";
      // High nibble then low nibble, so byte 0x1B is shown as \x1B.
      shown += kHex[c >> 4];
      shown += kHex[c & 0x0f];
    }
  }
  return shown;
}

std::string printableText(const char* text) {
  return text != nullptr ? printableText(text, strlen(text)) : std::string();
}

void setupLogging() {
  try {
    // A missing or unreadable file throws ConfigureFailure, whose reason is printed as logging
    // switches to standard error.
    log4cpp::PropertyConfigurator::configure(logPropertiesFile);
  } catch (const log4cpp::ConfigureFailure& failure) {
    logToStandardError(failure.what());
  }
}
