// The particle filter of the tracker: two state dimensions, two measurement
// dimensions, 64 samples and identity dynamics, in the shape of the classic
// ConDensation filter (OpenCV 4 no longer ships one). The caller spreads the
// samples between two bound vectors, sets a confidence per sample and
// updates: the state becomes the confidence-weighted mean of the samples,
// which are then drawn anew in proportion to their confidences and diffused.
// Fixed-size storage: a filter never allocates.
#pragma once

#include <cstdint>

namespace zeb {

class ParticleFilter {
 public:
  static constexpr int kSamples = 64;
  static constexpr int kDims = 2;
  // The seed fixes the random source, so equal calls give equal results.
  explicit ParticleFilter(uint64_t seed = 0x2545F4914F6CDD1Dull) { reseed(seed); }
  void reseed(uint64_t seed);

  // Spreads the samples uniformly between lower and upper (per dimension)
  // and remembers the bounds for the diffusion. The state becomes zero.
  void initSampleSet(const float lower[kDims], const float upper[kDims]);

  float sample(int i, int dim) const { return samples_[i][dim]; }
  float& confidence(int i) { return confidence_[i]; }
  float confidence(int i) const { return confidence_[i]; }

  // One step: state = confidence-weighted mean of the samples (a plain mean
  // when no sample has a positive, finite confidence); then the samples are
  // resampled in proportion to their confidences, moved by the identity
  // dynamics and diffused by uniform noise of a quarter of the bounds' width.
  void updateByTime();

  float state(int dim) const { return state_[dim]; }

 private:
  uint64_t next();
  float uniform01();  // [0, 1)

  float samples_[kSamples][kDims] = {};
  float confidence_[kSamples] = {};
  float state_[kDims] = {};
  float diffusion_[kDims] = {};  // half-width of the diffusion noise
  uint64_t rng_ = 0;
};

}  // namespace zeb
