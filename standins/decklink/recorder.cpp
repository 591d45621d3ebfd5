/*
 * Appends JSON lines and raw bytes to files named from one directory and element name, under one
 * mutex. open sets the names and file_, and while file_ is null the write methods do nothing.
 */
#include "recorder.h"

#include <cstdlib>

#include "zentor/standins/decklink_records.h"

namespace zentor::standins::decklink {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void Recorder::open(const std::string& dir, const std::string& element_name) {
  // Runs before the lock is taken, since close locks the same non-recursive mutex. An empty dir
  // therefore leaves the recorder closed.
  close();
  if (dir.empty()) return;
  std::lock_guard lock(mu_);
  dir_ = dir;
  base_ = file_base(element_name);
  file_ = std::fopen((dir_ + "/" + base_ + ".jsonl").c_str(), "a");
}

void Recorder::close() {
  std::lock_guard lock(mu_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

void Recorder::write(const nlohmann::json& record) {
  std::lock_guard lock(mu_);
  if (!file_) return;
  const std::string line = record.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), file_);
  // Flushed per record so that a reader sees the line while the file is still open.
  std::fflush(file_);
}

void Recorder::write_frame(unsigned n, const void* data, std::size_t size) {
  std::lock_guard lock(mu_);
  if (!file_) return;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "-frame-%05u.raw", n);
  std::FILE* f = std::fopen((dir_ + "/" + base_ + suffix).c_str(), "wb");
  if (!f) return;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
}

void Recorder::append(const std::string& suffix, const void* data, std::size_t size) {
  std::lock_guard lock(mu_);
  if (!file_) return;
  std::FILE* f = std::fopen((dir_ + "/" + base_ + "-" + suffix).c_str(), "ab");
  if (!f) return;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace zentor::standins::decklink
