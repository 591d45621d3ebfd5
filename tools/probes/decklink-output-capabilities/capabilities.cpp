/*
 * Asks DeckLink devices what they can play out and writes the answers as JSON, one object per
 * line. list_devices drives the iterator until it yields no more, holds the interfaces it obtains
 * in Ref so that they are released, and reads integers through get_int. In full mode modes_object
 * tries the modes and encodings, first for each connection alone, collecting failed queries, then
 * for the connections that make up the overall list. Status mode ends after the id and busy flags
 * and makes no mode queries.
 */
#include "capabilities.h"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace decklink_caps {
namespace {

using namespace decklink_api;
using Json = nlohmann::ordered_json;

struct Mode {
  std::string_view name;
  std::uint32_t code;
};

// Progressive playout modes, tested and written in this order.
constexpr std::array<Mode, 19> kModes = {{
    {"720p50", fourcc("hp50")},     {"720p5994", fourcc("hp59")},   {"720p60", fourcc("hp60")},
    {"1080p2398", fourcc("23ps")},  {"1080p24", fourcc("24ps")},    {"1080p25", fourcc("Hp25")},
    {"1080p2997", fourcc("Hp29")},  {"1080p30", fourcc("Hp30")},    {"1080p50", fourcc("Hp50")},
    {"1080p5994", fourcc("Hp59")},  {"1080p60", fourcc("Hp60")},    {"2160p2398", fourcc("4k23")},
    {"2160p24", fourcc("4k24")},    {"2160p25", fourcc("4k25")},    {"2160p2997", fourcc("4k29")},
    {"2160p30", fourcc("4k30")},    {"2160p50", fourcc("4k50")},    {"2160p5994", fourcc("4k59")},
    {"2160p60", fourcc("4k60")},
}};

struct Encoding {
  std::string_view name;
  std::int32_t bit_depth;
  std::uint32_t pixel_format;
  const char* native;  // the card's own format name, when it has one
};

constexpr std::array<Encoding, 5> kEncodings = {{
    {"ycbcr422", 8, fourcc("2vuy"), nullptr},
    {"ycbcr422", 10, fourcc("v210"), nullptr},
    {"rgb444", 8, fourcc("BGRA"), nullptr},
    {"rgb444", 10, fourcc("r210"), nullptr},
    {"rgb444", 12, fourcc("R12L"), "R12L"},
}};

// The values are the API's own connection bits, so a connection can be cast to the query argument
// and a configured value cast back.
enum class Connection : std::int64_t { Sdi = kConnectionSdi, Hdmi = kConnectionHdmi };

// Anything but Sdi reads as "hdmi", so a raw value must be checked before it is cast to
// Connection.
const char* connection_name(Connection c) { return c == Connection::Sdi ? "sdi" : "hdmi"; }

// A reference obtained from the API, released when it goes.
template <typename T>
class Ref {
 public:
  Ref() = default;
  // Takes over the caller's reference without an AddRef; passing a borrowed pointer would release
  // it once too often.
  explicit Ref(T* p) : p_(p) {}
  // A copy would release the same reference twice. query can still return a Ref by value because
  // C++17 builds the result in place.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// T must be the interface that iid names, since the void pointer is cast unchecked. A refused
// query gives an empty Ref, which get_int accepts.
template <typename T>
Ref<T> query(Device& device, const InterfaceId& iid) {
  void* out = nullptr;
  if (device.QueryInterface(iid, &out) != kOk) return Ref<T>();
  return Ref<T>(static_cast<T*>(out));
}

// A query that fails leaves the default.
template <typename T>
std::int64_t get_int(const Ref<T>& iface, std::uint32_t id, std::int64_t fallback) {
  if (!iface) return fallback;
  std::int64_t value = 0;
  return iface->GetInt(id, &value) == kOk ? value : fallback;
}

// The pointers refer to entries of kModes and kEncodings, which live as long as the program.
struct QueryError {
  Connection connection;
  const Mode* mode;
  const Encoding* encoding;
  HRESULT result;
};

bool connection_supports(Output& output, Connection c, const Mode& mode, const Encoding& enc,
                         std::vector<QueryError>* errors) {
  // Starting from the unknown code means that a call which leaves this unset cannot pass the
  // comparison at the end.
  std::uint32_t actual = kModeUnknown;
  bool supported = false;
  const HRESULT hr = output.DoesSupportVideoMode(static_cast<std::uint32_t>(c), mode.code, enc.pixel_format,
                                                 kConversionNone, 0, &actual, &supported);
  // A failed query is not the same as "unsupported": the mode is left out either way, but the
  // failure is recorded if a list was given.
  if (hr != kOk) {
    if (errors) errors->push_back({c, &mode, &enc, hr});
    return false;
  }
  // The device may answer for a mode other than the one asked for, and that does not count as
  // support.
  return supported && actual == mode.code;
}

// The modes every connection of the list plays out, each with the encodings
// it takes. An empty list supports nothing.
Json modes_object(Output& output, const std::vector<Connection>& connections, std::vector<QueryError>* errors) {
  Json modes = Json::object();
  // Without this, the loop over connections would never clear the flag and an empty list would
  // seem to support everything.
  if (connections.empty()) return modes;
  for (const Mode& mode : kModes) {
    Json encodings = Json::array();
    for (const Encoding& enc : kEncodings) {
      bool all = true;
      // The call stands left of && so that it runs for every connection even after one has
      // refused. Swapped, later queries would be skipped and their errors lost.
      for (Connection c : connections) all = connection_supports(output, c, mode, enc, errors) && all;
      if (!all) continue;
      Json e;
      e["encoding"] = enc.name;
      e["bitDepth"] = enc.bit_depth;
      if (enc.native) e["nativePixelFormat"] = enc.native;
      encodings.push_back(std::move(e));
    }
    if (!encodings.empty()) modes[std::string(mode.name)] = std::move(encodings);
  }
  return modes;
}

// Null means the state could not be read, as distinct from false. A value of 2 gives false for
// capture and true for playback.
Json busy_flag(const std::optional<std::int64_t>& busy, std::int64_t bit) {
  if (!busy) return nullptr;
  return (*busy & bit) != 0;
}

}  // namespace

void list_devices(Iterator& iterator, bool status_mode, std::ostream& out) {
  std::int32_t number = 0;
  for (;;) {
    Device* raw = nullptr;
    if (iterator.Next(&raw) != kOk || !raw) break;
    Ref<Device> device(raw);

    // These are the values written when an interface or a query is missing.
    std::int64_t persistent_id = -1, max_audio = 0, audio_out = 0, video_out = 0, configured = 0;
    std::optional<std::int64_t> busy;
    {
      auto attrs = query<ProfileAttributes>(*device.get(), kIidProfileAttributes);
      persistent_id = get_int(attrs, kPersistentId, persistent_id);
      max_audio = get_int(attrs, kMaximumAudioChannels, max_audio);
      audio_out = get_int(attrs, kAudioOutputConnections, audio_out);
      video_out = get_int(attrs, kVideoOutputConnections, video_out);
    }
    // The temporary Ref lasts to the end of this statement, so the interface is released right
    // here.
    configured = get_int(query<Configuration>(*device.get(), kIidConfiguration), kVideoOutputConnections, 0);
    // get_int is not used here, because its fallback would make a failed query look like an idle
    // device.
    if (auto status = query<Status>(*device.get(), kIidStatus)) {
      std::int64_t value = 0;
      if (status->GetInt(kBusy, &value) == kOk) busy = value;
    }

    if (status_mode) {
      // The JSON type keeps insertion order, so the order of these assignments is the order in the
      // output.
      Json line;
      line["deviceNumber"] = number;
      line["persistentId"] = persistent_id;
      line["captureBusy"] = busy_flag(busy, kCaptureBusy);
      line["playbackBusy"] = busy_flag(busy, kPlaybackBusy);
      out << line.dump() << '\n';
      ++number;
      continue;
    }

    auto output = query<Output>(*device.get(), kIidOutput);
    if (output) {
      std::vector<Connection> connections;
      // The value is a bit mask: 3 lists both connections, and bits for other kinds are ignored.
      if (video_out & kConnectionSdi) connections.push_back(Connection::Sdi);
      if (video_out & kConnectionHdmi) connections.push_back(Connection::Hdmi);

      Json configured_name = nullptr;
      std::vector<Connection> overall = connections;
      // Only a setting of exactly one known connection narrows the overall list. Otherwise the
      // name stays null and a mode must work on all listed connections to appear under "modes".
      if (configured == kConnectionSdi || configured == kConnectionHdmi) {
        const auto c = static_cast<Connection>(configured);
        configured_name = connection_name(c);
        overall = {c};
      }

      Json names = Json::array();
      for (Connection c : connections) names.push_back(connection_name(c));

      std::vector<QueryError> errors;
      Json by_connection = Json::object();
      for (Connection c : connections) by_connection[connection_name(c)] = modes_object(*output.get(), {c}, &errors);

      Json error_list = Json::array();
      for (const QueryError& e : errors) {
        Json item;
        item["connection"] = connection_name(e.connection);
        item["mode"] = e.mode->name;
        item["encoding"] = e.encoding->name;
        item["bitDepth"] = e.encoding->bit_depth;
        // Written as a signed number: kFail, 0x80004005, appears as -2147467259.
        item["hresult"] = e.result;
        error_list.push_back(std::move(item));
      }

      Json line;
      line["deviceNumber"] = number;
      line["persistentId"] = persistent_id;
      line["connections"] = std::move(names);
      line["configuredConnection"] = std::move(configured_name);
      line["maxAudioChannels"] = max_audio;
      line["embeddedAudio"] = (audio_out & kAudioConnectionEmbedded) != 0;
      line["playbackBusy"] = busy_flag(busy, kPlaybackBusy);
      // No error list is passed, since failures on the connections tried above are already
      // recorded and would appear twice.
      line["modes"] = modes_object(*output.get(), overall, nullptr);
      line["modesByConnection"] = std::move(by_connection);
      line["queryErrors"] = std::move(error_list);
      out << line.dump() << '\n';
    }
    // Devices without an output interface are counted too, so a number means the same device in
    // both modes as long as the iteration order holds.
    ++number;
  }
  out.flush();
}

}  // namespace decklink_caps
