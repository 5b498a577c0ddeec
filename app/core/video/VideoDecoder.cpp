#include "VideoDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <utility>

#include "PlayTime.h"

namespace avi2zeb {

namespace {

std::atomic<bool> gLibraryLog{false};

void LogToStandardError(void* context, int level, const char* format, va_list args) {
  if (!gLibraryLog.load(std::memory_order_relaxed) || level > AV_LOG_WARNING) return;
  thread_local int printPrefix = 1;
  char line[1024];
  av_log_format_line(context, level, format, args, line, sizeof line, &printPrefix);
  std::fputs(line, stderr);
}

// Decoding gives up after this many packets in a row that give no picture
// because of errors; single damaged frames are skipped.
constexpr int kMaxBadPackets = 100;
// A seek this far ahead at most decodes its way forward instead of seeking.
constexpr double kForwardDecodeMs = 2000.0;

int64_t FrameDuration(const AVFrame& f) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
  return f.duration;
#else
  return f.pkt_duration;
#endif
}

}  // namespace

// FFmpeg's messages go through our callback: silent unless asked for. Set
// again at every open, since another user of the libraries may have put its
// own in place.
void ApplyLibraryLog() {
  av_log_set_level(gLibraryLog ? AV_LOG_WARNING : AV_LOG_QUIET);
  av_log_set_callback(LogToStandardError);
}

std::string LibraryErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

void SetDecoderLibraryLog(bool on) {
  gLibraryLog = on;
  ApplyLibraryLog();
}

DecodeOptions SearchDecodeOptions() {
  DecodeOptions options;
  options.skipNonReferenceLoopFilter = true;
  // The worker and the source's read-ahead thread fill two cores between
  // them; on two cores the decoder's own frame threads only add work (each
  // keeps its own context and waits for the others), about a tenth more CPU
  // time for a search of an MPEG-4 video, and no speed.
  if (std::thread::hardware_concurrency() <= 2) options.threads = 1;
  return options;
}

void AVFrameDeleter::operator()(AVFrame* frame) const { av_frame_free(&frame); }

// ----------------------------------------------------------------- decoder ---

VideoDecoder::VideoDecoder() = default;
VideoDecoder::~VideoDecoder() { close(); }

void VideoDecoder::close() {
  held_.clear();
  spare_ = Held{};
  av_packet_free(&packet_);
  avcodec_free_context(&codec_);
  if (format_) avformat_close_input(&format_);
  stream_ = -1;
  width_ = height_ = lowres_ = 0;
  fps_ = 25.0;
  lengthMs_ = statedMs_ = 0.0;
  frameCount_ = 0;
  timeBase_ = 0.0;
  start_ = 0;
  streamStart_ = 0;
  haveStreamStart_ = false;
  haveStart_ = false;
  draining_ = ended_ = anyFrame_ = false;
  atStart_ = true;
  lastMs_ = givenMs_ = -1.0;
  lastDurationMs_ = 0.0;
  badPackets_ = 0;
}

