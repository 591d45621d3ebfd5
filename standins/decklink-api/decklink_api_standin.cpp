// A scripted DeckLink API for tests. The script (JSON, path in
// ZENTOR_STANDIN_DECKLINK_SCRIPT) lists the devices in iteration order:
//
//   {"devices": [{
//      "attributes": {"peid": 7, "mach": 16, "aocn": 1, "vocn": 3},  // absent: no interface
//      "configuration": {"vocn": 2},                                  // absent: no interface
//      "status": {"busy": 2},                                         // absent: no interface
//      "output": {                                                    // absent: no interface
//        "sdi":  {"supported": ["Hp25/2vuy"], "substituted": {"Hp24/2vuy": "Hp25"},
//                 "failing": {"4k60/R12L": -2147467259}},
//        "hdmi": {...}}}]}
//
// A code listed in an interface's object answers with its value; any other
// code fails. When ZENTOR_STANDIN_DECKLINK_REPORT names a file, the number
// of objects still referenced at exit is written there.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "decklink_api.h"

using namespace decklink_api;
using Json = nlohmann::json;

namespace {

// Raised and lowered by the constructor and destructor of Counted, so it covers each object of
// this API, whatever its interface.
std::atomic<long> g_live{0};

// Its destructor runs at normal process exit, which is when the count is taken. Objects released
// later than that still count as live.
struct LiveReport {
  ~LiveReport() {
    if (const char* path = std::getenv("ZENTOR_STANDIN_DECKLINK_REPORT")) {
      std::ofstream(path) << g_live.load() << "\n";
    }
  }
} g_report;

// Unpacks a code with its highest byte first: 0x70656964 becomes "peid". The script's keys are
// compared with this text.
std::string code_text(std::uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xff);
  return s;
}

// Reference counting shared by every stand-in object.
template <typename Base>
class Counted : public Base {
 public:
  Counted() { ++g_live; }
  virtual ~Counted() { --g_live; }
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override {
    // The result is kept in a local because refs_ is gone once the object has deleted itself.
    const std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // The default answer for objects that offer no further interface. ScriptedDevice overrides it.
  HRESULT QueryInterface(InterfaceId, void** out) override {
    *out = nullptr;
    return kNoInterface;
  }

 private:
  // Starts at 1: whoever receives the new object owns that reference and must release it.
  std::atomic<std::uint32_t> refs_{1};
};

// An interface whose GetInt answers from a JSON object of codes.
template <typename Base>
class IntTable : public Counted<Base> {
 public:
  explicit IntTable(Json table) : table_(std::move(table)) {}
  HRESULT GetInt(std::uint32_t id, std::int64_t* value) override {
    auto it = table_.find(code_text(id));
    // Only JSON integers count, so a listed 1.5, "3" or true fails like a missing code. On failure
    // *value is left untouched.
    if (it == table_.end() || !it->is_number_integer()) return kFail;
    *value = it->get<std::int64_t>();
    return kOk;
  }

