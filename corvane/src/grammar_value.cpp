#include <corvane/data.h>
#include <corvane/grammar_value.h>
#include <corvane/name_addr_header.h>
#include <corvane/uri.h>

#include <charconv>
#include <cmath>

namespace corvane {

namespace {

std::string realText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, d);
  std::string out(buf, result.ptr);
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

std::string GrammarValue::toText() const {
  return std::visit(Overloaded{
                        [](const std::string& s) { return s; },
                        [](std::int64_t i) { return std::to_string(i); },
                        [](double d) { return realText(d); },
                        [](bool b) { return std::string(b ? "true" : "false"); },
                        [this](const auto&) { return toDebugString(); },
                    },
                    v_.v);
}

std::string GrammarValue::toDebugString() const {
  return std::visit(
      Overloaded{
          [](std::monostate) { return std::string("null"); },
          [](bool b) { return std::string(b ? "true" : "false"); },
          [](std::int64_t i) { return std::to_string(i); },
          [](double d) { return realText(d); },
          [](const std::string& s) { return s; },
          [](const std::shared_ptr<GrammarList>& l) {
            std::string out = "[";
            for (std::size_t i = 0; i < l->size(); ++i) {
              if (i) out += ", ";
              out += (*l)[i].toDebugString();
            }
            return out + "]";
          },
          [](const std::shared_ptr<GrammarMap>& m) {
            std::string out = "{";
            bool first = true;
            for (const auto& [key, value] : *m) {
              if (!first) out += ", ";
              first = false;
              out += key + ": " + value.toDebugString();
            }
            return out + "}";
          },
          [](const std::shared_ptr<URI>& u) { return u ? u->toString() : std::string("null"); },
          [](const std::shared_ptr<NameAddrHeader>& n) {
            return n ? n->toString() : std::string("null");
          },
          [](const std::shared_ptr<ParsedData>&) { return std::string("ParsedData"); },
          [](const GrammarObject& o) { return std::string(o.empty() ? "null" : "object"); },
      },
      v_.v);
}

bool operator==(const GrammarValue& a, const GrammarValue& b) {
  if (a.v_.v.index() != b.v_.v.index()) return false;
  return std::visit(
      [&b](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.v_.v);
        if constexpr (std::is_same_v<T, std::shared_ptr<GrammarList>> ||
                      std::is_same_v<T, std::shared_ptr<GrammarMap>>) {
          return x == y || (x && y && *x == *y);
        } else {
          return x == y;
        }
      },
      a.v_.v);
}

[[gnu::noinline]] void GrammarValue::Held::copyOwning(Storage& to, const Storage& from) {
  new (&to) Storage(from);
}

[[gnu::noinline]] void GrammarValue::Held::moveOwning(Storage& to, Storage&& from) noexcept {
  new (&to) Storage(std::move(from));
}

[[gnu::noinline]] void GrammarValue::Held::destroyOwning(Storage& v) noexcept { v.~Storage(); }

}  // namespace corvane
