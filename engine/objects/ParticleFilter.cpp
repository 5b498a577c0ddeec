/*
 * Implements the filter declared in the header with fixed arrays and a splitmix64 generator.
 * uniform01 draws from that generator for the initial spread of the samples, the resampling offset
 * and the diffusion noise, so equal seeds and equal call sequences give equal samples. Without a
 * call to initSampleSet, the samples and the diffusion stay zero, and every update leaves each
 * sample at zero.
 */
#include "objects/ParticleFilter.h"

#include <cmath>

namespace zeb {

// Replaces the generator state directly: reseeding with the same value restarts the same sequence
// of draws.
void ParticleFilter::reseed(uint64_t seed) { rng_ = seed; }

// splitmix64: small, fast and good enough for spreading samples.
uint64_t ParticleFilter::next() {
  uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

float ParticleFilter::uniform01() {
  // The top 24 bits of a draw, times 2^-24. A float holds every 24-bit integer exactly, so the
  // result is never 1; the largest value is 1 - 2^-24.
  return static_cast<float>(next() >> 40) * (1.0f / 16777216.0f);  // 24 bits
}

void ParticleFilter::initSampleSet(const float lower[kDims], const float upper[kDims]) {
  for (int d = 0; d < kDims; ++d) {
    const float lo = lower[d], hi = upper[d];
    // A non-finite width gives zero diffusion, so the samples only move by resampling. For
    // example, lo 0 and hi 100 give a noise half-width of 25.
    diffusion_[d] = std::isfinite(hi - lo) ? std::fabs(hi - lo) * 0.25f : 0.0f;
    // Each sample gets its own uniform draw per dimension, so with lo 0 and hi 100 a draw of 0.5
    // places the sample at 50.
    for (int i = 0; i < kSamples; ++i) samples_[i][d] = lo + (hi - lo) * uniform01();
    state_[d] = 0;
  }
  // Equal confidences make the first update a plain mean and a uniform resampling, unless the
  // caller sets them first.
  for (float& c : confidence_) c = 1.0f;
}

void ParticleFilter::updateByTime() {
  // Confidences that mean nothing (negative, NaN, infinite) weigh nothing.
  double weight[kSamples];
  double total = 0;
  for (int i = 0; i < kSamples; ++i) {
    const float c = confidence_[i];
    weight[i] = (c > 0 && std::isfinite(c)) ? c : 0.0;
    total += weight[i];
  }
  // Covers both the all-zero case and any non-positive total: every sample then weighs 1, so the
  // state is the plain mean.
  if (!(total > 0)) {
    for (double& w : weight) w = 1.0;
    total = kSamples;
  }
  for (int d = 0; d < kDims; ++d) {
    double mean = 0;
    for (int i = 0; i < kSamples; ++i) mean += weight[i] * samples_[i][d];
    state_[d] = static_cast<float>(mean / total);
  }

  // Systematic resampling: one random offset, kSamples evenly spaced picks
  // along the cumulative weights.
  float drawn[kSamples][kDims];
  // For example, with a total of 128, the spacing is 2 and the first pick lies in [0, 2). Each
  // following pick is 2 further along the cumulative weights, so a sample of weight 6 is drawn
  // about three times.
  const double spacing = total / kSamples;
  double pick = uniform01() * spacing, cumulative = weight[0];
  int j = 0;
  for (int i = 0; i < kSamples; ++i) {
    while (pick > cumulative && j < kSamples - 1) cumulative += weight[++j];
    drawn[i][0] = samples_[j][0];
    drawn[i][1] = samples_[j][1];
    pick += spacing;
  }
  // Identity dynamics, then diffusion.
  for (int i = 0; i < kSamples; ++i)
    for (int d = 0; d < kDims; ++d)
      samples_[i][d] = drawn[i][d] + diffusion_[d] * (2.0f * uniform01() - 1.0f);
}

}  // namespace zeb