bool VideoDecoder::open(const std::string& path, const DecodeOptions& options) {
  close();
  error_.clear();
  ApplyLibraryLog();
  path_ = path;
  options_ = options;
  int r = avformat_open_input(&format_, path.c_str(), nullptr, nullptr);
  if (r < 0) {
    format_ = nullptr;
    error_ = LibraryErrorText(r);
    return false;
  }
  r = avformat_find_stream_info(format_, nullptr);
  if (r < 0) {
    error_ = "cannot read the streams: " + LibraryErrorText(r);
    close();
    return false;
  }
  stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream_ < 0) {
    error_ = "no video stream";
    close();
    return false;
  }
  for (unsigned i = 0; i < format_->nb_streams; ++i)
    if (static_cast<int>(i) != stream_) format_->streams[i]->discard = AVDISCARD_ALL;
  AVStream* st = format_->streams[stream_];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) {
    error_ = std::string("no decoder for ") + avcodec_get_name(st->codecpar->codec_id);
    close();
    return false;
  }
  codec_ = avcodec_alloc_context3(codec);
  packet_ = av_packet_alloc();
  if (!codec_ || !packet_ || avcodec_parameters_to_context(codec_, st->codecpar) < 0) {
    error_ = "out of memory";
    close();
    return false;
  }
  codec_->pkt_timebase = st->time_base;
  codec_->thread_count = std::max(options.threads, 0);
  codec_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  width_ = st->codecpar->width;
  height_ = st->codecpar->height;
  if (options.atLeast.width > 0 && options.atLeast.height > 0)
    while (lowres_ < codec->max_lowres && (width_ >> (lowres_ + 1)) >= options.atLeast.width &&
           (height_ >> (lowres_ + 1)) >= options.atLeast.height)
      ++lowres_;
  const auto fits = [this](int lowres) {
    const int64_t w = AV_CEIL_RSHIFT(width_, lowres), h = AV_CEIL_RSHIFT(height_, lowres);
    return w <= kMaxPictureSide && h <= kMaxPictureSide && w * h <= kMaxPicturePixels;
  };
  while (!fits(lowres_) && lowres_ < codec->max_lowres) ++lowres_;
  if (!fits(lowres_)) {
    error_ = "its picture of " + std::to_string(width_) + "x" + std::to_string(height_) +
             " is larger than the largest that can be read (" + std::to_string(kMaxPictureSide) +
             " pixels a side, " + std::to_string(kMaxPictureSide) + "x" +
             std::to_string(kMaxPicturePixels / kMaxPictureSide) + " in all)";
    close();
    return false;
  }
  codec_->lowres = lowres_;
  // A stream whose header understates its picture: the decoder refuses
  // frames beyond the limit instead of allocating them.
  codec_->max_pixels = kMaxPicturePixels << (2 * lowres_);
  if (options.skipNonReferenceLoopFilter) codec_->skip_loop_filter = AVDISCARD_NONREF;
  r = avcodec_open2(codec_, codec, nullptr);
  if (r < 0) {
    error_ = std::string("cannot open the ") + codec->name + " decoder: " + LibraryErrorText(r);
    close();
    return false;
  }

  timeBase_ = av_q2d(st->time_base);
  if (!(timeBase_ > 0.0)) timeBase_ = 1.0 / 90000.0;
  haveStreamStart_ = st->start_time != AV_NOPTS_VALUE;
  streamStart_ = haveStreamStart_ ? st->start_time : 0;
  const AVRational rate = av_guess_frame_rate(format_, st, nullptr);
  fps_ = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 25.0;
  if (!(fps_ > 0.0) || !std::isfinite(fps_)) fps_ = 25.0;

  // The first frame: its stamp is the origin of the times, and its time the
  // position before anything is read. A first frame that does not decode
  // leaves the video open without frames.
  fill(1);
  atStart_ = true;

  // The stream's duration counts from the stream's start, which the first
  // frame may follow by a frame or two (B-frames in AVI): the frames then end
  // that much after the stated duration, and the duration is their length.
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
    lengthMs_ = st->duration * timeBase_ * 1000.0;
  else if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0)
    lengthMs_ = format_->duration / 1000.0;
  else
    measureLength();
  frameCount_ = st->nb_frames > 0 ? st->nb_frames : std::llround(lengthMs_ * fps_ / 1000.0);
  // What the file claims: its duration, or its frame count at its rate (a
  // cut-short AVI keeps the count of its header).
  statedMs_ = std::max(lengthMs_, st->nb_frames > 0 ? st->nb_frames * 1000.0 / fps_ : 0.0);
  return true;
}

std::string VideoDecoder::codecName() const {
  return codec_ && codec_->codec ? codec_->codec->name : "";
}

// Without a duration in the stream or the file, the end of the last packet:
// the packets are read once, without decoding, on a second reader.
void VideoDecoder::measureLength() {
  AVFormatContext* scan = nullptr;
  if (avformat_open_input(&scan, path_.c_str(), nullptr, nullptr) < 0) return;
  AVPacket* p = av_packet_alloc();
  double end = 0.0;
  int64_t first = AV_NOPTS_VALUE;
  if (p && avformat_find_stream_info(scan, nullptr) >= 0 &&
      stream_ < static_cast<int>(scan->nb_streams)) {
    while (av_read_frame(scan, p) >= 0) {
      const int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
      if (p->stream_index == stream_ && ts != AV_NOPTS_VALUE) {
        if (first == AV_NOPTS_VALUE) first = ts;
        const int64_t origin = haveStart_ ? start_ : first;
        end = std::max(end, (ts + std::max<int64_t>(p->duration, 0) - origin) * timeBase_ * 1000.0);
      }
      av_packet_unref(p);
    }
  }
  av_packet_free(&p);
  avformat_close_input(&scan);
  lengthMs_ = end;
}

