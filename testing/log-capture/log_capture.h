// Standard error captured around a piece of work. The worker's log lines
// leave through a writer thread of their own: they are flushed before the
// capture is read.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "zentor/core/log.h"

inline std::string captured_log() {
  zentor::log::flush(std::chrono::seconds(5));
  return testing::internal::GetCapturedStderr();
}
