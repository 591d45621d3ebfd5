/*
 * Lists the graphics cards that the kernel exposes below the given sysfs root and turns each PCI
 * card into a name with optional memory figures. The directory scan collects card names, a numeric
 * sort fixes their order, and the readers from text_files.h then fetch one value per file. A
 * failed read drops the card or leaves a figure empty; it does not raise an error.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelvo/inspector/platform.h"
#include "text_files.h"

namespace kelvo::inspector {

namespace fs = std::filesystem;

LinuxPlatformProvider::LinuxPlatformProvider(std::string sys_root) : sys_root_(std::move(sys_root)) {}

namespace {

// The word ends up in the device name, which is where detect_gpu_info finds the vendor. An empty
// result means that the id is none of these three.
std::string pci_vendor_word(const std::string& id) {
  if (id == "0x10de") return "NVIDIA";
  if (id == "0x1002") return "AMD Radeon";
  if (id == "0x8086") return "Intel";
  return "";
}

// Connector entries such as card0-DP-1 share the prefix, so only digits may follow it. The size
// test refuses a bare "card", for which all_of would be true on an empty range.
bool is_card_name(const std::string& n) {
  if (n.size() <= 4 || n.compare(0, 4, "card") != 0) return false;
  return std::all_of(n.begin() + 4, n.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

std::vector<GpuDevice> LinuxPlatformProvider::gpu_devices() {
  std::vector<GpuDevice> out;
  std::error_code ec;
  fs::path drm = fs::path(sys_root_) / "class" / "drm";
  std::vector<std::string> cards;
  // The error_code overloads make a missing directory end the loop at once with no cards, where
  // the plain constructor would throw.
  for (fs::directory_iterator it(drm, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (is_card_name(n)) cards.push_back(n);
  }
  // Compares the numbers after the prefix, so card2 comes before card10; a plain string sort would
  // reverse them.
  std::sort(cards.begin(), cards.end(), [](const std::string& a, const std::string& b) {
    return std::stoul(a.substr(4)) < std::stoul(b.substr(4));
  });
  for (const auto& card : cards) {
    fs::path dev = drm / card / "device";
    auto vendor = read_trimmed(dev / "vendor");
    if (!vendor) continue;  // not a PCI device: nothing honest to say
    auto device = read_trimmed(dev / "device").value_or("0x0000");
    auto strip = [](const std::string& s) { return s.rfind("0x", 0) == 0 ? s.substr(2) : s; };
    std::string word = pci_vendor_word(*vendor);
    GpuDevice g;
    g.name = word.empty() ? fmt::format("GPU {}:{}", strip(*vendor), strip(device))
                          : fmt::format("{} GPU {}:{}", word, strip(*vendor), strip(device));
    g.working_set_bytes = read_u64(dev / "mem_info_vram_total");
    g.allocated_bytes = read_u64(dev / "mem_info_vram_used");
    out.push_back(std::move(g));
  }
  return out;
}

std::shared_ptr<PlatformProvider> default_platform_provider() { return std::make_shared<LinuxPlatformProvider>(); }

}  // namespace kelvo::inspector
