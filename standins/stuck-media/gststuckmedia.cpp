// A type finder that blocks on files beginning with the line
// "ZENTOR-STUCK" followed by a line naming a hold file: it waits while the
// hold file exists (at most two minutes), then claims nothing. Every other
// file passes untouched.
#define PACKAGE "zentor-tests"
#include <gst/gst.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

constexpr char kMagic[] = "ZENTOR-STUCK\n";
constexpr guint kPeek = 512;

void find_stuck(GstTypeFind* tf, gpointer) {
  const guint8* data = gst_type_find_peek(tf, 0, sizeof(kMagic) - 1);
  if (data == nullptr || std::memcmp(data, kMagic, sizeof(kMagic) - 1) != 0) return;
  std::string hold;
  for (guint len = kPeek; len > sizeof(kMagic) - 1 && hold.empty(); len /= 2) {
    const guint8* all = gst_type_find_peek(tf, 0, len);
    if (all == nullptr) continue;
    const char* start = reinterpret_cast<const char*>(all) + sizeof(kMagic) - 1;
    const char* end = static_cast<const char*>(std::memchr(start, '\n', len - (sizeof(kMagic) - 1)));
    if (end != nullptr) hold.assign(start, end);
  }
  if (hold.empty()) return;
  for (int i = 0; i < 6000 && access(hold.c_str(), F_OK) == 0; ++i) g_usleep(20000);
}

gboolean plugin_init(GstPlugin* plugin) {
  return gst_type_find_register(plugin, "zentorstuck", GST_RANK_PRIMARY + 100, find_stuck, nullptr, nullptr,
                                nullptr, nullptr);
}

}  // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, zentorstuckmedia,
                  "Test stand-in: a type finder that hangs on request", plugin_init, "1.0", "LGPL", "zentor-tests",
                  "https://invalid.example/zentor")
