// Sampling rates files of any content: either refused with a message naming
// the line, or read into lines that hold what the lookups rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/sampling_rates.h"
#include "format/sampling_rates_file.h"

namespace {

void check_line(const SamplingRateLine& l) {
  if (l.prefix < 0 || l.prefix > 32) abort();
  uint32_t mask = l.prefix == 0 ? 0 : ~uint32_t{0} << (32 - l.prefix);
  if ((l.address & ~mask) != 0) abort();
  if (!(l.rate >= 1)) abort();  // also refuses NaN
  if (l.line < 1) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  SamplingRates rates;
  std::string err;
  if (!parse_sampling_rates(text, "rates", &rates, &err)) {
    if (err.rfind("rates:", 0) != 0) abort();  // every refusal names the file
    return 0;
  }
  if (!err.empty()) abort();
  // Each line read must be found again by its own exporter, domain and
  // sampler (it or a more specific line), and its fields be in range.
  for (size_t i = 0; i < rates.size(); ++i) {
    const SamplingRateLine& l = rates.line(i);
    check_line(l);
    uint64_t sampler = l.sampler;
    const SamplingRateLine* got =
        rates.find(l.address, l.domain, l.has_sampler ? &sampler : nullptr, l.force);
    if (got == nullptr || got->force != l.force) abort();
    check_line(*got);
  }
  return 0;
}
