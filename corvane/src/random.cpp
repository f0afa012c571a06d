/*
 * Supplies random whole numbers below a bound and random fractions, drawn from the system
 * generator or from a source installed in its place.
 */
#include <corvane/random.h>

#include <QRandomGenerator>

namespace corvane {

namespace {

class SystemRandomSource final : public RandomSource {
 public:
  std::uint32_t generate() override { return QRandomGenerator::system()->generate(); }
};

std::shared_ptr<RandomSource>& installed() {
  static std::shared_ptr<RandomSource> source;
  return source;
}

}  // namespace

// Falls back to the system generator while no source is installed, so setRandomSource(nullptr)
// undoes an earlier installation.
RandomSource& randomSource() {
  static SystemRandomSource system;
  if (const auto& source = installed()) return *source;
  return system;
}

void setRandomSource(std::shared_ptr<RandomSource> source) {
  installed() = std::move(source);
}

std::uint32_t randomBelow(std::uint32_t bound) {
  if (bound == 0) return 0;
  // Reject the top values that would make the low residues more likely.
  const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound + 1) % bound;
  RandomSource& source = randomSource();
  // With a bound of 10 the limit is 4294967289, so 4294967290 values pass, exactly 429496729 for
  // each residue; the six values above it are drawn again.
  for (;;) {
    const std::uint32_t value = source.generate();
    if (value <= limit) return value % bound;
  }
}

std::int64_t Math::random() {
  return randomBelow(2147483647u);
}

double Math::randomDouble() {
  // 53 random bits over 2^53: every value lies in [0, 1).
  RandomSource& source = randomSource();
  const std::uint64_t high = source.generate() >> 5;  // 27 bits
  const std::uint64_t low = source.generate() >> 6;   // 26 bits
  return static_cast<double>((high << 26) | low) / 9007199254740992.0;
}

}  // namespace corvane
