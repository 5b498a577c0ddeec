// The tracker's particle filter.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "objects/ParticleFilter.h"

using namespace zeb;

namespace {

// A Gaussian confidence around a measurement, as the tracker feeds it.
float confidenceAt(float ux, float uy, float sx, float sy, float range2) {
  // Each axis contributes exp(-d²/(4·range2)); with range2 64, a sample 8 units off on one axis
  // gets exp(-0.25), about 0.78, and one on the measurement gets 1.
  return std::exp(-(ux - sx) * (ux - sx) / (4 * range2)) *
         std::exp(-(uy - sy) * (uy - sy) / (4 * range2));
}

// Bounds shared by several tests: a 16 x 16 square centred on the origin.
const float kLower[2] = {-8, -8}, kUpper[2] = {8, 8};

TEST(ParticleFilter, SamplesSpreadUniformlyBetweenTheBounds) {
  ParticleFilter f(7);
  const float lower[2] = {-3, 10}, upper[2] = {5, 12};
  f.initSampleSet(lower, upper);
  double mean[2] = {0, 0};
  for (int i = 0; i < ParticleFilter::kSamples; ++i)
    for (int d = 0; d < 2; ++d) {
      EXPECT_GE(f.sample(i, d), lower[d]);
      EXPECT_LE(f.sample(i, d), upper[d]);
      mean[d] += f.sample(i, d) / ParticleFilter::kSamples;
    }
  // 64 uniform samples: the mean lies near the middle (4 standard errors).
  EXPECT_NEAR(mean[0], 1.0, 4 * 8 / std::sqrt(12.0 * 64));
  // Uniform on [10, 12] has standard deviation 2/√12, so the mean of 64 samples has standard error
  // 2/√768, about 0.072, and the tolerance is four times that.
  EXPECT_NEAR(mean[1], 11.0, 4 * 2 / std::sqrt(12.0 * 64));
  // Before any updateByTime the state reads zero, wherever the samples lie.
  EXPECT_EQ(f.state(0), 0.0f);
  EXPECT_EQ(f.state(1), 0.0f);
}

TEST(ParticleFilter, StateIsTheConfidenceWeightedMean) {
  ParticleFilter f(11);
  f.initSampleSet(kLower, kUpper);
  double sum[2] = {0, 0}, total = 0;
  for (int i = 0; i < ParticleFilter::kSamples; ++i) {
    // Weights cycle 3, 0.5, 0, 0, so half the samples carry no weight; the expected state is
    // Σc·sample / Σc, summed alongside.
    const float c = (i % 4 == 0) ? 3.0f : (i % 4 == 1 ? 0.5f : 0.0f);
    f.confidence(i) = c;
    sum[0] += c * f.sample(i, 0);
    sum[1] += c * f.sample(i, 1);
    total += c;
  }
  f.updateByTime();
  EXPECT_NEAR(f.state(0), sum[0] / total, 1e-4);
  EXPECT_NEAR(f.state(1), sum[1] / total, 1e-4);
}

TEST(ParticleFilter, WithoutAnyUsableConfidenceTheStateIsThePlainMean) {
  ParticleFilter f(3);
  f.initSampleSet(kLower, kUpper);
  double mean[2] = {0, 0};
  for (int i = 0; i < ParticleFilter::kSamples; ++i) {
    // Odd samples get zero and even ones -1, and sample 5 then gets NaN; since none of these
    // weights is usable, the expected state is the unweighted mean.
    f.confidence(i) = (i % 2) ? 0.0f : -1.0f;
    if (i == 5) f.confidence(i) = std::nanf("");
    mean[0] += f.sample(i, 0) / ParticleFilter::kSamples;
    mean[1] += f.sample(i, 1) / ParticleFilter::kSamples;
  }
  f.updateByTime();
  EXPECT_NEAR(f.state(0), mean[0], 1e-4);
  EXPECT_NEAR(f.state(1), mean[1], 1e-4);
}

// Repeated updates with the confidences of one measurement pull the state
// to it: resampling keeps the likely samples, diffusion explores around them.
TEST(ParticleFilter, RepeatedMeasurementsConvergeOnTheMeasurement) {
  ParticleFilter f(5);
  f.initSampleSet(kLower, kUpper);
  const float ux = 5, uy = -3;
  // Each round re-weights the current samples around (5, -3) before updating, so the state should
  // settle within 1.5 units of it.
  for (int round = 0; round < 12; ++round) {
    for (int i = 0; i < ParticleFilter::kSamples; ++i)
      f.confidence(i) = confidenceAt(ux, uy, f.sample(i, 0), f.sample(i, 1), 64);
    f.updateByTime();
  }
  EXPECT_NEAR(f.state(0), ux, 1.5);
  EXPECT_NEAR(f.state(1), uy, 1.5);
}

TEST(ParticleFilter, EqualSeedsGiveEqualRunsAndOtherSeedsDiffer) {
  // Each run collects both state coordinates after each of four rounds, eight floats compared
  // exactly.
  auto run = [](uint64_t seed) {
    ParticleFilter f(seed);
    f.initSampleSet(kLower, kUpper);
    std::vector<float> states;
    for (int round = 0; round < 4; ++round) {
      for (int i = 0; i < ParticleFilter::kSamples; ++i)
        f.confidence(i) = confidenceAt(2, 1, f.sample(i, 0), f.sample(i, 1), 64);
      f.updateByTime();
      states.push_back(f.state(0));
      states.push_back(f.state(1));
    }
    return states;
  };
  EXPECT_EQ(run(42), run(42));
  EXPECT_NE(run(42), run(43));
}

}  // namespace
