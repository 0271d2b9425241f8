// Test hooks of the handlers: the only ways to change what the handlers take
// from outside, for a test that fakes it. The programs never call them, and
// nothing else changes this state.
#ifndef NIMBUSD_HANDLERS_TEST_HOOKS_H
#define NIMBUSD_HANDLERS_TEST_HOOKS_H

#include <time.h>

class HandlersTestHelper {
 public:
  // setPwmDutyCycle writes under the PWM controller directory `pwmDev`
  // instead of PWM_DEV; null restores PWM_DEV. The text must outlive its use.
  static void SetPwmDev(const char* pwmDev);

  // The sleep schedule reads the current UTC time from `clock` instead of
  // time(); null restores time().
  static void SetSleepScheduleClock(time_t (*clock)(time_t*));
};

#endif  // NIMBUSD_HANDLERS_TEST_HOOKS_H
