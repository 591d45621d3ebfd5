/*
 * Runs SRT URLs through the endpoint parser and compares the rewritten URL or the exact error
 * text. Host names in the authority and in the localaddress parameter go to a resolver passed in
 * as a function, so most tests use a scripted table and need no network; the last test uses the
 * system's resolver. Further tests cover the helpers for ports, percent-escapes, IP literals and
 * passphrase names. The timing test drives lookups that outlast their budget, whose threads may
 * still run after the parser has returned.
 */
#include "zentor/inputs/srt_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

using namespace std::chrono_literals;
namespace se = zentor::srt_endpoint;

namespace {

// Two expected messages in HangingResolverReturnsWithinBudget spell this value as "2000ms", so a
// change here must be made there too.
constexpr auto kBudget = 2000ms;

// Scripted resolver: fixed answers per name; unknown names fail.
se::Resolver scripted(std::map<std::string, se::LookupAnswer> table, std::atomic<int>* calls = nullptr) {
  // The table moves into the closure, but the counter is held as a plain pointer and must outlive
  // any lookup made through the resolver.
  return [table = std::move(table), calls](const std::string& host) -> se::LookupAnswer {
    if (calls) ++*calls;
    auto it = table.find(host);
    // A string in the answer means failure, and its text ends up after "could not be resolved: "
    // in the error. A vector means success, even when it is empty.
    if (it == table.end()) return std::string("Name or service not known");
    return it->second;
  };
}

const se::Resolver kNames = scripted({
    {"dual.example", std::vector<std::string>{"2001:db8::7", "192.0.2.7"}},
    {"v6only.example", std::vector<std::string>{"2001:db8::1", "2001:db8::2"}},
    {"v4.example", std::vector<std::string>{"198.51.100.4"}},
    {"empty.example", std::vector<std::string>{}},
    {"[bracketed.example]", std::vector<std::string>{"203.0.113.9"}},
});

// Each row sets exactly one of the two expectations and leaves the other null; the loop in
// UrlTable branches on expect_url alone.
struct UrlCase {
  const char* url;
  const char* expect_url;    // nullptr: expect an error
  const char* expect_error;  // display text of the error
};

}  // namespace

