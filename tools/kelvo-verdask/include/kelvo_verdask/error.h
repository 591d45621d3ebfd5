// The benchmark tool's error type and the Result it travels in. Every
// operation returns its value or a VerdaskError; the program prints the
// display text after "Error: " and exits with status 1.
#pragma once

#include <string>
#include <utility>
#include <optional>
#include <variant>

#include "zentor/expected.h"

namespace kelvo_verdask {

class VerdaskError {
 public:
  enum class Kind { Inspector, GStreamer, Pipeline, NoEncoder, NoDecoder, TestFile, Io, Csv, Json };

  VerdaskError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static VerdaskError inspector(std::string d) { return {Kind::Inspector, std::move(d)}; }
  static VerdaskError gstreamer(std::string d) { return {Kind::GStreamer, std::move(d)}; }
  static VerdaskError pipeline(std::string d) { return {Kind::Pipeline, std::move(d)}; }
  static VerdaskError no_encoder(std::string d) { return {Kind::NoEncoder, std::move(d)}; }
  static VerdaskError no_decoder(std::string d) { return {Kind::NoDecoder, std::move(d)}; }
  static VerdaskError test_file(std::string d) { return {Kind::TestFile, std::move(d)}; }
  static VerdaskError io(std::string d) { return {Kind::Io, std::move(d)}; }
  static VerdaskError csv(std::string d) { return {Kind::Csv, std::move(d)}; }
  static VerdaskError json(std::string d) { return {Kind::Json, std::move(d)}; }

  Kind kind() const { return kind_; }
  // The carried value's own text, without the kind's prefix.
  const std::string& detail() const { return detail_; }
  // "Inspector error: ...", "GStreamer error: ...", and so on.
  std::string display() const;

 private:
  Kind kind_;
  std::string detail_;
};

template <typename T>
using Result = zentor::Expected<T, VerdaskError>;

}  // namespace kelvo_verdask
