#include "zentor/inputs/srt_endpoint.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "zentor/core/bounded_stop.h"

namespace zentor::srt_endpoint {

namespace {

using Clock = std::chrono::steady_clock;

// Error text that stands for a lookup that outlived its wait.
constexpr const char* kTimeoutMarker = "__srt_resolve_timeout__";

SrtEndpointError malformed(SrtEndpointRole role, std::string detail) {
  return SrtEndpointError(SrtEndpointError::Malformed{role, std::move(detail)});
}

// Never goes below zero, and resolve_srt_host takes zero as a timeout. With a budget of 2000 ms
// and 1500 ms spent, 500 ms are left.
std::chrono::milliseconds left_of(std::chrono::milliseconds budget, Clock::time_point start) {
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return spent >= budget ? std::chrono::milliseconds(0) : budget - spent;
}

// Folds ASCII letters only, whatever the locale, so parameter names compare the same on every
// host.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  }
  return true;
}

// Four decimal numbers 0..255 without leading zeros.
bool parse_ipv4_strict(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t begin = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    std::size_t len = i - begin;
    // An empty part, as in "1..2.3" or after a trailing dot, ends here. The limit of three digits
    // also keeps the sum below from overflowing.
    if (len == 0 || len > 3) return false;
    // "010" could be read as octal 8 or decimal 10, so a part with a leading zero makes the text
    // no literal; "0" alone is fine.
    if (len > 1 && s[begin] == '0') return false;
    int v = 0;
    for (std::size_t k = begin; k < i; ++k) v = v * 10 + (s[k] - '0');
    if (v > 255) return false;
    ++parts;
    if (i == s.size()) break;
    // With four parts read, more text is refused, so "1.2.3.4.5" fails at its fourth dot. Fewer
    // parts, as in "1.2.3", fail at the final count.
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

// Shared slot between a lookup thread and its waiter.
struct LookupSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<LookupAnswer> answer;
};

// Takes its arguments by value because the waiter may have returned before the resolver does. The
// blocking call runs without the lock, so the waiter can still time out meanwhile.
void resolve_thread(std::shared_ptr<LookupSlot> slot, Resolver resolver, std::string host) {
  LookupAnswer answer = resolver(host);
  {
    std::lock_guard lock(slot->mu);
    slot->answer = std::move(answer);
  }
  slot->cv.notify_one();
}

}  // namespace

std::string_view role_text(SrtEndpointRole role) {
  return role == SrtEndpointRole::Destination ? "destination" : "local bind address";
}

SrtEndpointRole SrtEndpointError::role() const {
  // Works because every alternative has a `role` member; a new error kind needs one too.
  return std::visit([](const auto& e) { return e.role; }, v_);
}

// Show has one overload per alternative, so an error kind added to the variant without its text
// does not compile.
std::string SrtEndpointError::display() const {
  struct Show {
    std::string operator()(const Malformed& e) const {
      return fmt::format("SRT {} is malformed: {}", role_text(e.role), e.detail);
    }
    std::string operator()(const ResolveTimeout& e) const {
      return fmt::format("SRT {} \"{}\" did not resolve within {}ms", role_text(e.role), e.host, e.timeout_ms);
    }
    std::string operator()(const Unresolvable& e) const {
      return fmt::format("SRT {} \"{}\" could not be resolved: {}", role_text(e.role), e.host, e.error);
    }
  };
  return std::visit(Show{}, v_);
}

std::string url_without_query(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

// The qualified name is needed: inside the member, the plain name would find the member itself.
std::string ResolvedSrtUrl::url_without_query() const { return srt_endpoint::url_without_query(url); }

// Decodes once and leaves "+" as it is: "pass%70hrase" becomes "passphrase", and "%2541" becomes
// "%41", not "A".
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\0') return std::nullopt;
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;  // needs two characters after it
    int hi = g_ascii_xdigit_value(text[i + 1]);
    int lo = g_ascii_xdigit_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char byte = static_cast<char>(hi * 16 + lo);
    // An escaped NUL is refused like a raw one, since it would cut the text short wherever it is
    // later used as a C string.
    if (byte == '\0') return std::nullopt;
    out.push_back(byte);
    i += 2;
  }
  // Validated after decoding, because one character may be spread over several escapes: "%C3%A9"
  // passes, "%C3" alone does not.
  if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) return std::nullopt;
  return out;
}