// Rewrites touch only the address and keep the other bytes: in
// "?a=1&localaddress=2001:0DB8:0:0::1&b=%41" the value becomes 2001:db8::1 while "b=%41" stays
// escaped. The parameter name is matched after decoding and without regard to case, but keeps its
// spelling in the result.
TEST(SrtEndpoint, UrlTable) {
  const UrlCase cases[] = {
      // Unchanged URLs.
      {"srt://:9000?mode=listener", "srt://:9000?mode=listener", nullptr},
      {"srt://[::1]:9000", "srt://[::1]:9000", nullptr},
      {"srt://127.0.0.1:9000?mode=caller&latency=120", "srt://127.0.0.1:9000?mode=caller&latency=120", nullptr},
      {"srt://127.0.0.1:abc", "srt://127.0.0.1:abc", nullptr},
      {"srt://127.0.0.1:", "srt://127.0.0.1:", nullptr},
      {"srt://[2001:DB8::1]:9000", "srt://[2001:DB8::1]:9000", nullptr},  // a literal destination stays as written
      {"srt://1.2.3.4:9000?localaddress=0.0.0.0", "srt://1.2.3.4:9000?localaddress=0.0.0.0", nullptr},
      {"srt://1.2.3.4:9000?localaddress=", "srt://1.2.3.4:9000?localaddress=", nullptr},
      {"srt://1.2.3.4:9000?%zz", "srt://1.2.3.4:9000?%zz", nullptr},
      // Destination names.
      {"srt://dual.example:9000", "srt://192.0.2.7:9000", nullptr},
      {"srt://v6only.example:9000?mode=caller", "srt://[2001:db8::1]:9000?mode=caller", nullptr},
      {"srt://v4.example:9000?passphrase=s3cr%20t&x=1", "srt://198.51.100.4:9000?passphrase=s3cr%20t&x=1", nullptr},
      {"srt://v4.example:9000?", "srt://198.51.100.4:9000?", nullptr},
      {"srt://[v4.example]:9000", "srt://198.51.100.4:9000", nullptr},
      // localaddress rewrites.
      {"srt://1.2.3.4:9000?localaddress=%3A%3A1", "srt://1.2.3.4:9000?localaddress=::1", nullptr},
      {"srt://1.2.3.4:9000?LocalAddress=[::1]", "srt://1.2.3.4:9000?LocalAddress=::1", nullptr},
      {"srt://1.2.3.4:9000?a=1&localaddress=2001:0DB8:0:0::1&b=%41",
       "srt://1.2.3.4:9000?a=1&localaddress=2001:db8::1&b=%41", nullptr},
      {"srt://1.2.3.4:9000?local%61ddress=v4.example&z", "srt://1.2.3.4:9000?local%61ddress=198.51.100.4&z", nullptr},
      {"srt://1.2.3.4:9000?localaddress=[bracketed.example]", "srt://1.2.3.4:9000?localaddress=203.0.113.9",
       nullptr},
      {"srt://v4.example:9000?localaddress=v6only.example",
       "srt://198.51.100.4:9000?localaddress=2001:db8::1", nullptr},
      // Refusals.
      {"SRT://1.2.3.4:9000", nullptr, "SRT destination is malformed: not an srt:// URL"},
      {"udp://1.2.3.4:9000", nullptr, "SRT destination is malformed: not an srt:// URL"},
      {"srt://[::1]", nullptr, "SRT destination is malformed: bracketed IPv6 authority has no port"},
      {"srt://[::1]9000", nullptr, "SRT destination is malformed: bracketed IPv6 authority has no port"},
      {"srt://host.example", nullptr, "SRT destination is malformed: no port in authority"},
      {"srt://::1:9000", nullptr,
       "SRT destination is malformed: bare IPv6 authority must be bracketed, e.g. srt://[::1]:9000"},
      {"srt://[fe80::1%25eth0]:9000", nullptr,
       "SRT destination is malformed: scoped or percent-escaped addresses are not supported"},
      {"srt://1.2.3.4:9000?localaddress=fe80::1%2525eth0", nullptr,
       "SRT local bind address is malformed: scoped or percent-escaped addresses are not supported"},
      {"srt://1.2.3.4:9000?localaddress=1.1.1.1&LOCALADDRESS=1.1.1.1", nullptr,
       "SRT local bind address is malformed: duplicate localaddress parameters \u2014 refusing to guess which one "
       "applies"},
      {"srt://1.2.3.4:9000?localaddress=%0", nullptr,
       "SRT local bind address is malformed: localaddress contains an invalid percent-escape or NUL"},
      {"srt://1.2.3.4:9000?localaddress=%00", nullptr,
       "SRT local bind address is malformed: localaddress contains an invalid percent-escape or NUL"},
      {"srt://1.2.3.4:9000?localaddress=%ff", nullptr,
       "SRT local bind address is malformed: localaddress contains an invalid percent-escape or NUL"},
      {"srt://1.2.3.4:9000?%zz=1", nullptr,
       "SRT local bind address is malformed: query contains an invalid percent-escape or NUL in a parameter name"},
      {"srt://nowhere.example:9000", nullptr,
       "SRT destination \"nowhere.example\" could not be resolved: Name or service not known"},
      {"srt://empty.example:9000", nullptr,
       "SRT destination \"empty.example\" could not be resolved: no addresses returned"},
      {"srt://1.2.3.4:9000?localaddress=nowhere%2Eexample", nullptr,
       "SRT local bind address \"nowhere.example\" could not be resolved: Name or service not known"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = se::parse_srt_url(c.url, kBudget, kNames);
    if (c.expect_url) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r.value().url, c.expect_url);
      EXPECT_EQ(r.value().given, c.url);
      // The left side is made a std::string so that != compares text; two const char pointers
      // would be compared by address.
      EXPECT_EQ(r.value().was_rewritten(), std::string(c.url) != c.expect_url);
    } else {
      // The streamed value is evaluated only when the assertion fails, which is when the result
      // does hold a URL.
      ASSERT_FALSE(r.ok()) << r.value().url;
      EXPECT_EQ(r.error().display(), c.expect_error);
    }
  }
}

// Both values are the same name, so the refusal rests on the repeated parameter and not on a
// conflict. The zero count shows that the check comes before any lookup.
TEST(SrtEndpoint, DuplicateLocaladdressLooksNothingUp) {
  std::atomic<int> calls{0};
  auto r = se::parse_srt_url("srt://1.2.3.4:9000?localaddress=a.example&localaddress=a.example", kBudget,
                             scripted({}, &calls));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().role(), se::SrtEndpointRole::LocalBindAddress);
  EXPECT_EQ(calls.load(), 0);

  // Literals and listener URLs cost no lookup either.
  for (const char* url : {"srt://:9000?mode=listener", "srt://[::1]:9000?localaddress=::1",
                          "srt://10.0.0.1:1?localaddress=%31%30.0.0.2"}) {
    EXPECT_TRUE(se::parse_srt_url(url, kBudget, scripted({}, &calls)).ok()) << url;
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(SrtEndpoint, UrlWithoutQueryKeepsPassphraseOutOfLogs) {
  auto r = se::parse_srt_url("srt://v4.example:9000?passphrase=topsecret1", kBudget, kNames);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().url_without_query(), "srt://198.51.100.4:9000");
  // With the same text for both members, was_rewritten() must be false; without a '?' the whole
  // URL comes back.
  se::ResolvedSrtUrl plain{"srt://1.2.3.4:5", "srt://1.2.3.4:5"};
  EXPECT_EQ(plain.url_without_query(), "srt://1.2.3.4:5");
  EXPECT_FALSE(plain.was_rewritten());
}