// Times of a frame just decoded.
void VideoDecoder::finishTimes(Held& h) {
  const AVFrame& f = *h.picture;
  const int64_t ts = f.best_effort_timestamp;
  if (!haveStart_) {
    // Times count from the first frame given, as players show them: a
    // stream whose stamps begin later than its start (B-frames in AVI, an
    // offset start) would otherwise place every frame late. A first frame
    // without a stamp is at 0 and the stream's start is the origin; without
    // that either, the first stamp seen.
    if (ts != AV_NOPTS_VALUE && (!anyFrame_ || !haveStreamStart_)) {
      start_ = ts;
      haveStart_ = true;
    } else if (haveStreamStart_) {
      start_ = streamStart_;
      haveStart_ = true;
    }
  }
  const int64_t duration = FrameDuration(f);
  h.durationMs = duration > 0 ? duration * timeBase_ * 1000.0 : 1000.0 / fps_;
  if (ts != AV_NOPTS_VALUE)
    h.ms = (ts - start_) * timeBase_ * 1000.0;
  else
    h.ms = lastMs_ >= 0.0 ? lastMs_ + lastDurationMs_ : 0.0;
  // Times that stand still or go back are made to follow on.
  if (lastMs_ >= 0.0 && !(h.ms > lastMs_)) h.ms = lastMs_ + lastDurationMs_;
  lastMs_ = h.ms;
  lastDurationMs_ = h.durationMs;
  anyFrame_ = true;
}

bool VideoDecoder::decodeOne(Held& into) {
  if (ended_ || !codec_) return false;
  if (!into.picture) into.picture.reset(av_frame_alloc());
  if (!into.picture) return false;
  for (;;) {
    int r = avcodec_receive_frame(codec_, into.picture.get());
    if (r >= 0) {
      badPackets_ = 0;
      finishTimes(into);
      return true;
    }
    if (r == AVERROR_EOF) {
      ended_ = true;
      return false;
    }
    if (r != AVERROR(EAGAIN)) {
      // A picture that cannot be decoded is skipped, unless nothing decodes.
      if (++badPackets_ > kMaxBadPackets) break;
      continue;
    }
    if (draining_) {
      ended_ = true;
      return false;
    }
    r = av_read_frame(format_, packet_);
    if (r < 0) {
      if (r != AVERROR_EOF && !(format_->pb && avio_feof(format_->pb)))
        error_ = "cannot read the file after " +
                 FormatPlayTime(static_cast<uint32_t>(std::max(lastMs_, 0.0))) + ": " +
                 LibraryErrorText(r);
      draining_ = true;
      avcodec_send_packet(codec_, nullptr);
      continue;
    }
    if (packet_->stream_index != stream_) {
      av_packet_unref(packet_);
      continue;
    }
    r = avcodec_send_packet(codec_, packet_);
    av_packet_unref(packet_);
    if (r < 0 && r != AVERROR(EAGAIN) && ++badPackets_ > kMaxBadPackets) break;
  }
  error_ = "cannot decode the video after " +
           FormatPlayTime(static_cast<uint32_t>(std::max(lastMs_, 0.0))) + ": " +
           std::to_string(kMaxBadPackets) + " damaged packets in a row";
  ended_ = true;
  return false;
}

bool VideoDecoder::fill(size_t count) {
  while (held_.size() < count) {
    Held h = std::move(spare_);
    spare_ = Held{};
    if (!decodeOne(h)) {
      spare_ = std::move(h);
      break;
    }
    held_.push_back(std::move(h));
  }
  return held_.size() >= count;
}

double VideoDecoder::endMs() const { return anyFrame_ ? lastMs_ + lastDurationMs_ : 0.0; }

