// Loading an OpenColorIO built-in configuration by name. Built-in configs
// arrived in OpenColorIO 2.2; against an older library the request fails
// with an OpenColorIO exception that says so.
#pragma once

#include <OpenColorIO/OpenColorIO.h>

#include <string>

namespace tessik {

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
