/*
 * Keeps one expiry instant in microseconds on the monotonic clock. Arming adds the interval to a
 * fresh clock reading, and expired() and left_ms() each compare that instant with a new reading.
 */
#include "countdown.h"

#include <time.h>

#include <climits>

namespace {

int64_t nowUs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

// 0: every reading of the monotonic clock (time since boot) is at or past it.
Countdown::Countdown() : end_us(0) {}

Countdown::Countdown(int ms) : end_us(0) { countdown_ms(ms); }

bool Countdown::expired() const { return nowUs() >= end_us; }

void Countdown::countdown_ms(int ms) { end_us = nowUs() + static_cast<int64_t>(ms) * 1000; }

void Countdown::countdown(int seconds) {
  end_us = nowUs() + static_cast<int64_t>(seconds) * 1000000;
}

int Countdown::left_ms() const {
  int64_t left = end_us - nowUs();
  if (left <= 0) return 0;
  left /= 1000;
  // Whole milliseconds are clamped to the int range, so countdown(3000000) reports INT_MAX instead
  // of a wrapped value.
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}