double VideoDecoder::upcomingMs() const { return held_.empty() ? endMs() : held_.front().ms; }

bool VideoDecoder::next(DecodedFrame& out) {
  if (!isOpen()) return false;
  fill(2);
  if (held_.empty()) {
    if (error_.empty()) {
      if (!anyFrame_) {
        error_ = "no frame of the video could be decoded";
      } else if (statedMs_ - endMs() > std::max(2000.0, 0.1 * statedMs_)) {
        error_ = "the frames end at " + FormatPlayTime(static_cast<uint32_t>(endMs())) +
                 ", before the stated length of " +
                 FormatPlayTime(static_cast<uint32_t>(statedMs_)) +
                 " (the file is cut short or damaged)";
      }
    }
    return false;
  }
  Held& h = held_.front();
  out.ms = h.ms;
  out.nextMs = held_.size() > 1 ? held_[1].ms : h.ms + h.durationMs;
  std::swap(out.picture, h.picture);
  if (h.picture) av_frame_unref(h.picture.get());
  givenMs_ = h.ms;
  atStart_ = false;
  spare_ = std::move(h);
  held_.pop_front();
  return true;
}

void VideoDecoder::seek(double ms) {
  if (!isOpen()) return;
  ApplyLibraryLog();
  if (!(ms >= 0.0)) ms = 0.0;  // negative or not a number
  if (!held_.empty()) {
    const double upcoming = held_.front().ms;
    // next() gives that frame anyway.
    if (ms <= upcoming && (atStart_ || (givenMs_ >= 0.0 && ms >= (givenMs_ + upcoming) / 2)))
      return;
    // A little ahead: decoding on is cheaper than seeking back to a key frame.
    if (ms > upcoming && ms - upcoming <= kForwardDecodeMs) {
      Held cur = std::move(held_.front());
      held_.pop_front();
      double before = givenMs_;
      while (cur.ms < ms) {
        Held following;
        if (!held_.empty()) {
          following = std::move(held_.front());
          held_.pop_front();
        } else if (!decodeOne(following)) {
          break;  // the last frame
        }
        if (following.ms >= ms && ms - cur.ms < following.ms - ms) {
          held_.push_front(std::move(following));
          break;
        }
        before = cur.ms;
        cur = std::move(following);
      }
      held_.push_front(std::move(cur));
      givenMs_ = before;
      atStart_ = false;
      return;
    }
  }
  restart(ms);
}

// Seeks the demuxer to a key frame before `targetMs` and decodes up to the
// frame nearest it. Returns false when the stream has no frame at all.
bool VideoDecoder::restart(double targetMs) {
  double margin = 0.0;
  for (int attempt = 0;; ++attempt) {
    const double fromMs = targetMs - margin;
    const bool fromStart = fromMs <= 0.0 || attempt >= 6;
    avcodec_flush_buffers(codec_);
    held_.clear();
    draining_ = ended_ = false;
    lastMs_ = -1.0;
    badPackets_ = 0;
    const int64_t origin = haveStart_ ? start_ : 0;
    // Back to the start means back to the stream's start: the first frame's
    // stamp can lie after the stamp its packet is indexed by (B-frames), and
    // a seek to it would then land on the second frame.
    const int64_t start =
        haveStreamStart_ ? std::min(streamStart_, origin) : std::min<int64_t>(origin, 0);
    const int64_t tick =
        fromStart ? start : origin + static_cast<int64_t>(std::floor(fromMs / 1000.0 / timeBase_));
    int r = av_seek_frame(format_, stream_, tick, AVSEEK_FLAG_BACKWARD);
    if (r < 0 && fromStart) r = av_seek_frame(format_, stream_, 0, AVSEEK_FLAG_BYTE);
    if (r < 0 && fromStart) {
      // The container cannot seek: read it again from its start.
      const std::string keep = error_;
      if (!open(path_, options_)) return false;
      error_ = keep;
      return !held_.empty();
    }
    if (r < 0) {
      margin = margin > 0.0 ? margin * 4 : 1000.0;
      continue;
    }
    Held cur;
    if (!decodeOne(cur)) {
      if (fromStart) return false;
      margin = margin > 0.0 ? margin * 4 : 1000.0;
      continue;
    }
    if (cur.ms > targetMs && !fromStart) {
      // The key frame found lies after the target: seek further back.
      margin = margin > 0.0 ? margin * 4 : 1000.0;
      continue;
    }
    double before = -1.0;
    bool first = true;
    while (cur.ms < targetMs) {
      Held following;
      if (!decodeOne(following)) break;  // the last frame
      if (following.ms >= targetMs && targetMs - cur.ms < following.ms - targetMs) {
        held_.push_back(std::move(following));
        break;
      }
      before = cur.ms;
      first = false;
      cur = std::move(following);
    }
    held_.push_front(std::move(cur));
    givenMs_ = before;
    atStart_ = fromStart && first;
    return true;
  }
}

