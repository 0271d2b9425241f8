// Logging set-up: the device's properties file decides where lines go.
#include <log4cpp/Configurator.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/PropertyConfigurator.hh>
#include <stdio.h>

#include <iostream>

#include "agent/agent.h"

namespace {

const char kLogProperties[] = "/software/mqtt/log4cpp.properties";

void logToStandardError(const char* reason) {
  fprintf(stderr, "nimbusd: cannot use %s (%s); logging to standard error\n", kLogProperties,
          reason);
  log4cpp::Category& root = log4cpp::Category::getRoot();
  // Whatever appenders the root already holds are dropped, so lines go only to standard error.
  root.removeAllAppenders();
  auto* appender = new log4cpp::OstreamAppender("stderr", &std::cerr);
  auto* layout = new log4cpp::PatternLayout();
  layout->setConversionPattern("%d %p %m%n");
  appender->setLayout(layout);
  root.addAppender(appender);  // the category owns the appender
  // Lines below INFO are discarded.
  root.setPriority(log4cpp::Priority::INFO);
}

}  // namespace

void setupLogging() {
  try {
    log4cpp::PropertyConfigurator::configure(kLogProperties);
  } catch (const log4cpp::ConfigureFailure& failure) {
    logToStandardError(failure.what());
  }
}
