// Millisecond countdown timer on the monotonic clock (CLOCK_MONOTONIC).
// Wall-clock steps (NTP correcting a wrong boot time, an operator setting
// the date) move no running timer: an interval of N ms always lasts N ms.
#ifndef NIMBUSD_MQTT_COUNTDOWN_H
#define NIMBUSD_MQTT_COUNTDOWN_H

#include <cstdint>

class Countdown {
 public:
  // Not armed: expired() is true and left_ms() is 0 until it is armed.
  Countdown();
  // Armed to expire `ms` milliseconds from now.
  explicit Countdown(int ms);

  // True when now is at or past the expiry time.
  bool expired() const;
  // Arms the timer to expire `ms` milliseconds (or `seconds` seconds) from
  // now; zero or a negative value means already expired.
  void countdown_ms(int ms);
  void countdown(int seconds);
  // Whole milliseconds from now to the expiry time, 0 once it has passed.
  int left_ms() const;

 private:
  int64_t end_us;  // expiry on the monotonic clock, in microseconds
};

#endif  // NIMBUSD_MQTT_COUNTDOWN_H