// --------------------------------------------------------------- converter ---

namespace {

// Planar YUV with three 8-bit planes (4:2:0, 4:2:2, 4:4:4 ..., studio or
// full range): the sizes of the planes of a picture of `size`.
bool ThreePlanes(const AVPixFmtDescriptor* d) {
  if (!d || d->nb_components != 3 ||
      (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                   AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_FLOAT)))
    return false;
  for (int c = 0; c < 3; ++c) {
    const AVComponentDescriptor& comp = d->comp[c];
    if (comp.plane != c || comp.step != 1 || comp.depth != 8 || comp.shift != 0 || comp.offset != 0)
      return false;
  }
  return true;
}

cv::Size PlaneSize(const AVPixFmtDescriptor* d, int plane, cv::Size size) {
  if (plane == 0) return size;
  return {AV_CEIL_RSHIFT(size.width, d->log2_chroma_w),
          AV_CEIL_RSHIFT(size.height, d->log2_chroma_h)};
}

// Other YUV formats whose first plane is 8-bit luma (semi-planar ones such
// as NV12), and grey.
bool LumaPlane(const AVPixFmtDescriptor* d) {
  if (!d || (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                         AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_FLOAT)))
    return false;
  const AVComponentDescriptor& y = d->comp[0];
  return y.plane == 0 && y.step == 1 && y.depth == 8 && y.shift == 0 && y.offset == 0 &&
         (d->nb_components >= 3 || d->nb_components == 1);
}

// Luma to grey as the BGR picture's grey comes out for neutral colours: the
// scaler turns a grey ramp (every luma value) of the same pixel format into
// BGR, which is turned to grey. It carries the scaler's range stretch and
// rounding.
cv::Mat LumaToGreyTable(AVPixelFormat format) {
  cv::Mat table(1, 256, CV_8UC1);
  for (int y = 0; y < 256; ++y) table.at<uint8_t>(y) = static_cast<uint8_t>(y);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  constexpr int kW = 256, kH = 4;
  AVFrame* ramp = av_frame_alloc();
  SwsContext* sws = nullptr;
  if (d && ramp) {
    ramp->format = format;
    ramp->width = kW;
    ramp->height = kH;
    if (av_frame_get_buffer(ramp, 0) >= 0) {
      for (int c = 0; c < d->nb_components; ++c) {
        const AVComponentDescriptor& comp = d->comp[c];
        const bool chroma = d->nb_components >= 3 && (c == 1 || c == 2);
        const int w = chroma ? AV_CEIL_RSHIFT(kW, d->log2_chroma_w) : kW;
        const int h = chroma ? AV_CEIL_RSHIFT(kH, d->log2_chroma_h) : kH;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            ramp->data[comp.plane][y * ramp->linesize[comp.plane] + x * comp.step + comp.offset] =
                static_cast<uint8_t>(c == 0   ? x
                                     : chroma ? 128
                                              : 255);
      }
      sws = sws_getContext(kW, kH, format, kW, kH, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr,
                           nullptr);
    }
  }
  if (sws) {
    cv::Mat bgr(kH, kW, CV_8UC3), grey;
    uint8_t* planes[4] = {bgr.data, nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(bgr.step), 0, 0, 0};
    sws_scale(sws, ramp->data, ramp->linesize, 0, kH, planes, strides);
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    grey.row(kH / 2).copyTo(table);
  }
  sws_freeContext(sws);
  av_frame_free(&ramp);
  return table;
}

