// StreamFilter: one stage of a filter chain. A stage reads its input stream to the end
// and writes what it makes into an output buffer of its own (a MemoryStream). Each stage
// names the stage in front of it (its upstream); run() on the last stage runs the whole
// chain from the front, each stage finishing before the next one starts, all on the
// calling thread.
//
// Building a chain (the creator owns every filter and the head's input):
//
//   FileSource file(path);                       // filters/file_source.h
//   Decrypt decrypt(nullptr, &file);             // head: no upstream, an input
//   Decompress decompress(&decrypt, nullptr);    // others: an upstream, no input
//   MD5Filter md5(&decompress, nullptr);
//   Result result = md5.run();                   // 0, 4 or 5
//   if (result == WEBMOAT_OK && md5.output().join()) use(md5.output().view());
//
// run() results: 0 WEBMOAT_OK; 4 WEBMOAT_ERROR_STREAM when the head's input is missing
// or not readable as the chain starts (no stage runs, every buffer stays empty);
// 5 WEBMOAT_ERROR_DATA when a stage fails, including running out of memory (the stages
// behind it do not run; whatever the failing stage wrote stays in its buffer). After a
// failure, failure() of the stage run and of every stage behind the failing one says
// why (filters/filter_failure.h).
// A chain runs once: buffers are never emptied. Every filter, the head's input and a
// Patch's patch stream must outlive the run; a buffer must outlive whoever reads it.
// Filters may be destroyed in any order and never touch their upstream, input or patch
// stream when they are.
//
// Reading a result: output() is a MemoryStream; read it piecewise from its first byte
// with read() until at_end() (4096-byte copies to a file, say), or join() it and take
// view() as one std::string_view. Stages that make their whole output in one buffer
// (Encrypt, Decrypt, Patch) and MD5Filter over such a stage leave it contiguous already.
//
// Portable: no platform header. One thread per chain.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "filters/byte_stream.h"
#include "filters/filter_failure.h"
#include "filters/memory_stream.h"

namespace webmoat {

class StreamFilter {
 public:
  virtual ~StreamFilter() = default;
  StreamFilter(const StreamFilter&) = delete;
  StreamFilter& operator=(const StreamFilter&) = delete;

  // Runs the upstream chain, then this stage. Never throws.
  Result run();

  MemoryStream& output() { return output_; }
  const MemoryStream& output() const { return output_; }
  StreamFilter* upstream() const { return upstream_; }
  // The head's input as given; for other stages the upstream's output once run() set it.
  ByteSource* input() const { return input_; }
  // Why the last run() failed, with the failing stage's name; empty after a success.
  const FilterFailure& failure() const { return failure_; }

 protected:
  // `upstream` null makes a head, which reads `input`; otherwise `input` is ignored and
  // run() points it at the upstream's output buffer.
  StreamFilter(StreamFilter* upstream, ByteSource* input) : upstream_(upstream), input_(input) {}

  // The transformation: true on success; false with the reason recorded through
  // fail(). Called only through run(), with input() set. May throw std::bad_alloc; run()
  // turns that into this stage's failure.
  virtual bool filter() = 0;
  // The stage's name in a failure's text.
  virtual const wchar_t* name() const = 0;

  // Records why filter() fails (the first reason stays) and answers false.
  bool fail(const wchar_t* reason, FilterFailure::Code kind = FilterFailure::Code::kNone, std::int32_t code = 0) {
    return webmoat::fail(failure_, reason, kind, code);
  }
  // Takes over a reason met below the stage (a patch's check, a context's call).
  bool fail(const FilterFailure& reason);

 private:
  bool guarded_filter();

  StreamFilter* upstream_;
  ByteSource* input_;
  MemoryStream output_;
  FilterFailure failure_;
};

}  // namespace webmoat
