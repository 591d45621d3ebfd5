// Loading an OpenColorIO built-in configuration by name. Built-in configs
// arrived in OpenColorIO 2.2; against an older library the request fails
// with an OpenColorIO exception that says so.
#pragma once

#include <OpenColorIO/OpenColorIO.h>

#include <string>

namespace tessik {

// The built-in configs the short aliases name.
inline constexpr const char* kStudioBuiltinConfig = "studio-config-v4.0.0_aces-v2.0_ocio-v2.5";
inline constexpr const char* kCgBuiltinConfig = "cg-config-v2.1.0_aces-v1.3_ocio-v2.3";

// The built-in config an alias ("aces_studio", "studio-config", "studio",
// "aces_cg", "cg-config", "cg") names; any other name is returned as it is,
// no name at all means the studio config.
inline const char* resolve_builtin_alias(const char* name) {
  if (name == nullptr) return kStudioBuiltinConfig;
  const std::string n = name;
  if (n == "aces_studio" || n == "studio-config" || n == "studio") return kStudioBuiltinConfig;
  if (n == "aces_cg" || n == "cg-config" || n == "cg") return kCgBuiltinConfig;
  return name;
}

inline OCIO_NAMESPACE::ConstConfigRcPtr load_builtin_config(const std::string& name) {
#if OCIO_VERSION_HEX >= 0x02020000
  return OCIO_NAMESPACE::Config::CreateFromBuiltinConfig(name.c_str());
#else
  throw OCIO_NAMESPACE::Exception(("built-in configs are unavailable in this build (OpenColorIO " +
                                   std::string(OCIO_NAMESPACE::GetVersion()) + "); cannot load '" + name +
                                   "': give the path of a config file")
                                      .c_str());
#endif
}

}  // namespace tessik
