#include "LatencyHistogram.h"

#include <algorithm>

namespace xant_bench {

void LatencyHistogram::Merge(const LatencyHistogram& other) {
  for (int b = 0; b < kBuckets; ++b) fCounts[b] += other.fCounts[b];
  fMax = std::max(fMax, other.fMax);
}

double LatencyHistogram::LowEdge(int bucket) {
  if (bucket < 4) return double(bucket);
  int k = bucket / 4 + 1;
  return double(uint64_t(4 + bucket % 4) << (k - 2));
}

uint64_t LatencyHistogram::Count() const {
  uint64_t total = 0;
  for (uint64_t count : fCounts) total += count;
  return total;
}

double LatencyHistogram::Quantile(double q) const {
  uint64_t total = Count();
  if (total == 0) return 0.0;
  // The rank of the operation sought, 1-based: the smallest that at least
  // the fraction q of the operations do not exceed.
  double rank = q * double(total);
  uint64_t below = 0;
  for (int b = 0; b < kBuckets; ++b) {
    if (fCounts[b] == 0) continue;
    if (double(below + fCounts[b]) >= rank) {
      if (b == 0) return 0.0;
      double low = LowEdge(b);
      // The bucket the longest lies in ends at the longest (the top bucket,
      // which also holds everything longer, always does).
      double high = b == kBuckets - 1 ? double(fMax) : std::min(LowEdge(b + 1), double(fMax));
      if (high < low) high = low;
      double within = (rank - double(below)) / double(fCounts[b]);
      return low + (high - low) * within;
    }
    below += fCounts[b];
  }
  return double(fMax);
}

void LatencyHistogram::SetWord(int index, uint64_t value) {
  if (index < kBuckets) {
    fCounts[index] = value;
  } else if (index == kBuckets) {
    fMax = value;
  }
}

}  // namespace xant_bench
