/*
 * Masks remembered secrets in plain text and in JSON values. remember() builds a fresh sorted list
 * under the mutex and publishes it through a shared pointer; the readers take that pointer under
 * the same lock and mask without holding it, so a running call keeps the list it started with. A
 * secret has to be remembered before the text that holds it is redacted, and it is dropped once
 * 512 newer ones have arrived.
 */
#include "zentor_audio_router/redact.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace zentor_audio_router::redact {

namespace {

constexpr std::size_t kKept = 512;

struct Known {
  std::mutex mu;
  std::deque<std::string> order;  // oldest first
  // Longest first, so a token that holds another is masked whole.
  std::shared_ptr<const std::vector<std::string>> sorted = std::make_shared<std::vector<std::string>>();
};

Known& known() {
  static Known* const k = new Known;  // read by threads that may outlive main
  return *k;
}

std::shared_ptr<const std::vector<std::string>> snapshot() {
  Known& k = known();
  std::lock_guard lk(k.mu);
  return k.sorted;
}

// Replaces every occurrence of each secret; false when nothing matched.
bool mask(std::string& text, const std::vector<std::string>& secrets) {
  bool changed = false;
  for (const auto& s : secrets) {
    std::size_t at = text.find(s);
    if (at == std::string::npos) continue;
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    // The search resumes behind each match in the old text, so the inserted replacement is not
    // scanned again for this secret. An empty secret would never advance.
    for (; at != std::string::npos; at = text.find(s, from)) {
      out.append(text, from, at - from);
      out += kReplacement;
      from = at + s.size();
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
    changed = true;
  }
  return changed;
}

}  // namespace

void remember(std::string_view secret) {
  if (secret.size() < kMinSecret) return;
  Known& k = known();
  std::lock_guard lk(k.mu);
  // Remembering a secret again does not renew its age; it still leaves in the order of its first
  // arrival.
  if (std::find(k.order.begin(), k.order.end(), secret) != k.order.end()) return;
  k.order.emplace_back(secret);
  if (k.order.size() > kKept) k.order.pop_front();
  auto sorted = std::make_shared<std::vector<std::string>>(k.order.begin(), k.order.end());
  std::stable_sort(sorted->begin(), sorted->end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  k.sorted = std::move(sorted);
}

bool any_remembered() { return !snapshot()->empty(); }

std::string redact(std::string_view text) {
  auto secrets = snapshot();
  if (secrets->empty()) return zentor::redact::redact(text);
  std::string t(text);
  mask(t, *secrets);
  return zentor::redact::redact(t);
}

void redact_strings(nlohmann::json& value) {
  auto secrets = snapshot();
  if (secrets->empty()) return;
  auto walk = [&](auto& self, nlohmann::json& v) -> void {
    if (v.is_string()) {
      mask(v.get_ref<std::string&>(), *secrets);
    } else if (v.is_array()) {
      for (auto& e : v) self(self, e);
    } else if (v.is_object()) {
      bool rename = false;
      for (auto it = v.begin(); it != v.end(); ++it) {
        self(self, it.value());
        std::string k = it.key();
        rename = mask(k, *secrets) || rename;
      }
      if (!rename) return;
      // Keys cannot be changed in place, so the object is rebuilt. If two keys become equal after
      // masking, the later value replaces the earlier one.
      nlohmann::json renamed = nlohmann::json::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        std::string k = it.key();
        mask(k, *secrets);
        renamed[k] = std::move(it.value());
      }
      v = std::move(renamed);
    }
  };
  walk(walk, value);
}

}  // namespace zentor_audio_router::redact
