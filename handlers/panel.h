// Panel controls: the PWM channel that sets the panel's brightness, as used by
// the brightness command.
#ifndef NIMBUSD_HANDLERS_PANEL_H
#define NIMBUSD_HANDLERS_PANEL_H

// Duty cycle written for 0 percent brightness; each percent takes a hundredth
// of it off (100 percent writes 0).
constexpr int maxDutyCycle = 500000;

// sysfs directory of the PWM controller of the panel's backlight.
extern const char* const PWM_DEV;

// Writes dutyCycle in decimal, NUL-padded to 16 bytes, to
// PWM_DEV/pwm<nPwm>/duty_cycle (a test may name another controller,
// handlers/test_hooks.h). 0 when written, -1 when the channel could not
// be opened or written (printed and logged).
int setPwmDutyCycle(int nPwm, int dutyCycle);

#endif  // NIMBUSD_HANDLERS_PANEL_H
