#pragma once
// One answer to "is this object still waiting for what it asked?" after a wait, for the platform
// layers (header only, plain C++: the Qt-free layers use it too).
//
// An object that awaits (a coroutine, a timer, a posted task, a reply) keeps a Lifetime member.
// Before the wait it takes a ticket; after the wait the ticket says whether to go on:
//
//   const auto wanted = lifetime_.ticket(generation_);  // this object, this sound
//   co_await changeTo(GST_STATE_PAUSED);
//   if (!wanted) co_return;  // destroyed, disposed, or a newer sound began meanwhile
//
// A ticket answers no once the object is destroyed (the Lifetime member goes with it) or ended
// (`end()`, called where the object is disposed), and, when it was taken with a generation
// counter, once that counter has moved on. The counter is read only while the object lives, so a
// ticket may outlive its object. A counter may be a std::atomic that another thread also reads;
// the ticket itself is for one thread: the object's own. A token that is handed to another
// thread (a GStreamer streaming thread, a database worker) is not a ticket's case.
#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace quillmarsh::core {

namespace detail {

template <typename T>
struct IsCounter : std::is_integral<T> {};
template <typename T>
struct IsCounter<std::atomic<T>> : std::is_integral<T> {};

}  // namespace detail

class Lifetime {
 public:
  class Ticket {
   public:
    // Whether the object lives, is not ended, and the counter (if any) still reads as taken.
    bool current() const { return *alive_ && (!counter_ || same_(counter_, taken_)); }
    explicit operator bool() const { return current(); }
    // Whether the object's own life is over (destroyed or ended), whatever the counter says.
    bool objectGone() const { return !*alive_; }

   private:
    friend class Lifetime;
    explicit Ticket(std::shared_ptr<const bool> alive) : alive_(std::move(alive)) {}

    std::shared_ptr<const bool> alive_;
    // The counter, its value when the ticket was taken, and how to compare the two.
    const void* counter_ = nullptr;
    std::uint64_t taken_ = 0;
    bool (*same_)(const void*, std::uint64_t) = nullptr;
  };

  Lifetime() = default;
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;
  ~Lifetime() { end(); }

  // A ticket for this object's life only.
  Ticket ticket() const { return Ticket(alive_); }
  // A ticket for this object's life and the counter's present value; the counter is a member
  // of the same object, so it is read only while the object lives.
  template <typename T>
    requires detail::IsCounter<T>::value
  Ticket ticket(const T& counter) const {
    Ticket ticket(alive_);
    ticket.counter_ = &counter;
    ticket.taken_ = static_cast<std::uint64_t>(counter);
    ticket.same_ = [](const void* at, std::uint64_t taken) {
      return static_cast<std::uint64_t>(*static_cast<const T*>(at)) == taken;
    };
    return ticket;
  }

  // Every ticket, taken before or after, answers no from now on.
  void end() { *alive_ = false; }
  bool ended() const { return !*alive_; }

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The two lives of an object that still finishes some of its work after dispose() (a rollback, a
// record cleared, a late failure logged) and stops the rest there. Work that must stop at
// dispose() takes a serving ticket: it answers no once the object is disposed or destroyed. Work
// that must finish after dispose() takes a plain ticket: it answers no once the object is
// destroyed. With a counter, either ticket also answers no once the counter has moved on.
//
//   const auto serving = lifetime_.servingTicket(generation_);  // not disposed, same session
//   co_await core::guarded(serving, voice_.configure(credentials));
//
// dispose() ends the serving life only; end() (the destructor's) ends both. A serving ticket's
// objectGone() answers for the serving life: disposed or destroyed.
class DisposableLifetime {
 public:
  DisposableLifetime() = default;
  DisposableLifetime(const DisposableLifetime&) = delete;
  DisposableLifetime& operator=(const DisposableLifetime&) = delete;
  ~DisposableLifetime() { end(); }

  // Destroyed (or ended) only.
  Lifetime::Ticket ticket() const { return life_.ticket(); }
  template <typename T>
    requires detail::IsCounter<T>::value
  Lifetime::Ticket ticket(const T& counter) const {
    return life_.ticket(counter);
  }

  // Destroyed, ended or disposed.
  Lifetime::Ticket servingTicket() const { return serving_.ticket(); }
  template <typename T>
    requires detail::IsCounter<T>::value
  Lifetime::Ticket servingTicket(const T& counter) const {
    return serving_.ticket(counter);
  }

  // Serving tickets, taken before or after, answer no from now on; plain ones still answer.
  void dispose() { serving_.end(); }
  // Every ticket, serving or not, answers no from now on.
  void end() {
    serving_.end();
    life_.end();
  }

 private:
  Lifetime life_;
  Lifetime serving_;
};

}  // namespace quillmarsh::core