 private:
  Json table_;
};

class ScriptedOutput : public Counted<Output> {
 public:
  explicit ScriptedOutput(Json script) : script_(std::move(script)) {}
  // Looks up "mode/format", such as "Hp25/2vuy", under the connection's name. The lists are
  // consulted in a fixed order: failing wins over substituted, and substituted over supported.
  // *actual_mode is written only when the answer is supported.
  HRESULT DoesSupportVideoMode(std::uint32_t connection, std::uint32_t mode, std::uint32_t pixel_format,
                               std::uint32_t conversion, std::uint32_t flags, std::uint32_t* actual_mode,
                               bool* supported) override {
    const char* name = connection == static_cast<std::uint32_t>(kConnectionSdi)    ? "sdi"
                       : connection == static_cast<std::uint32_t>(kConnectionHdmi) ? "hdmi"
                                                                                   : nullptr;
    // A connection other than these two, a conversion or a flag fails the call before any output
    // is written.
    if (!name || conversion != kConversionNone || flags != 0) return kFail;
    *supported = false;
    auto conn = script_.find(name);
    // A connection missing from the script isn't an error: the call succeeds and reports the mode
    // as unsupported.
    if (conn == script_.end()) return kOk;
    const std::string key = code_text(mode) + "/" + code_text(pixel_format);
    // Returns the scripted error code itself; *supported is already false by then.
    if (auto f = conn->find("failing"); f != conn->end() && f->contains(key)) return (*f)[key].get<HRESULT>();
    if (auto s = conn->find("substituted"); s != conn->end() && s->contains(key)) {
      // With "Hp24/2vuy": "Hp25", a request for Hp24 is reported as supported, with Hp25 as the
      // actual mode.
      const std::string other = (*s)[key].get<std::string>();
      *actual_mode = fourcc_of(other);
      *supported = true;
      return kOk;
    }
    if (auto s = conn->find("supported"); s != conn->end()) {
      for (const auto& item : *s)
        if (item == key) {
          *actual_mode = mode;
          *supported = true;
        }
    }
    return kOk;
  }

 private:
  // The inverse of code_text. Short text is padded with blanks, so "4k" gives 0x346b2020, and
  // characters after the fourth are ignored. The cast to unsigned char keeps a byte above 0x7f
  // from spreading its sign into the higher bytes.
  static std::uint32_t fourcc_of(const std::string& s) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(i < static_cast<int>(s.size()) ? s[i] : ' ');
    return v;
  }
  Json script_;
};

class ScriptedDevice : public Counted<Device> {
 public:
  explicit ScriptedDevice(Json script) : script_(std::move(script)) {}
  // Each successful query creates a new object with one reference for the caller, so asking twice
  // gives two objects to release. Each holds its own copy of the script part and can outlive the
  // device. The casts make the untyped pointer hold the address of the requested interface, which
  // is the type the caller will read it as.
  HRESULT QueryInterface(InterfaceId iid, void** out) override {
    *out = nullptr;
    if (iid == kIidProfileAttributes && script_.contains("attributes"))
      *out = static_cast<ProfileAttributes*>(new IntTable<ProfileAttributes>(script_["attributes"]));
    else if (iid == kIidConfiguration && script_.contains("configuration"))
      *out = static_cast<Configuration*>(new IntTable<Configuration>(script_["configuration"]));
    else if (iid == kIidStatus && script_.contains("status"))
      *out = static_cast<Status*>(new IntTable<Status>(script_["status"]));
    else if (iid == kIidOutput && script_.contains("output"))
      *out = static_cast<Output*>(new ScriptedOutput(script_["output"]));
    return *out ? kOk : kNoInterface;
  }

 private:
  Json script_;
};

class ScriptedIterator : public Counted<Iterator> {
 public:
  explicit ScriptedIterator(std::vector<Json> devices) : devices_(std::move(devices)) {}
  HRESULT Next(Device** device) override {
    *device = nullptr;
    // The end of the list is reported as a failure with a null device. The position only moves
    // forward, so starting over takes a new iterator.
    if (next_ >= devices_.size()) return kFail;
    *device = new ScriptedDevice(devices_[next_++]);
    return kOk;
  }

 private:
  std::vector<Json> devices_;
  std::size_t next_ = 0;
};

}  // namespace

// Has C linkage and default visibility so that it can be looked up by its plain name. The script
// is read again at each call. An unset variable, an unreadable file or malformed JSON gives an
// iterator without devices rather than null, because the parser is told not to throw and yields a
// value that isn't an object.
extern "C" __attribute__((visibility("default"))) Iterator* CreateDeckLinkIteratorInstance_0004() {
  std::vector<Json> devices;
  if (const char* path = std::getenv("ZENTOR_STANDIN_DECKLINK_SCRIPT")) {
    std::ifstream in(path);
    Json script = Json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (script.is_object() && script.contains("devices"))
      for (const auto& d : script["devices"]) devices.push_back(d);
  }
  return new ScriptedIterator(std::move(devices));
}
