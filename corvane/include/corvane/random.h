#pragma once
// The stack's random numbers. Tags, Call-IDs, branches, cnonces, tokens and UUIDs are what keeps
// a peer from forging in-dialog requests, so every one of them comes from the system's
// cryptographically secure generator. Tests install a seeded source to get the same bytes on
// every run:
//
//   corvane::ScopedRandomSource seeded(std::make_shared<corvane::SeededRandomSource>(7));
//   corvane::utils::newTag();  // the same ten characters on every run
#include <cstdint>
#include <memory>
#include <random>

namespace corvane {

// A source of uniformly distributed 32-bit values.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual std::uint32_t generate() = 0;
};

// A deterministic source for tests.
class SeededRandomSource final : public RandomSource {
 public:
  explicit SeededRandomSource(std::uint32_t seed) : engine_(seed) {}
  std::uint32_t generate() override { return static_cast<std::uint32_t>(engine_()); }

 private:
  std::mt19937 engine_;
};

// The source every random value of the stack is drawn from: the system's secure generator
// unless another was installed.
RandomSource& randomSource();
// Installs a source; null restores the system's generator.
void setRandomSource(std::shared_ptr<RandomSource> source);

// Installs a source for the lifetime of the guard, then restores the system's generator.
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(std::shared_ptr<RandomSource> source) {
    setRandomSource(std::move(source));
  }
  ~ScopedRandomSource() { setRandomSource(nullptr); }
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;
};

// A value in [0, bound) without modulo bias; 0 for a bound of 0.
std::uint32_t randomBelow(std::uint32_t bound);

// The stack's random numbers.
struct Math {
  // An integer from 0 up to but not including 2147483647.
  static std::int64_t random();
  // A real number from 0 up to but not including 1.
  static double randomDouble();
};

}  // namespace corvane
