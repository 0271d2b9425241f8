// The agent's entry: start-up, the main loop and the orderly stop.
#include <signal.h>
#include <stdio.h>

#include "agent/agent.h"
#ifndef NIMBUSD_BASIC
#include "agent/make_csr.h"
#endif
#include "device/diagnostics.h"

// The stop flag: set by the SIGINT/SIGTERM handler, read by the main loop,
// which ends at the top of the next pass. A global because a signal handler
// can reach nothing else; owned by this file, it lives for the whole run.
volatile sig_atomic_t toStop = 0;

void cfinish(int sig) {
  (void)sig;
  signal(SIGINT, SIG_DFL);
  toStop = 1;
}

int main(int argc, char** argv) {
#ifndef NIMBUSD_BASIC
  if (isMakeCsrCall(argc, argv)) return runMakeCsr(argc, argv);
#endif
  (void)argc;
  (void)argv;
  setvbuf(stdout, nullptr, _IOLBF, 0);  // progress lines appear as they happen

  setupLogging();
  log4cpp::Category::getRoot().info("------nimbusd start-------");

  Agent agent([] { return toStop != 0; });  // a stop ends a connection attempt
  if (!agent.prepare()) return -1;
  signal(SIGINT, cfinish);
  signal(SIGTERM, cfinish);
  if (!agent.start()) {  // a stop came during the connection attempt
    puts("Stopping");
    return 0;
  }

  while (!toStop) agent.runPass();

  agent.stop();
  return 0;
}
