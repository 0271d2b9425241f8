#include "countdown.h"

#include <climits>

namespace {

long long nowUs() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_usec;
}

void setEnd(struct timeval* end, long long us) {
  long long sec = us / 1000000LL;
  long long usec = us % 1000000LL;
  if (usec < 0) {  // keep microseconds in [0, 1000000)
    usec += 1000000LL;
    sec -= 1;
  }
  end->tv_sec = static_cast<time_t>(sec);
  end->tv_usec = static_cast<suseconds_t>(usec);
}

long long endUs(const struct timeval& end) {
  return static_cast<long long>(end.tv_sec) * 1000000LL + end.tv_usec;
}

}  // namespace

Countdown::Countdown() : end_time{0, 0} {}

Countdown::Countdown(int ms) : end_time{0, 0} { countdown_ms(ms); }

bool Countdown::expired() const { return nowUs() >= endUs(end_time); }

void Countdown::countdown_ms(int ms) {
  setEnd(&end_time, nowUs() + static_cast<long long>(ms) * 1000LL);
}

void Countdown::countdown(int seconds) {
  setEnd(&end_time, nowUs() + static_cast<long long>(seconds) * 1000000LL);
}

int Countdown::left_ms() const {
  long long left = endUs(end_time) - nowUs();
  if (left <= 0) return 0;
  left /= 1000;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}
