// Thin owners for GStreamer and GLib references: every reference has exactly
// one owner and is dropped on every path.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <vector>

namespace zentor::gst {

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) gst_object_unref(p);
  }
};
struct CapsUnref {
  void operator()(GstCaps* c) const {
    if (c) gst_caps_unref(c);
  }
};
struct MessageUnref {
  void operator()(GstMessage* m) const {
    if (m) gst_message_unref(m);
  }
};
struct ErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};

using ElementPtr = std::unique_ptr<GstElement, ObjectUnref>;
using BusPtr = std::unique_ptr<GstBus, ObjectUnref>;
using PadPtr = std::unique_ptr<GstPad, ObjectUnref>;
using FactoryPtr = std::unique_ptr<GstElementFactory, ObjectUnref>;
using MessagePtr = std::unique_ptr<GstMessage, MessageUnref>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using CharPtr = std::unique_ptr<gchar, GFree>;

// A new reference to `e` (none for null).
inline ElementPtr ref_element(GstElement* e) { return ElementPtr(e ? GST_ELEMENT(gst_object_ref(e)) : nullptr); }

// Takes ownership of a (possibly floating) element reference.
inline ElementPtr adopt_element(GstElement* e) {
  if (e) gst_object_ref_sink(e);
  return ElementPtr(e);
}

// Every object a GStreamer iterator yields, each with a reference of its own,
// in iteration order. A change of the container while iterating restarts the
// walk; an error ends it. Frees the iterator.
template <typename T>
std::vector<std::unique_ptr<T, ObjectUnref>> collect(GstIterator* it) {
  std::vector<std::unique_ptr<T, ObjectUnref>> out;
  if (it == nullptr) return out;
  GValue item = G_VALUE_INIT;
  for (bool done = false; !done;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        out.emplace_back(static_cast<T*>(g_value_dup_object(&item)));
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        out.clear();
        gst_iterator_resync(it);
        break;
      default:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return out;
}

// A buffer mapped for reading for as long as this object lives.
class ReadMap {
 public:
  explicit ReadMap(GstBuffer* buf) : buf_(buf), ok_(buf != nullptr && gst_buffer_map(buf, &info_, GST_MAP_READ)) {}
  ~ReadMap() {
    if (ok_) gst_buffer_unmap(buf_, &info_);
  }
  ReadMap(const ReadMap&) = delete;
  ReadMap& operator=(const ReadMap&) = delete;

  bool ok() const { return ok_; }
  const guint8* data() const { return info_.data; }
  gsize size() const { return info_.size; }

 private:
  GstBuffer* buf_;
  GstMapInfo info_{};
  bool ok_;
};

}  // namespace zentor::gst
