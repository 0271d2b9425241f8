// Panel controls: brightness through the kernel PWM interface, colour
// temperature (left to the screen-configuration process), waking and sleeping
// through the device scripts.
#include "handlers/panel.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "device/diagnostics.h"
#include "device/player_outbox.h"
#include "config/device_files.h"
#include "config/ini_file.h"
#include "handlers/handlers.h"
#include "handlers/handler_common.h"
#include "handlers/test_hooks.h"

namespace msg = lumora::cloud::msg;

const char* const PWM_DEV = pwmChipPath;

namespace {

// Module state, for the whole run: the PWM controller that setPwmDutyCycle
// writes under. PWM_DEV, unless a test has named its own stand-in through
// HandlersTestHelper::SetPwmDev; nothing else writes it.
const char* pwmDev = PWM_DEV;

const int kWakeUp = 1;
const int kSleep = 2;

void failedToSetPwm(int nPwm) {
  printf("failed to set pwm%d duty_cycle\n", nPwm);
  logError() << "failed to set pwm" << nPwm << "duty_cycle";
}

void printPanelCommand(const std::string& screenid, int value) {
  printf(" screenid = %s\n value = %d\n", screenid.c_str(), value);
  logInfo() << "screenid = " << screenid << ", value = " << value;
}

}  // namespace

void HandlersTestHelper::SetPwmDev(const char* dir) { pwmDev = dir != nullptr ? dir : PWM_DEV; }

int setPwmDutyCycle(int nPwm, int dutyCycle) {
  char channel[256] = {0};
  if (!formatted(snprintf(channel, sizeof channel, "%s/pwm%d/duty_cycle", pwmDev, nPwm),
                 sizeof channel, "PWM channel path")) {
    failedToSetPwm(nPwm);
    return -1;
  }
  int fd = open(channel, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    failedToSetPwm(nPwm);
    return -1;
  }
  // The driver takes the digits up to the first NUL; the whole zero-padded
  // buffer is written, as the device has always done.
  char szDutyCycle[16] = {0};
  if (!formatted(snprintf(szDutyCycle, sizeof szDutyCycle, "%d", dutyCycle), sizeof szDutyCycle,
                 "duty cycle")) {
    close(fd);
    failedToSetPwm(nPwm);
    return -1;
  }
  ssize_t written = write(fd, szDutyCycle, sizeof szDutyCycle);
  close(fd);
  if (written != static_cast<ssize_t>(sizeof szDutyCycle)) {
    failedToSetPwm(nPwm);
    return -1;
  }
  printf("set pwm%d duty_cycle: %s\n", nPwm, szDutyCycle);
  logInfo() << "set pwm" << nPwm << "duty_cycle: " << szDutyCycle;
  return 0;
}

void setBrightnessMsgProcess(const Payload* payload) {
  const msg::SetBrightness* dp = payload->type_as_SetBrightness();
  if (dp == nullptr) return;  // a missing table is reported by the dispatch
  int value = low32(dp->value());
  printPanelCommand(printedText(dp->screenid()), value);
  ini_putl("screen", "luma_level", value, inifile);

  char currentLuma[32] = {0};
  if (!formatted(snprintf(currentLuma, sizeof currentLuma, "luma_%d", value), sizeof currentLuma,
                 "brightness table section"))
    return;
  long luma_value = ini_getl(currentLuma, "Luma", -1, lumaIniFile);
  if (luma_value == -1) {
    printAndLogError("luma_value is empty!");
    return;
  }
  if (luma_value < 0) luma_value = 0;
  if (luma_value > 100) luma_value = 100;
  setPwmDutyCycle(0, maxDutyCycle - (maxDutyCycle / 100) * static_cast<int>(luma_value));
}

void setColorTempMsgProcess(const Payload* payload) {
  const msg::SetColorTemp* dp = payload->type_as_SetColorTemp();
  if (dp == nullptr) return;  // a missing table is reported by the dispatch
  int value = low32(dp->value());
  printPanelCommand(printedText(dp->screenid()), value);
  printf("write screen color_temper_level %d into %s\n", value, inifile);
  int ret = ini_putl("screen", "color_temper_level", value, inifile);
  if (ret == 0) {
    printAndLogError("failed to write screen color_temper_level %d into %s", value, inifile);
  }
  lstScreenConfigMsg.push_back("reload colorTemper");
}

void turnOnMsgProcess(const Payload* payload) {
  const msg::TurnOn* dp = payload->type_as_TurnOn();
  if (dp == nullptr) return;  // a missing table is reported by the dispatch
  int value = low32(dp->value());
  printPanelCommand(printedText(dp->screenid()), value);
#ifdef NIMBUSD_BASIC
  // The reduced build waits for the script: the agent is held until it ends.
  if (value == kWakeUp)
    system(wakeupCommand);
  else if (value == kSleep)
    system(sleepCommand);
#else
  if (value == kWakeUp)
    system(wakeupInBackgroundCommand);
  else if (value == kSleep)
    system(sleepInBackgroundCommand);
#endif
}