// The SRT elements decode a parameter name before they look at it, so
// "pass%70hrase" names the passphrase too.
TEST(SrtEndpoint, PassphraseParameterInAnySpelling) {
  for (const char* name : {"passphrase", "PassPhrase", "pass%70hrase", "%70%61%73%73phrase"}) {
    EXPECT_TRUE(se::is_passphrase_param(name)) << name;
  }
  // A name with a broken escape, such as "pass%zzhrase", counts as no match, and so does a longer
  // name that merely starts with the word.
  for (const char* name : {"passphrasex", "pbkeylen", "pass%zzhrase", ""}) {
    EXPECT_FALSE(se::is_passphrase_param(name)) << name;
  }
}

TEST(SrtEndpoint, PortsOutsideTheirRangeAreRefusedNamingTheField) {
  for (const char* good : {"srt://:9000?mode=listener", "srt://127.0.0.1:1", "srt://[::1]:65535?x=1", "srt://h:443",
                           // Shapes parse_srt_url refuses with its own text.
                           "udp://h:0", "srt://h", "srt://::1:0", "srt://[::1]"}) {
    EXPECT_TRUE(se::check_srt_port(good, "srtUrl").ok()) << good;
  }
  struct Case {
    const char* url;
    const char* error;
  };
  // 65537 would wrap to 1 in 16 bits, so it must be refused before any narrowing. "0000009000" is
  // refused although its numeric value is in range.
  const Case bad[] = {
      {"srt://127.0.0.1:65537", "Invalid srcUrl: port \"65537\" is not a number from 1 to 65535"},
      {"srt://:0?mode=listener", "Invalid srcUrl: port \"0\" is not a number from 1 to 65535"},
      {"srt://[::1]:99999", "Invalid srcUrl: port \"99999\" is not a number from 1 to 65535"},
      {"srt://h:", "Invalid srcUrl: port \"\" is not a number from 1 to 65535"},
      {"srt://h:9000x", "Invalid srcUrl: port \"9000x\" is not a number from 1 to 65535"},
      {"srt://h:-1", "Invalid srcUrl: port \"-1\" is not a number from 1 to 65535"},
      {"srt://h:0000009000", "Invalid srcUrl: port \"0000009000\" is not a number from 1 to 65535"},
  };
  for (const auto& c : bad) {
    auto r = se::check_srt_port(c.url, "srcUrl");
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().full_text(), c.error);
  }
}

// A '+' stays a plus sign and does not become a space. "%C3%A9" is one complete UTF-8 character,
// whereas "%C3" alone is cut short and yields no value.
TEST(SrtEndpoint, PercentDecode) {
  EXPECT_EQ(se::percent_decode("a%41%62+c"), "aAb+c");
  EXPECT_EQ(se::percent_decode("%C3%A9"), "\u00e9");
  EXPECT_EQ(se::percent_decode(""), "");
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // end at "a", which decodes well.
  for (const std::string& bad : std::vector<std::string>{"%", "%4", "%G1", "%00", "%C3", std::string("a\0b", 3)}) {
    EXPECT_FALSE(se::percent_decode(bad).has_value()) << bad;
  }
}

// There are three outcomes: an error, success with an address in standard form, and success
// without a value, meaning the text is no literal. In 2001:DB8:0:0:1:0:0:1 the first of two
// equally long zero runs is shortened; a single zero group, as in 2001:db8:0:1:1:1:1:1, is written
// out.
TEST(SrtEndpoint, IpLiterals) {
  struct {
    const char* in;
    const char* standard;  // nullptr: no literal
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},     {"[::1]", "::1"},        {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},          {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"01.2.3.4", nullptr},          {"1.2.3", nullptr},      {"256.1.1.1", nullptr},
      {"1.2.3.4.5", nullptr},         {"localhost", nullptr},  {"[::1", nullptr},
  };
  for (const auto& c : cases) {
    auto r = se::parse_ip_literal(c.in, se::SrtEndpointRole::Destination);
    ASSERT_TRUE(r.ok()) << c.in;
    if (c.standard) {
      ASSERT_TRUE(r.value().has_value()) << c.in;
      EXPECT_EQ(r.value()->text, c.standard);
    } else {
      EXPECT_FALSE(r.value().has_value()) << c.in;
    }
  }
  // A scoped address is an error and not merely "no literal", so it can't pass on as a host name.
  EXPECT_FALSE(se::parse_ip_literal("fe80::1%eth0", se::SrtEndpointRole::LocalBindAddress).ok());
}

