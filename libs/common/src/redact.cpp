#include "zentor/redact.h"

#include <array>

namespace zentor::redact {

namespace {

constexpr std::size_t kMinRun = 21;
constexpr std::size_t kMinDots = 2;

bool token_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && is_space(t[i])) ++i;
  return i;
}

// The JSON string that opens at t[i] ('"'): returns the index just past its
// closing quote, or the end of the text when it is not closed. With `name`,
// also its content, lower-cased, with the escapes of ASCII characters
// decoded.
std::size_t string_end(std::string_view t, std::size_t i, std::string* name) {
  ++i;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') return i + 1;
    if (c != '\\') {
      if (name) name->push_back(lower(c));
      ++i;
      continue;
    }
    if (i + 1 >= t.size()) return t.size();
    char e = t[i + 1];
    if (e == 'u' && i + 5 < t.size()) {
      int v = 0;
      bool ok = true;
      for (std::size_t k = i + 2; k < i + 6; ++k) {
        int h = hex_value(t[k]);
        ok = ok && h >= 0;
        v = v * 16 + (h < 0 ? 0 : h);
      }
      if (name && ok && v < 0x80) name->push_back(lower(static_cast<char>(v)));
      i += ok ? 6 : 2;
      continue;
    }
    if (name) name->push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
    i += 2;
  }
  return t.size();
}

bool secret_name(std::string_view lowered) {
  static constexpr std::array<std::string_view, 4> kWords = {"passphrase", "password", "secret", "token"};
  for (auto w : kWords) {
    if (lowered.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Values of members whose name names a secret.
std::string mask_members(std::string_view t) {
  std::string out;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] != '"') {
      ++i;
      continue;
    }
    std::string name;
    const std::size_t end = string_end(t, i, &name);
    const std::size_t colon = skip_space(t, end);
    i = end;
    if (colon >= t.size() || t[colon] != ':' || !secret_name(name)) continue;
    const std::size_t v = skip_space(t, colon + 1);
    if (v >= t.size()) break;
    std::size_t from, to;  // the span that becomes the mask
    if (t[v] == '"') {
      const std::size_t vend = string_end(t, v, nullptr);
      from = v + 1;
      to = (vend > from && t[vend - 1] == '"') ? vend - 1 : vend;
      i = vend;
    } else {
      from = v;
      to = v;
      while (to < t.size() && t[to] != ',' && t[to] != '}' && t[to] != ']' && !is_space(t[to])) ++to;
      i = to;
    }
    if (to <= from) continue;
    out.append(t.substr(copied, from - copied));
    out.append(kMask);
    copied = to;
  }
  if (copied == 0) return std::string(t);
  out.append(t.substr(copied));
  return out;
}

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' || c == '_' ||
         c == '-' || c == '.';
}

bool value_end(char c) {
  return c == '&' || c == '#' || c == '"' || c == '\'' || c == '\\' || is_space(c) || c == ';' || c == ',' ||
         c == '}' || c == ']' || c == '>';
}

// A parameter name, percent-decoded and lower-cased, that ends in
// "passphrase".
bool passphrase_key(std::string_view key) {
  std::string decoded;
  for (std::size_t k = 0; k < key.size(); ++k) {
    if (key[k] == '%' && k + 2 < key.size()) {
      int hi = hex_value(key[k + 1]), lo = hex_value(key[k + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded.push_back(lower(static_cast<char>(hi * 16 + lo)));
        k += 2;
        continue;
      }
    }
    decoded.push_back(lower(key[k]));
  }
  static constexpr std::string_view kKey = "passphrase";
  return decoded.size() >= kKey.size() && decoded.compare(decoded.size() - kKey.size(), kKey.size(), kKey) == 0;
}

// Values of "passphrase" parameters ("…?passphrase=…&…", "pass%70hrase=…").
std::string mask_parameters(std::string_view t) {
  std::string out;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t eq = t.find('=', i);
    if (eq == std::string_view::npos) break;
    std::size_t start = eq;
    while (start > i && key_char(t[start - 1])) --start;
    std::size_t to = eq + 1;
    if (passphrase_key(t.substr(start, eq - start))) {
      while (to < t.size() && !value_end(t[to])) ++to;
      if (to > eq + 1) {
        out.append(t.substr(copied, eq + 1 - copied));
        out.append(kMask);
        copied = to;
      }
    }
    i = to;
  }
  if (copied == 0) return std::string(t);
  out.append(t.substr(copied));
  return out;
}

}  // namespace

std::string redact(std::string_view s) {
  std::string out;
  const std::size_t n = s.size();
  std::size_t copied = 0;  // s[copied, p) is still to be copied
  std::size_t p = 0;
  while (p + 3 <= n) {
    // A candidate can only start at 'e'; jump there.
    std::size_t e = s.find("eyJ", p);
    if (e == std::string_view::npos) break;
    std::size_t end = e + 3;
    std::size_t dots = 0;
    while (end < n && token_char(static_cast<unsigned char>(s[end]))) {
      dots += s[end] == '.';
      ++end;
    }
    if (dots >= kMinDots && end - e >= kMinRun) {
      if (out.capacity() == 0) out.reserve(n);
      out.append(s.substr(copied, e - copied));
      out.append(kReplacement);
      copied = end;
      p = end;
    } else {
      // Not a token. A later "eyJ" inside this run starts a suffix of it,
      // with no more dots and fewer bytes: none of them qualifies either.
      p = end;
    }
  }
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

std::string mask_secrets(std::string_view text) { return mask_parameters(mask_members(redact(text))); }

}  // namespace zentor::redact
