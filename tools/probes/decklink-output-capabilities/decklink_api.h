// The few DeckLink API operations the capability tool uses, in the API's
// COM style: reference-counted interfaces reached through QueryInterface by
// interface id, results as HRESULT (0 is success). Only what the tool calls
// is declared; the run-time library is found and entered by
// `decklink_api::create_iterator`.
#pragma once

#include <cstdint>

namespace decklink_api {

using HRESULT = std::int32_t;
inline constexpr HRESULT kOk = 0;
inline constexpr HRESULT kNoInterface = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);

// An interface id: the 16 bytes of the id in the order it is written.
struct InterfaceId {
  std::uint8_t bytes[16];
};
inline bool operator==(const InterfaceId& a, const InterfaceId& b) {
  for (int i = 0; i < 16; ++i)
    if (a.bytes[i] != b.bytes[i]) return false;
  return true;
}

// The API's four-character codes, passed as the big-endian value of the
// four characters.
constexpr std::uint32_t fourcc(const char (&c)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(c[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(c[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(c[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c[3]));
}

// Attribute, configuration and status codes.
inline constexpr std::uint32_t kPersistentId = fourcc("peid");
inline constexpr std::uint32_t kMaximumAudioChannels = fourcc("mach");
inline constexpr std::uint32_t kAudioOutputConnections = fourcc("aocn");
inline constexpr std::uint32_t kVideoOutputConnections = fourcc("vocn");
inline constexpr std::uint32_t kBusy = fourcc("busy");

// Video connection bits, audio connection bits and busy-state bits.
inline constexpr std::int64_t kConnectionSdi = 1;
inline constexpr std::int64_t kConnectionHdmi = 2;
inline constexpr std::int64_t kAudioConnectionEmbedded = 1;
inline constexpr std::int64_t kCaptureBusy = 1;
inline constexpr std::int64_t kPlaybackBusy = 2;

inline constexpr std::uint32_t kConversionNone = fourcc("none");
inline constexpr std::uint32_t kModeUnknown = fourcc("iunk");

// Interface ids.
inline constexpr InterfaceId kIidProfileAttributes = {
    {0x17, 0xD4, 0xBF, 0x8E, 0x49, 0x11, 0x47, 0x3A, 0x80, 0xA0, 0x73, 0x1C, 0xF6, 0xFF, 0x34, 0x5B}};
inline constexpr InterfaceId kIidConfiguration = {
    {0x91, 0x2F, 0x63, 0x4B, 0x2D, 0x4E, 0x40, 0xA4, 0x8A, 0xAB, 0x8D, 0x80, 0xB7, 0x3F, 0x12, 0x89}};
inline constexpr InterfaceId kIidStatus = {
    {0x5F, 0x55, 0x82, 0x00, 0xA0, 0x28, 0x49, 0xBC, 0xBE, 0xAC, 0xDB, 0x3F, 0xA4, 0xA9, 0x6E, 0x46}};
inline constexpr InterfaceId kIidOutput = {
    {0xBE, 0x2D, 0x90, 0x20, 0x46, 0x1E, 0x44, 0x2F, 0x84, 0xB7, 0xE9, 0x49, 0xCB, 0x95, 0x3B, 0x9D}};

class Unknown {
 public:
  virtual HRESULT QueryInterface(InterfaceId iid, void** out) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  ~Unknown() = default;
};

class Device : public Unknown {
 protected:
  ~Device() = default;
};

class Iterator : public Unknown {
 public:
  // The next device (a new reference), success while devices remain.
  virtual HRESULT Next(Device** device) = 0;

 protected:
  ~Iterator() = default;
};

class ProfileAttributes : public Unknown {
 public:
  virtual HRESULT GetInt(std::uint32_t id, std::int64_t* value) = 0;

 protected:
  ~ProfileAttributes() = default;
};

class Configuration : public Unknown {
 public:
  virtual HRESULT GetInt(std::uint32_t id, std::int64_t* value) = 0;

 protected:
  ~Configuration() = default;
};

class Status : public Unknown {
 public:
  virtual HRESULT GetInt(std::uint32_t id, std::int64_t* value) = 0;

 protected:
  ~Status() = default;
};

class Output : public Unknown {
 public:
  virtual HRESULT DoesSupportVideoMode(std::uint32_t connection, std::uint32_t mode, std::uint32_t pixel_format,
                                       std::uint32_t conversion, std::uint32_t flags, std::uint32_t* actual_mode,
                                       bool* supported) = 0;

 protected:
  ~Output() = default;
};

// The run-time library's entry point.
inline constexpr const char* kLibraryName = "libDeckLinkAPI.so";
inline constexpr const char* kEntryPoint = "CreateDeckLinkIteratorInstance_0004";
using CreateIteratorFn = Iterator* (*)();

// Loads the library once and calls its entry point; nothing when the library
// or the entry point is missing.
Iterator* create_iterator();

}  // namespace decklink_api