TEST(SrtEndpoint, HangingResolverReturnsWithinBudget) {
  // The closure shares ownership of the flag, so a lookup thread that outlives the parse call can
  // still read it. Setting it ends the loop in those threads.
  auto release = std::make_shared<std::atomic<bool>>(false);
  se::Resolver hang = [release](const std::string&) -> se::LookupAnswer {
    while (!release->load()) std::this_thread::sleep_for(10ms);
    return std::vector<std::string>{"192.0.2.1"};
  };

  auto t0 = std::chrono::steady_clock::now();
  auto r = se::parse_srt_url("srt://stuck.example:9000?localaddress=other.example", kBudget, hang);
  auto spent = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "SRT destination \"stuck.example\" did not resolve within 2000ms");
  // The lower bound shows that the parser really waited for the answer; the small margin below
  // 2000ms allows for timer tolerance.
  EXPECT_GE(spent, 1900ms);
  EXPECT_LT(spent, 10s);  // bounded, with room for a loaded machine

  // The destination lookup used the whole budget: the local address fails at
  // once, without a lookup.
  // Counted through shared state: the lookup threads are detached.
  auto calls = std::make_shared<std::atomic<int>>(0);
  se::Resolver first_slow = [calls](const std::string&) -> se::LookupAnswer {
    // The first call sees 0 and sleeps 400ms, beyond the 300ms budget. A second call would answer
    // at once, so only the count can reveal it.
    if ((*calls)++ == 0) std::this_thread::sleep_for(400ms);
    return std::vector<std::string>{"192.0.2.2"};
  };
  auto r2 = se::parse_srt_url("srt://slow.example:9000?localaddress=bind.example", 300ms, first_slow);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().display(), "SRT destination \"slow.example\" did not resolve within 300ms");

  // The 0ms is the time left for this lookup, while kBudget is the figure quoted in the message.
  auto r3 = se::resolve_srt_host("bind.example", se::SrtEndpointRole::LocalBindAddress, 0ms, kBudget, hang);
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().display(), "SRT local bind address \"bind.example\" did not resolve within 2000ms");
  release->store(true);
  std::this_thread::sleep_for(500ms);  // let the late answers land in their dropped slots
  // Read after the pause, so that a late second lookup would be counted too. One call means
  // bind.example was not looked up.
  EXPECT_EQ(calls->load(), 1);
}

// Without a third argument the parser asks the system's resolver. This relies on the machine
// mapping localhost to 127.0.0.1.
TEST(SrtEndpoint, SystemResolver) {
  auto local = se::parse_srt_url("srt://localhost:9000?mode=caller", kBudget);
  ASSERT_TRUE(local.ok()) << local.error().display();
  EXPECT_EQ(local.value().url, "srt://127.0.0.1:9000?mode=caller");
  EXPECT_TRUE(local.value().was_rewritten());

  auto lit = se::parse_srt_url("srt://127.0.0.1:9000", kBudget);
  ASSERT_TRUE(lit.ok());
  EXPECT_FALSE(lit.value().was_rewritten());

  auto bind = se::parse_srt_url("srt://127.0.0.1:9000?localaddress=localhost", kBudget);
  ASSERT_TRUE(bind.ok()) << bind.error().display();
  EXPECT_EQ(bind.value().url, "srt://127.0.0.1:9000?localaddress=127.0.0.1");

  // A name that cannot exist fails within the budget, whatever the resolver
  // of this machine says about it.
  auto t0 = std::chrono::steady_clock::now();
  // The .invalid top-level domain is reserved and has no real hosts.
  auto bad = se::parse_srt_url("srt://no-such-host.invalid:9000", kBudget);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().role(), se::SrtEndpointRole::Destination);
  // rfind with position 0 tests for a prefix. The rest is left open because a resolver error and a
  // timeout end in different words.
  EXPECT_EQ(bad.error().display().rfind("SRT destination \"no-such-host.invalid\" ", 0), 0u)
      << bad.error().display();
}