Result<void> check_srt_port(std::string_view url, std::string_view field) {
  constexpr std::string_view kScheme = "srt://";
  if (url.substr(0, kScheme.size()) != kScheme) return {};
  std::string_view authority = url.substr(kScheme.size());
  authority = authority.substr(0, authority.find('?'));
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    // Without a "]" followed by ":" there is no port to judge, so the URL passes and parse_srt_url
    // reports its shape. In "[::1]:9000" the bracket closes at 4 and the port starts at 6.
    if (close == std::string_view::npos || authority.substr(close + 1, 1) != ":") return {};
    port = authority.substr(close + 2);
  } else {
    auto colon = authority.rfind(':');
    // No colon, or more than one outside brackets, is again a matter of shape and left to
    // parse_srt_url.
    if (colon == std::string_view::npos || authority.substr(0, colon).find(':') != std::string_view::npos) return {};
    port = authority.substr(colon + 1);
  }
  unsigned value = 0;
  // Five digits at most keep `value` within 99999, so it cannot overflow before the range test.
  // "70000" is all digits and fails on range; "9000/" fails on its last character.
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) {
    digits = digits && c >= '0' && c <= '9';
    if (digits) value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!digits || value < 1 || value > 65535) {
    return Error(fmt::format("Invalid {}: port \"{}\" is not a number from 1 to 65535", field, port));
  }
  return {};
}

Result<void> check_srt_passphrase(const std::optional<std::string>& passphrase, std::string_view field,
                                  std::string_view url, std::string_view url_field) {
  auto check = [](std::string_view value, std::string_view key) -> Result<void> {
    // Counts characters, not bytes, when the text is valid UTF-8: ten two-byte letters count as
    // 10. Other text is measured in bytes.
    const auto n = g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)
                       ? static_cast<std::size_t>(g_utf8_strlen(value.data(), static_cast<gssize>(value.size())))
                       : value.size();
    if (n == 0 || (n >= kMinPassphrase && n <= kMaxPassphrase)) return {};
    return Error(fmt::format("Invalid {}: a passphrase must have {} to {} characters, this one has {}", key,
                             kMinPassphrase, kMaxPassphrase, n));
  };
  if (passphrase) {
    if (auto r = check(*passphrase, field); !r) return r;
  }
  const auto q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = url.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    // Moves on before the parameter is examined, so the `continue` below cannot loop on the same
    // one. Repeated passphrase parameters are each checked.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || !is_passphrase_param(param.substr(0, eq))) continue;
    // The elements read the value percent-decoded.
    auto value = percent_decode(param.substr(eq + 1));
    // A value that does not decode is measured as written. Decoding matters for the length: nine
    // escaped characters are 27 as written, but count as 9 and are refused.
    std::string text = value ? *value : std::string(param.substr(eq + 1));
    if (auto r = check(text, fmt::format("{} passphrase", url_field)); !r) return r;
  }
  return {};
}

// Only "#" is changed. An existing "%23" stays as it is, so applying this twice gives the same
// text as once.
std::string gst_uri_text(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    if (c == '#') {
      out += "%23";
    } else {
      out += c;
    }
  }
  return out;
}

bool is_passphrase_param(std::string_view raw_name) {
  auto name = percent_decode(raw_name);
  // A name with a bad escape does not decode and counts as some other parameter.
  return name && iequals_ascii(*name, "passphrase");
}

EndpointResult<std::optional<IpLiteral>> parse_ip_literal(std::string_view text, SrtEndpointRole role) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // Tested before the parsers so that "fe80::1%eth0" gets a clear refusal instead of being looked
  // up as a name.
  if (text.find('%') != std::string_view::npos) {
    return malformed(role, "scoped or percent-escaped addresses are not supported");
  }
  std::string s(text);
  if (parse_ipv4_strict(s)) {
    in_addr a4{};
    char buf[INET_ADDRSTRLEN] = {};
    inet_pton(AF_INET, s.c_str(), &a4);
    // Writing the address back from its binary form gives the standard spelling, which
    // parse_srt_url compares with the text in the URL.
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
    return std::optional<IpLiteral>(IpLiteral{buf, false});
  }
  in6_addr a6{};
  // inet_pton reads a C string and would stop at an embedded NUL, accepting whatever stood before
  // it. The IPv6 form is normalised too: "0:0:0:0:0:0:0:1" comes back as "::1".
  if (s.find('\0') == std::string::npos && inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    return std::optional<IpLiteral>(IpLiteral{buf, true});
  }
  // Success with an empty optional means "a name, look it up"; an error means the text must not be
  // used at all.
  return std::optional<IpLiteral>();
}

