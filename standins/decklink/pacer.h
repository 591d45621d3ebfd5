// The pace of a card: one frame (or audio chunk) per period of monotonic
// time, as a card's clock takes or delivers them, with waits that a state
// change can interrupt.
#pragma once

#include <glib.h>

namespace zentor::standins::decklink {

class Pacer {
 public:
  Pacer();
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  void set_period_us(gint64 period_us);
  // Not flushing; the next slot is now.
  void reset();
  // Waits end at once and report flushing until unlock_stop / reset.
  void unlock();
  void unlock_stop() { reset(); }
  // Waits for the next slot (the first at once); false when flushing.
  bool wait_slot();

 private:
  GMutex mu_;
  GCond cond_;
  gint64 next_due_us_ = 0;
  gint64 period_us_ = 0;
  bool flushing_ = false;
};

}  // namespace zentor::standins::decklink