// The scaler as the OpenCV capture sets it up for its BGR pictures.
constexpr int kCaptureScaling = SWS_BICUBIC;

void Scale(SwsContext* sws, const uint8_t* const* planes, const int* strides, int height,
           cv::Mat& out) {
  uint8_t* dst[4] = {out.data, nullptr, nullptr, nullptr};
  int dstStrides[4] = {static_cast<int>(out.step), 0, 0, 0};
  sws_scale(sws, planes, strides, 0, height, dst, dstStrides);
}

}  // namespace

FrameConverter::~FrameConverter() {
  sws_freeContext(full_);
  sws_freeContext(small_);
  sws_freeContext(reduced_);
}

// The BGR picture's road (BGR of the full picture, resized, turned to grey)
// taken at the small size: each plane is resized with the same linear
// interpolation, and the small YUV picture goes through the same BGR
// conversion and grey. Resizing and the colour conversion are linear, so
// only rounding (and where a channel clips, a little more) tells the two
// apart; the full-size colour picture, most of the cost, is never made.
// The planes' resizer gives cv::resize's bytes for a third of its time.
void FrameConverter::toGray(const AVFrame& picture, cv::Mat& out, cv::Size size) {
  const AVPixelFormat format = static_cast<AVPixelFormat>(picture.format);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  if (ThreePlanes(d)) {
    const uint8_t* planes[4] = {};
    int strides[4] = {};
    for (int c = 0; c < 3; ++c) {
      const cv::Mat plane(PlaneSize(d, c, {picture.width, picture.height}), CV_8UC1,
                          picture.data[c], static_cast<size_t>(picture.linesize[c]));
      resizers_[c].resize(plane, planes_[c], PlaneSize(d, c, size));
      planes[c] = planes_[c].data;
      strides[c] = static_cast<int>(planes_[c].step);
    }
    reduced_ =
        sws_getCachedContext(reduced_, size.width, size.height, format, size.width, size.height,
                             AV_PIX_FMT_BGR24, kCaptureScaling, nullptr, nullptr, nullptr);
    if (reduced_) {
      smallBgr_.create(size, CV_8UC3);
      Scale(reduced_, planes, strides, size.height, smallBgr_);
      cv::cvtColor(smallBgr_, out, cv::COLOR_BGR2GRAY);
      return;
    }
  }
  if (LumaPlane(d)) {
    // Semi-planar and grey formats: the luma plane through a table.
    const cv::Mat luma(picture.height, picture.width, CV_8UC1, picture.data[0],
                       static_cast<size_t>(picture.linesize[0]));
    resizers_[0].resize(luma, out, size);
    if (picture.format != tableFormat_) {
      lumaToGrey_ = LumaToGreyTable(format);
      tableFormat_ = picture.format;
    }
    cv::LUT(out, lumaToGrey_, out);
    return;
  }
  // Anything else (RGB, palette, deeper formats): the BGR picture's road.
  toBgr(picture, bgr_);
  cv::resize(bgr_, smallBgr_, size, 0, 0, cv::INTER_LINEAR);
  cv::cvtColor(smallBgr_, out, cv::COLOR_BGR2GRAY);
}

void FrameConverter::toBgr(const AVFrame& picture, cv::Mat& out) {
  full_ = sws_getCachedContext(
      full_, picture.width, picture.height, static_cast<AVPixelFormat>(picture.format),
      picture.width, picture.height, AV_PIX_FMT_BGR24, kCaptureScaling, nullptr, nullptr, nullptr);
  out.create(picture.height, picture.width, CV_8UC3);
  if (!full_) {
    out.setTo(cv::Scalar::all(0));
    return;
  }
  Scale(full_, picture.data, picture.linesize, picture.height, out);
}

void FrameConverter::toBgr(const AVFrame& picture, cv::Mat& out, cv::Size size) {
  small_ = sws_getCachedContext(small_, picture.width, picture.height,
                                static_cast<AVPixelFormat>(picture.format), size.width, size.height,
                                AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
  out.create(size, CV_8UC3);
  if (!small_) {
    out.setTo(cv::Scalar::all(0));
    return;
  }
  Scale(small_, picture.data, picture.linesize, picture.height, out);
}

}  // namespace avi2zeb
