// SRT endpoints: turns an srt:// URL from the host into the URL handed to
// srtsrc / srtsink. Host names (in the authority and in "localaddress") are
// resolved here, inside a time budget, so a dead name server can never stall a
// GStreamer state change or a command for long.
#pragma once

#include "zentor/expected.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zentor/core/result.h"

namespace zentor::srt_endpoint {

// Which address of the URL a failure concerns.
enum class SrtEndpointRole { Destination, LocalBindAddress };

// "destination" / "local bind address".
std::string_view role_text(SrtEndpointRole role);

class SrtEndpointError {
 public:
  struct Malformed {
    SrtEndpointRole role;
    std::string detail;
  };
  struct ResolveTimeout {
    SrtEndpointRole role;
    std::string host;
    std::uint64_t timeout_ms;
  };
  struct Unresolvable {
    SrtEndpointRole role;
    std::string host;
    std::string error;
  };
  using Variant = std::variant<Malformed, ResolveTimeout, Unresolvable>;

  SrtEndpointError(Variant v) : v_(std::move(v)) {}  // NOLINT(implicit)

  const Variant& variant() const { return v_; }
  SrtEndpointRole role() const;
  // The one line callers pass on unchanged.
  std::string display() const;
  Error to_error() const { return Error(display()); }

 private:
  Variant v_;
};

struct ResolvedSrtUrl {
  std::string url;    // what GStreamer gets
  std::string given;  // exactly what the caller passed

  bool was_rewritten() const { return url != given; }
  // `url` before its first "?": the only form of the URL that goes to logs.
  std::string url_without_query() const;
};

// `url` before its first "?": how an SRT URL from a command is logged, so that
// a passphrase in its query (in whatever spelling) never reaches a log.
std::string url_without_query(std::string_view url);

// A value or an SrtEndpointError.
template <typename T>
using EndpointResult = Expected<T, SrtEndpointError>;

// Answer of a name lookup: the addresses in the resolver's order, or the
// resolver's error text.
using LookupAnswer = std::variant<std::vector<std::string>, std::string>;
// A blocking name lookup (the system resolver by default). Tests substitute
// slow or scripted ones.
using Resolver = std::function<LookupAnswer(const std::string& host)>;

// The system resolver (getaddrinfo, port 0).
LookupAnswer system_lookup(const std::string& host);

// Checks and, where needed, resolves `url`, blocking at most `budget`.
EndpointResult<ResolvedSrtUrl> parse_srt_url(std::string_view url, std::chrono::milliseconds budget);
EndpointResult<ResolvedSrtUrl> parse_srt_url(std::string_view url, std::chrono::milliseconds budget,
                                             const Resolver& resolver);

// One bounded lookup on a detached thread; the first IPv4 address wins, else
// the first address.
EndpointResult<std::string> resolve_srt_host(const std::string& host, SrtEndpointRole role,
                                             std::chrono::milliseconds remaining,
                                             std::chrono::milliseconds budget,
                                             const Resolver& resolver = system_lookup);

// A literal address in its standard text form (dotted decimal, RFC 5952).
struct IpLiteral {
  std::string text;
  bool v6 = false;
};
// The literal, nothing when `text` is no literal (a name), or the refusal of a
// scoped / percent-escaped address.
EndpointResult<std::optional<IpLiteral>> parse_ip_literal(std::string_view text, SrtEndpointRole role);

// Percent-decoding of query names and the localaddress value; nothing on a bad
// escape, a NUL or invalid UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

// Refuses an srt:// URL whose port is not a number from 1 to 65535 (0, above
// 65535, empty, letters), with an error naming `field` (the command key the
// URL came in). A URL whose shape parse_srt_url refuses passes here: that
// refusal says more.
Result<void> check_srt_port(std::string_view url, std::string_view field);

// True when a query parameter name (as written, before its "=") names the
// passphrase in whatever spelling the SRT elements would still take it:
// percent-escaped characters and any letter case count ("pass%70hrase",
// "PASSPHRASE").
bool is_passphrase_param(std::string_view raw_name);

// The SRT library takes a passphrase of 10 to 79 characters and refuses any
// other only when the socket is opened, long after the command answered.
inline constexpr std::size_t kMinPassphrase = 10;
inline constexpr std::size_t kMaxPassphrase = 79;
// Refuses a passphrase of another length, given in the key `field` or as a
// "passphrase" parameter of the URL in the key `url_field`, with an error
// naming the key (never the passphrase). An empty one counts as none.
Result<void> check_srt_passphrase(const std::optional<std::string>& passphrase, std::string_view field,
                                  std::string_view url, std::string_view url_field);

// `url` as GStreamer's SRT elements must be handed it: a "#" is written
// "%23". Their URI parser takes a raw "#" for the start of a fragment and
// cuts the query there (a stream id such as "#!::r=live/cam1,m=publish"
// was lost), while ffmpeg and srt-live-transmit carry the text as written.
std::string gst_uri_text(std::string_view url);

}  // namespace zentor::srt_endpoint
