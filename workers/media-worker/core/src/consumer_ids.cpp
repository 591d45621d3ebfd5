#include "zentor/core/consumer_ids.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace zentor::main::consumer_ids {

namespace {

struct Table {
  std::mutex mu;
  std::map<std::string, Holder, std::less<>> ids;
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

std::optional<Holder> held_by_other(const std::string& id, std::string_view kind) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.ids.find(id);
  if (it == t.ids.end() || it->second.kind == kind) return std::nullopt;
  return it->second;
}

Result<void> refuse_if_held_elsewhere(const std::string& id, std::string_view kind, std::string_view tag) {
  auto holder = held_by_other(id, kind);
  if (!holder) return ok();
  return Error(fmt::format("{} consumer {} already exists on source {}", tag, id, holder->source));
}

bool claim(const std::string& id, std::string_view kind, std::string source) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.ids.find(id);
  if (it != t.ids.end() && it->second.kind != kind) return false;
  t.ids.insert_or_assign(id, Holder{std::string(kind), std::move(source)});
  return true;
}

void release(const std::string& id, std::string_view kind) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.ids.find(id);
  if (it != t.ids.end() && it->second.kind == kind) t.ids.erase(it);
}

void release_all(std::string_view kind) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  std::erase_if(t.ids, [&](const auto& e) { return e.second.kind == kind; });
}

}  // namespace zentor::main::consumer_ids
