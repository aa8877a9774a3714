#include "pack/archive/frame_writer.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameProgression
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "pack/pack_error.h"

namespace pack {
namespace {

constexpr uint8_t frame_magic[4] = {0x28, 0xB5, 0x2F, 0xFD};
constexpr size_t frame_header_size = 6;  // magic, Frame_Header_Descriptor, Window_Descriptor

void check_zstd(size_t result, const char* what) {
  if (ZSTD_isError(result))
    throw PackError(std::string("zstd: ") + what + ": " + ZSTD_getErrorName(result));
}

void set(ZSTD_CCtx* context, ZSTD_cParameter parameter, int value, const char* what) {
  check_zstd(ZSTD_CCtx_setParameter(context, parameter, value), what);
}

}  // namespace

int effective_threads(int threads) {
  if (threads <= 0) threads = std::max(1, int(std::thread::hardware_concurrency()));
  // Within zstd's bounds, so that a large count is not refused (which would mean no
  // workers at all, and other bytes).
  const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
  if (!ZSTD_isError(bounds.error) && bounds.upperBound >= 1)
    threads = std::min(threads, bounds.upperBound);
  return threads;
}

FrameWriter::FrameWriter(ByteSink& out, const FrameOptions& options)
    : out_(out), options_(options), buffer_(ZSTD_CStreamOutSize()) {
  context_ = ZSTD_createCCtx();
  if (context_ == nullptr) throw PackError("zstd: out of memory");
  set(context_, ZSTD_c_compressionLevel, options.level, "compression level");
  set(context_, ZSTD_c_windowLog, options.window_log, "window size");
  set(context_, ZSTD_c_contentSizeFlag, 0, "content size flag");
  // Four bytes that let the launcher and --extract tell a damaged download from the packed
  // one: zstd compares them with what it decoded at the frame's end.
  set(context_, ZSTD_c_checksumFlag, 1, "checksum flag");
  set(context_, ZSTD_c_dictIDFlag, 0, "dictionary id flag");
  // 1 enables, 2 disables (ZSTD_ps_enable, ZSTD_ps_disable; 0 would let the level decide).
  set(context_, ZSTD_c_enableLongDistanceMatching, options.long_distance_matching ? 1 : 2,
      "long-distance matching");
  // Always at least one worker: zstd's output is then the same for any number of workers,
  // so the thread count never changes the packed bytes. A library built without threads
  // refuses; it then compresses in this thread, still deterministically.
  if (ZSTD_isError(
          ZSTD_CCtx_setParameter(context_, ZSTD_c_nbWorkers, effective_threads(options.threads))))
    set(context_, ZSTD_c_nbWorkers, 0, "worker threads");

  // Start the frame with an empty ZSTD_e_continue step. zstd fixes its parameters at the
  // first step; were that a ZSTD_e_end with all input at once, it would take the input's
  // size as known and shrink the window, or even write a single-segment frame.
  ZSTD_inBuffer nothing{nullptr, 0, 0};
  ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
  check_zstd(ZSTD_compressStream2(context_, &output, &nothing, ZSTD_e_continue), "start");
  emit(buffer_.data(), output.pos);
}

FrameWriter::~FrameWriter() { ZSTD_freeCCtx(context_); }

void FrameWriter::write(const uint8_t* data, size_t length) {
  if (finished_) throw PackError("zstd: write after the end of the frame");
  ZSTD_inBuffer input{data, length, 0};
  while (input.pos < input.size) {
    ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
    check_zstd(ZSTD_compressStream2(context_, &output, &input, ZSTD_e_continue), "compression");
    emit(buffer_.data(), output.pos);
    report_progress();
  }
  bytes_in_ += length;
}

void FrameWriter::finish() {
  if (finished_) return;
  ZSTD_inBuffer nothing{nullptr, 0, 0};
  size_t remaining;
  do {
    ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
    remaining = ZSTD_compressStream2(context_, &output, &nothing, ZSTD_e_end);
    check_zstd(remaining, "end of frame");
    emit(buffer_.data(), output.pos);
    report_progress();
  } while (remaining != 0);
  finished_ = true;
  if (!header_checked_) throw PackError("zstd: the frame is shorter than its header");
}

void FrameWriter::report_progress() {
  if (!options_.on_progress) return;
  const ZSTD_frameProgression progression = ZSTD_getFrameProgression(context_);
  options_.on_progress(progression.consumed, progression.produced);
}

void FrameWriter::emit(const uint8_t* data, size_t length) {
  if (length == 0) return;
  bytes_out_ += length;
  if (header_checked_) {
    out_.write(data, length);
    return;
  }
  header_.insert(header_.end(), data, data + length);
  if (header_.size() < frame_header_size) return;
  check_header();
  header_checked_ = true;
  out_.write(header_.data(), header_.size());
  header_.clear();
  header_.shrink_to_fit();
}

void FrameWriter::check_header() {
  const uint8_t wanted_window = window_descriptor_for(options_.window_log);
  if (options_.force_window_descriptor && header_[4] == payload::frame_header_descriptor &&
      header_[5] < wanted_window)
    header_[5] = wanted_window;
  const bool magic_ok = std::equal(frame_magic, frame_magic + 4, header_.begin());
  if (!magic_ok || header_[4] != payload::frame_header_descriptor || header_[5] != wanted_window) {
    char found[32];
    std::snprintf(found, sizeof found, "%02X %02X", header_[4], header_[5]);
    throw PackError(
        std::string("zstd wrote a frame header the launcher cannot use (descriptor bytes ") +
        found + ")");
  }
}

}  // namespace pack
