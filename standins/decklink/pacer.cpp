/*
 * Hands out evenly spaced time slots under one mutex: wait_slot sleeps on the condition until the
 * due time, and unlock wakes it early to report flushing.
 */
#include "pacer.h"

#include <algorithm>

namespace zentor::standins::decklink {

Pacer::Pacer() {
  g_mutex_init(&mu_);
  g_cond_init(&cond_);
}

Pacer::~Pacer() {
  g_mutex_clear(&mu_);
  g_cond_clear(&cond_);
}

void Pacer::set_period_us(gint64 period_us) {
  g_mutex_lock(&mu_);
  period_us_ = period_us;
  g_mutex_unlock(&mu_);
}

void Pacer::reset() {
  g_mutex_lock(&mu_);
  flushing_ = false;
  next_due_us_ = 0;
  g_mutex_unlock(&mu_);
}

void Pacer::unlock() {
  g_mutex_lock(&mu_);
  flushing_ = true;
  g_cond_broadcast(&cond_);
  g_mutex_unlock(&mu_);
}

bool Pacer::wait_slot() {
  g_mutex_lock(&mu_);
  gint64 now = g_get_monotonic_time();
  if (period_us_ > 0 && next_due_us_ > now) {
    while (!flushing_ && g_cond_wait_until(&cond_, &mu_, next_due_us_)) {
    }
    now = g_get_monotonic_time();
  }
  const bool flushing = flushing_;
  // Counting from the later of now and the due time drops missed slots: with period 40000, due
  // 1000000 and now 1050000, the next is due at 1090000.
  next_due_us_ = std::max(now, next_due_us_) + period_us_;
  g_mutex_unlock(&mu_);
  return !flushing;
}

}  // namespace zentor::standins::decklink
