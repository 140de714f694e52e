// TextFanOut: one sink that hands every block of a text to several (a table's builder
// and the text's digest, say), in the order given. A block may go at once only when
// every sink has taken up all it needs of it; the text failed once any sink gave up.
// Holds the caller's sinks, which outlive it; called as any sink is (core/text_sink.h).
// Portable (no platform header).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/text_sink.h"

namespace webmoat {

class TextFanOut final : public TextSink {
 public:
  TextFanOut(std::initializer_list<TextSink*> sinks) : sinks_(sinks) {}

  bool take(std::string_view block, std::size_t index, std::size_t blocks) noexcept override {
    bool taken = true;
    for (TextSink* sink : sinks_) taken = sink->take(block, index, blocks) && taken;
    return taken;
  }
  void join(std::string_view block, std::size_t index, std::size_t blocks) noexcept override {
    for (TextSink* sink : sinks_) sink->join(block, index, blocks);
  }
  bool failed() const noexcept override {
    for (const TextSink* sink : sinks_) {
      if (sink->failed()) return true;
    }
    return false;
  }

 private:
  std::vector<TextSink*> sinks_;
};

}  // namespace webmoat
