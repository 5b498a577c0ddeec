/*
 * Writes BGR pictures into a video file, and single pictures into JPEG bytes, through FFmpeg's
 * encoders, muxers and scaler. open() checks the size and rate, then calls start(): with H.264
 * when a rate factor is set, else with MPEG-4 part 2 and then Motion JPEG. Each write() resizes
 * the picture to the opened size when needed, converts it into the codec's YUV frame, stamps it
 * and sends it. drain() then moves the ready packets into the file. release() flushes the encoder
 * and writes the trailer before discard() frees everything; on a failure, discard() alone closes
 * the file as it stands.
 */
#include "VideoEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "VideoDecoder.h"

namespace avi2zeb {

namespace {

// Constant quality (MPEG quantiser scale 3): the demo video is overlays and
// text over the searched picture, which a fixed bit rate smears.
constexpr int kDemoQuantiser = 3;
// The encoder's gop_size: the longest run of pictures between two key frames.
constexpr int kKeyFrameInterval = 12;
// BGR to YUV with exact rounding and the colour planes averaged from every
// pixel (the default drops detail of small pictures).
constexpr int kColourConversion = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP;

// The frame's planes filled from a BGR picture by `scaler`.
bool FillFrame(SwsContext* scaler, const cv::Mat& bgr, AVFrame* frame) {
  // The encoder may still hold a reference to the last buffer sent, so av_frame_make_writable
  // gives the frame a buffer of its own before the scaler writes into it.
  if (!scaler || av_frame_make_writable(frame) < 0) return false;
  // Packed BGR is one plane; the Mat's row step is its stride, so a region of a larger Mat
  // converts too.
  const uint8_t* source[4] = {bgr.data, nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(bgr.step), 0, 0, 0};
  // sws_scale returns the rows it wrote; anything short of all the picture's rows counts as
  // failure.
  return sws_scale(scaler, source, strides, 0, bgr.rows, frame->data, frame->linesize) == bgr.rows;
}

// Pictures of `size` at a constant quantiser scale (1 best, 31 coarsest);
// JPEG pictures in full-range YUV.
void SetPictures(AVCodecContext* c, cv::Size size, bool jpeg, int quantiser) {
  c->width = size.width;
  c->height = size.height;
  // Motion JPEG takes full-range YUVJ420P; the other codecs take limited-range 4:2:0.
  c->pix_fmt = jpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
  c->color_range = jpeg ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  // With QSCALE, global_quality in lambda units fixes every frame's quality: quantiser 3 gives 3 x
  // FF_QP2LAMBDA.
  c->flags |= AV_CODEC_FLAG_QSCALE;
  c->global_quality = FF_QP2LAMBDA * quantiser;
}

// The converter from BGR pictures to the codec context's.
SwsContext* BgrScaler(const AVCodecContext* c) {
  // Same size in and out, so only the pixel format changes; write() resizes pictures of another
  // size before they reach it.
  return sws_getContext(c->width, c->height, AV_PIX_FMT_BGR24, c->width, c->height, c->pix_fmt,
                        kColourConversion, nullptr, nullptr, nullptr);
}

// A frame buffer of the codec context's size and format.
AVFrame* NewFrame(const AVCodecContext* c) {
  AVFrame* f = av_frame_alloc();
  if (!f) return nullptr;
  f->format = c->pix_fmt;
  f->width = c->width;
  f->height = c->height;
  // On failure av_frame_free frees the frame and sets f to null, so the caller gets nullptr.
  if (av_frame_get_buffer(f, 0) < 0) av_frame_free(&f);
  return f;
}

}  // namespace

VideoEncoder::~VideoEncoder() { release(); }

bool VideoEncoder::open(const std::string& path, double fps, cv::Size size,
                        const EncodeOptions& options) {
  // release() may set error_, which is cleared next: open() reports only its own failures.
  release();
  error_.clear();
  options_ = options;
  // !(fps > 0) also rejects NaN, which fails every comparison.
  if (size.width <= 0 || size.height <= 0 || !(fps > 0) || !std::isfinite(fps)) {
    error_ = "no picture size or frame rate";
    return false;
  }
  ApplyLibraryLog();
  // With a rate factor, H.264 is the only codec tried; there is no fallback.
  if (options_.h264Crf > 0) return start(path, fps, size, AV_CODEC_ID_H264);
  if (start(path, fps, size, AV_CODEC_ID_MPEG4)) return true;
  // start() clears error_ on each call, so the MPEG-4 failure is set aside and reported when the
  // Motion JPEG attempt leaves no text.
  const std::string first = error_;
  if (start(path, fps, size, AV_CODEC_ID_MJPEG)) return true;
  if (error_.empty()) error_ = first;
  return false;
}

bool VideoEncoder::start(const std::string& path, double fps, cv::Size size, int codecId) {
  // Frees whatever an earlier attempt left, so open() can call start() again after a failure.
  discard();
  error_.clear();
  const bool h264 = codecId == AV_CODEC_ID_H264;
  const AVCodec* codec = h264 ? avcodec_find_encoder_by_name("libx264")
                              : avcodec_find_encoder(static_cast<AVCodecID>(codecId));
  if (!codec) {
    error_ = "no encoder for the video";
    return false;
  }
  // The container is chosen from the path's extension; when FFmpeg knows none, AVI is used.
  if (avformat_alloc_output_context2(&format_, nullptr, nullptr, path.c_str()) < 0 &&
      avformat_alloc_output_context2(&format_, nullptr, "avi", path.c_str()) < 0) {
    error_ = "no container for the video";
    return false;
  }
  stream_ = avformat_new_stream(format_, nullptr);
  codec_ = avcodec_alloc_context3(codec);
  packet_ = av_packet_alloc();
  if (!stream_ || !codec_ || !packet_) {
    error_ = "out of memory";
    discard();
    return false;
  }
  const bool jpeg = codecId == AV_CODEC_ID_MJPEG;
  SetPictures(codec_, size, jpeg, kDemoQuantiser);
  if (h264) {
    // The rate factor sets the quality, not a fixed quantiser.
    codec_->flags &= ~AV_CODEC_FLAG_QSCALE;
    codec_->global_quality = 0;
    // x264's rate factor ends at 51; larger requested values are capped there.
    av_opt_set_int(codec_->priv_data, "crf", std::min(options_.h264Crf, 51), 0);
  }
  // The rate as a fraction with a denominator of at most 100000 (29.97 becomes 2997/100); the time
  // base is its inverse, so one tick is one frame.
  codec_->framerate = av_d2q(fps, 100000);
  codec_->time_base = av_inv_q(codec_->framerate);
  codec_->gop_size = kKeyFrameInterval;
  // Motion JPEG has only key frames; the others take 0 to 4 B-frames.
  if (!jpeg) codec_->max_b_frames = std::clamp(options_.bFrames, 0, 4);
  if (format_->oformat->flags & AVFMT_GLOBALHEADER) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int r = avcodec_open2(codec_, codec, nullptr);
  if (r < 0) {
    error_ = std::string("cannot open the ") + codec->name + " encoder: " + LibraryErrorText(r);
    discard();
    return false;
  }
  // Copies the opened encoder's parameters, its extradata included, to the stream before the
  // header is written.
  if ((r = avcodec_parameters_from_context(stream_->codecpar, codec_)) < 0) {
    error_ = LibraryErrorText(r);
    discard();
    return false;
  }
  // Players (and OpenCV's reader) know MPEG-4 part 2 in AVI by this tag.
  if (codecId == AV_CODEC_ID_MPEG4 && std::string(format_->oformat->name) == "avi")
    stream_->codecpar->codec_tag = MKTAG('X', 'V', 'I', 'D');
  // The header may change the stream's time base; drain() rescales each packet to whatever it
  // becomes.
  stream_->time_base = codec_->time_base;
  // Formats flagged AVFMT_NOFILE do their own output and get no file opened here.
  if (!(format_->oformat->flags & AVFMT_NOFILE) &&
      (r = avio_open(&format_->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
    error_ = "cannot be created: " + LibraryErrorText(r);
    discard();
    return false;
  }
  AVDictionary* muxing = nullptr;
  if (!options_.editList) av_dict_set(&muxing, "use_editlist", "0", 0);
  r = avformat_write_header(format_, &muxing);
  av_dict_free(&muxing);
  if (r < 0) {
    error_ = "cannot be written: " + LibraryErrorText(r);
    discard();
    return false;
  }
  // Made from the opened codec context's size and format.
  frame_ = NewFrame(codec_);
  scaler_ = BgrScaler(codec_);
  if (!frame_ || !scaler_) {
    error_ = "out of memory";
    discard();
    return false;
  }
  size_ = size;
  frames_ = 0;
  return true;
}

bool VideoEncoder::write(const cv::Mat& bgr) {
  if (!isOpened()) return false;
  // This failure leaves the file open, unlike the failures below.
  if (bgr.empty() || bgr.type() != CV_8UC3) {
    error_ = "not an 8-bit colour picture";
    return false;
  }
  const cv::Mat* picture = &bgr;
  if (bgr.size() != size_) {
    // INTER_AREA averages the source pixels, which suits shrinking; scaled_ is reused from call to
    // call.
    cv::resize(bgr, scaled_, size_, 0, 0, cv::INTER_AREA);
    picture = &scaled_;
  }
  // From here on a failure closes the file through discard(), so isOpened() turns false and later
  // writes return false.
  if (!FillFrame(scaler_, *picture, frame_)) {
    error_ = "out of memory";
    discard();
    return false;
  }
  // One tick per frame: with firstStamp 5, the third picture gets pts 7.
  frame_->pts = options_.firstStamp + frames_;
  const int r = avcodec_send_frame(codec_, frame_);
  if (r < 0) {
    error_ = "cannot be encoded: " + LibraryErrorText(r);
    discard();
    return false;
  }
  ++frames_;
  // The encoder may hold pictures back (B-frames), so one drain can write no packet or several.
  return drain(false);
}

// Moves every packet the encoder has ready into the file.
bool VideoEncoder::drain(bool flushing) {
  for (;;) {
    int r = avcodec_receive_packet(codec_, packet_);
    // EAGAIN: the encoder wants more input; EOF: it has been flushed. Both end the loop
    // successfully.
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
    if (r < 0) {
      error_ = "cannot be encoded: " + LibraryErrorText(r);
      // While flushing, release() finishes and frees the file itself.
      if (!flushing) discard();
      return false;
    }
    // From codec ticks to the stream ticks the muxer settled on when writing the header.
    av_packet_rescale_ts(packet_, codec_->time_base, stream_->time_base);
    packet_->stream_index = stream_->index;
    r = av_interleaved_write_frame(format_, packet_);
    if (r < 0) {
      error_ = "cannot be written: " + LibraryErrorText(r);
      if (!flushing) discard();
      return false;
    }
  }
}

void VideoEncoder::release() {
  if (!isOpened()) return;
  // A null frame starts the flush; the packets still held are written before the trailer.
  if (avcodec_send_frame(codec_, nullptr) >= 0) drain(true);
  const int r = av_write_trailer(format_);
  if (r < 0 && error_.empty()) error_ = "cannot be finished: " + LibraryErrorText(r);
  discard();
}

// Frees everything; a file being written is closed as it stands.
void VideoEncoder::discard() {
  // Freeing the format context does not close its output, so a file opened in start() is closed
  // here first.
  if (format_ && format_->pb && !(format_->oformat->flags & AVFMT_NOFILE))
    avio_closep(&format_->pb);
  avformat_free_context(format_);
  format_ = nullptr;
  stream_ = nullptr;
  avcodec_free_context(&codec_);
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  sws_freeContext(scaler_);
  scaler_ = nullptr;
}

std::vector<uint8_t> EncodeJpeg(const cv::Mat& bgr, int quality) {
  if (bgr.empty() || bgr.type() != CV_8UC3) return {};
  ApplyLibraryLog();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (!codec) return {};
  AVCodecContext* c = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = nullptr;
  SwsContext* scaler = nullptr;
  std::vector<uint8_t> bytes;
  if (c && packet) {
    // The encoder needs a time base to open; for one picture any value serves.
    c->time_base = AVRational{1, 25};
    // Quality 100 is quantiser scale 1, quality 1 the coarsest, 31.
    const int q = std::clamp(quality, 1, 100);
    // Quality 50 gives 1 + 50 x 30 / 99 = 16 in integer division; quality 100 gives 1, quality 1
    // gives 31.
    SetPictures(c, bgr.size(), true, 1 + (100 - q) * 30 / 99);
    if (avcodec_open2(c, codec, nullptr) >= 0 && (frame = NewFrame(c)) != nullptr) {
      scaler = BgrScaler(c);
      frame->pts = 0;
      frame->quality = c->global_quality;
      // The picture and then a flush are sent, so its single packet is ready to receive; any
      // failure leaves bytes empty.
      if (FillFrame(scaler, bgr, frame) && avcodec_send_frame(c, frame) >= 0 &&
          avcodec_send_frame(c, nullptr) >= 0 && avcodec_receive_packet(c, packet) >= 0)
        bytes.assign(packet->data, packet->data + packet->size);
    }
  }
  // Every path ends here; each of these calls accepts null.
  sws_freeContext(scaler);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&c);
  return bytes;
}

}  // namespace avi2zeb