LookupAnswer system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), "0", &hints, &res);
  if (rc != 0) {
    // errno holds the reason only for EAI_SYSTEM; the other codes have their own text. Returning a
    // string instead of a list is what marks the lookup as failed.
    std::string text = rc == EAI_SYSTEM ? std::string(g_strerror(errno)) : std::string(gai_strerror(rc));
    return text;
  }
  std::vector<std::string> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (p->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (p->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

EndpointResult<std::string> resolve_srt_host(const std::string& host, SrtEndpointRole role,
                                             std::chrono::milliseconds remaining,
                                             std::chrono::milliseconds budget, const Resolver& resolver) {
  auto budget_ms = static_cast<std::uint64_t>(budget.count());
  // With the budget already used up no thread is started. The error names the whole budget, not
  // the remainder, since that is the limit the caller set.
  if (remaining <= std::chrono::milliseconds(0)) {
    return SrtEndpointError(SrtEndpointError::ResolveTimeout{role, host, budget_ms});
  }
  // Owned jointly by this call and the lookup, so a late answer still has a valid slot to write to
  // after this call has timed out.
  auto slot = std::make_shared<LookupSlot>();
  // A lookup that outlives its budget finishes on the reaper (the shutdown
  // waits for it, within its limit, and reports it when stuck).
  lifecycle::reap("SRT host lookup", [slot, resolver, host] { resolve_thread(slot, resolver, host); });

  // Stays in place when the wait below runs out, which is how a timeout is told apart from the
  // resolver's own error text.
  LookupAnswer answer = std::string(kTimeoutMarker);
  {
    std::unique_lock lock(slot->mu);
    // The predicate covers an answer stored before the wait began, whose notification nobody
    // heard, and also spurious wake-ups.
    if (slot->cv.wait_for(lock, remaining, [&] { return slot->answer.has_value(); })) {
      answer = std::move(*slot->answer);
    }
  }

  if (auto* err = std::get_if<std::string>(&answer)) {
    if (*err == kTimeoutMarker) return SrtEndpointError(SrtEndpointError::ResolveTimeout{role, host, budget_ms});
    return SrtEndpointError(SrtEndpointError::Unresolvable{role, host, *err});
  }
  const auto& list = std::get<std::vector<std::string>>(answer);
  if (list.empty()) return SrtEndpointError(SrtEndpointError::Unresolvable{role, host, "no addresses returned"});
  for (const auto& a : list) {
    if (a.find(':') == std::string::npos) return a;
  }
  return list.front();
}

EndpointResult<ResolvedSrtUrl> parse_srt_url(std::string_view url, std::chrono::milliseconds budget) {
  return parse_srt_url(url, budget, system_lookup);
}

EndpointResult<ResolvedSrtUrl> parse_srt_url(std::string_view url, std::chrono::milliseconds budget,
                                             const Resolver& resolver) {
  // Taken before any work, so both lookups are charged to the same budget.
  const auto start = Clock::now();
  constexpr std::string_view kScheme = "srt://";
  using Role = SrtEndpointRole;
  if (url.substr(0, kScheme.size()) != kScheme) return malformed(Role::Destination, "not an srt:// URL");

  std::string_view rest = url.substr(kScheme.size());
  auto qpos = rest.find('?');
  std::string_view authority = rest.substr(0, qpos);
  // Keeps its leading "?", so that authority and query can be joined again without adding one.
  std::string_view query = qpos == std::string_view::npos ? std::string_view() : rest.substr(qpos);

  std::string_view host, port;
  auto close = authority.find(']');
  if (!authority.empty() && authority.front() == '[' && close != std::string_view::npos) {
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (after.empty() || after.front() != ':') {
      return malformed(Role::Destination, "bracketed IPv6 authority has no port");
    }
    port = after.substr(1);
  } else {
    // Splits at the last colon; a further colon in the host part then shows an IPv6 address
    // without brackets, where the port could not be told from the address.
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return malformed(Role::Destination, "no port in authority");
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return malformed(Role::Destination, "bare IPv6 authority must be bracketed, e.g. srt://[::1]:9000");
    }
  }

  std::optional<std::string> new_authority;
  if (!host.empty()) {
    auto lit = parse_ip_literal(host, Role::Destination);
    if (!lit) return lit.error();
    // A literal destination keeps its spelling; only a name leads to a new authority.
    if (!lit.value()) {
      std::string name(host);
      auto addr = resolve_srt_host(name, Role::Destination, left_of(budget, start), budget, resolver);
      if (!addr) return addr.error();
      const std::string& a = addr.value();
      // An IPv6 answer needs brackets here, because its own colons would run into the one before
      // the port: "2001:db8::1" with port 9000 becomes "[2001:db8::1]:9000".
      new_authority = a.find(':') == std::string::npos ? fmt::format("{}:{}", a, port)
                                                       : fmt::format("[{}]:{}", a, port);
    }
  }

  std::optional<std::string> new_query;
  if (!query.empty()) {
    // Measured after the destination lookup, so the local address gets only what that lookup left
    // over.
    auto left = left_of(budget, start);
    struct Match {
      std::size_t begin, end;  // value positions inside `query`
    };
    std::vector<Match> matches;
    std::size_t pos = 1;  // past the "?"
    while (pos <= query.size()) {
      auto amp = query.find('&', pos);
      std::size_t end = amp == std::string_view::npos ? query.size() : amp;
      std::string_view param = query.substr(pos, end - pos);
      auto eq = param.find('=');
      if (eq != std::string_view::npos) {
        auto name = percent_decode(param.substr(0, eq));
        // A name that cannot be decoded might be a disguised "localaddress", so the URL is refused
        // instead of the parameter being passed over.
        if (!name) {
          return malformed(Role::LocalBindAddress,
                           "query contains an invalid percent-escape or NUL in a parameter name");
        }
        if (iequals_ascii(*name, "localaddress")) matches.push_back({pos + eq + 1, end});
      }
      if (amp == std::string_view::npos) break;
      pos = amp + 1;
    }

    if (matches.size() > 1) {
      return malformed(Role::LocalBindAddress,
                       "duplicate localaddress parameters \u2014 refusing to guess which one applies");
    }
    // An empty value is left alone, neither parsed nor looked up.
    if (matches.size() == 1 && matches[0].end > matches[0].begin) {
      const Match& m = matches[0];
      std::string_view raw = query.substr(m.begin, m.end - m.begin);
      auto decoded = percent_decode(raw);
      if (!decoded) {
        return malformed(Role::LocalBindAddress, "localaddress contains an invalid percent-escape or NUL");
      }
      auto lit = parse_ip_literal(*decoded, Role::LocalBindAddress);
      if (!lit) return lit.error();
      std::optional<std::string> replacement;
      if (lit.value()) {
        // Compared with the raw text, not the decoded one, so an escaped or bracketed literal is
        // also replaced: "[::1]" becomes "::1".
        if (lit.value()->text != raw) replacement = lit.value()->text;
      } else {
        auto addr = resolve_srt_host(*decoded, Role::LocalBindAddress, left, budget, resolver);
        if (!addr) return addr.error();
        replacement = addr.value();
      }
      if (replacement) {
        // Only the value is exchanged; the parameter's name, its order and the rest of the query
        // keep their exact bytes.
        new_query = fmt::format("{}{}{}", query.substr(0, m.begin), *replacement, query.substr(m.end));
      }
    }
  }

  ResolvedSrtUrl out;
  out.given = std::string(url);
  // With nothing replaced the input is copied as it is, so was_rewritten() stays false. Otherwise
  // the part that did not change is taken from the original text.
  if (!new_authority && !new_query) {
    out.url = out.given;
  } else {
    out.url = fmt::format("srt://{}{}", new_authority ? std::string_view(*new_authority) : authority,
                          new_query ? std::string_view(*new_query) : query);
  }
  return out;
}

}  // namespace zentor::srt_endpoint
