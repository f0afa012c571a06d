// The per-user registration over a registry and a system of the test's own, which can hold
// foreign entries and fail on any chosen call.
#include "phone_link_registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace quillmarsh::host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The path holds a space, so the quotes around it in the icon and open command values matter.
const std::wstring kProgram = L"C:\\Program Files\\Quillmarsh\\Quillmarsh.exe";
// Parent of the capabilities key and one of the two keys that carry the owner marker; the handler
// class is the other.
const std::wstring kApplication = L"Software\\Quillmarsh\\LocalPhoneLinks";
const std::wstring kCapabilities = L"Software\\Quillmarsh\\LocalPhoneLinks\\Capabilities";
const std::wstring kHandler = L"Software\\Classes\\Quillmarsh.Softphone.PhoneLink";
const std::wstring kRegistered = L"Software\\RegisteredApplications";
// Ownership rests on this exact text. The same words with "v2" or with one space behind count as
// another owner.
const std::wstring kMarker = L"Quillmarsh local phone-link setup v1";

constexpr RegistrationResult kSuccess{0, false};
// The flag sets a foreign owner apart from a plain Windows failure, which carries its own code and
// false.
constexpr RegistrationResult kConflict{183, true};

// Holds keys and values in memory, counts calls by kind, and can fail a chosen one. The
// registration runs against it through the Registry interface, while tests use key(), value() and
// snapshot() to arrange and inspect the contents without touching the counts.
class FakeRegistry final : public Registry {
 public:
  // Each kind is counted on its own, so "the second write" stays the same call however many probes
  // and reads come before it.
  enum class Call { probe, read, write };
  using Value = std::variant<std::wstring, std::uint32_t>;  // REG_SZ or REG_DWORD
  using Key = std::map<std::wstring, Value>;

  // Creates the key and those above it, as the registry does.
  Key& key(const std::wstring& path) {
    // For "Software\Quillmarsh\LocalPhoneLinks" this makes "Software" and "Software\Quillmarsh";
    // the full path follows after the loop. Keys that exist keep their values, since operator[]
    // adds only what is absent.
    for (std::size_t end = path.find(L'\\'); end != std::wstring::npos;
         end = path.find(L'\\', end + 1)) {
      keys_[path.substr(0, end)];
    }
    return keys_[path];
  }
  bool hasKey(const std::wstring& path) const { return keys_.contains(path); }
  std::optional<Value> value(const std::wstring& path, const std::wstring& name) const {
    const auto key = keys_.find(path);
    // A missing key and a missing name give the same nullopt; hasKey() tells them apart.
    if (key == keys_.end() || !key->second.contains(name)) return std::nullopt;
    return key->second.at(name);
  }
  // A copy, so a later run cannot change what a test compares with. It includes keys that hold no
  // values.
  std::map<std::wstring, Key> snapshot() const { return keys_; }

  // The `nth` call (from 1) of `kind` fails with `code` and changes nothing.
  void failOn(Call kind, int nth, WindowsError code) { failures_[{kind, nth}] = code; }
  // What a write keeps of the text (a registry that does not store what it was given).
  std::function<std::wstring(const std::wstring& path, const std::wstring& name,
                             const std::wstring& text)>
      stores =
          [](const std::wstring&, const std::wstring&, const std::wstring& text) { return text; };

  // Calls that were made to fail are counted too, so this tells how often something was tried,
  // while written tells what succeeded.
  int calls(Call kind) const { return counts_.contains(kind) ? counts_.at(kind) : 0; }
  // "key|name" of every write that succeeded, in order.
  std::vector<std::wstring> written;

  WindowsError probeKey(const std::wstring& path) override {
    // The arranged failure comes first, so a key can be unreadable whether or not it exists.
    if (const auto failure = fails(Call::probe)) return *failure;
    return hasKey(path) ? kErrorSuccess : kErrorFileNotFound;
  }

  RegistryText readText(const std::wstring& path, const std::wstring& name) override {
    if (const auto failure = fails(Call::read)) return {*failure, {}};
    const auto found = value(path, name);
    if (!found) return {kErrorFileNotFound, {}};
    const auto* text = std::get_if<std::wstring>(&*found);
    // A value that exists with another type is reported differently from an absent one, and the
    // owner checks depend on that difference: a number is a conflict.
    if (text == nullptr) return {kErrorUnsupportedType, {}};
    return {kErrorSuccess, std::wstring(text->c_str())};  // up to the first NUL
  }

  WindowsError writeText(const std::wstring& path, const std::wstring& name,
                         const std::wstring& text) override {
    // Checked before key() is called, so a failed write does not even leave an empty key behind.
    if (const auto failure = fails(Call::write)) return *failure;
    // The caller is told of success even if stores changed the text. Only reading the value back
    // can reveal the difference.
    key(path)[name] = stores(path, name, text);
    written.push_back(path + L"|" + name);
    return kErrorSuccess;
  }

 private:
  std::optional<WindowsError> fails(Call kind) {
    // Counts from 1 and goes up on every call, so an arranged failure strikes once and a later run
    // on the same registry gets past it.
    const int nth = ++counts_[kind];
    const auto failure = failures_.find({kind, nth});
    if (failure == failures_.end()) return std::nullopt;
    return failure->second;
  }

  // Flat map from full path to values. Paths and names are matched by exact case here, although
  // Windows ignores case in both.
  std::map<std::wstring, Key> keys_;
  std::map<std::pair<Call, int>, WindowsError> failures_;
  std::map<Call, int> counts_;
};

// Stands in for the program's own path, the file check and the shell notice, and records what it
// was asked. Left as built, it describes an ordinary file at kProgram, so a test sets only what
// should differ.
class FakeSystem final : public RegistrationSystem {
 public:
  std::wstring program = kProgram;
  WindowsError modulePathError = kErrorSuccess;
  // The error of the lookup, then whether the path is a folder. The default means a file that was
  // found.
  FileAttributes attributes;
  std::vector<std::size_t> capacities;
  std::vector<std::wstring> attributesAsked;
  int associationNotices = 0;

  // GetModuleFileName: a path that does not fit is cut to the buffer and its length reported
  // as the buffer's.
  ModulePath modulePath(std::size_t capacity) override {
    capacities.push_back(capacity);
    if (modulePathError != kErrorSuccess) return {modulePathError, 0, {}};
    // The terminating NUL needs a place as well: 511 characters fit into 512, but 512 do not.
    // Those come back as 511 characters with a reported length of 512, which is how the caller
    // knows to ask again.
    if (program.size() >= capacity)
      return {kErrorSuccess, capacity, program.substr(0, capacity - 1)};
    return {kErrorSuccess, program.size(), program};
  }
  FileAttributes fileAttributes(const std::wstring& path) override {
    attributesAsked.push_back(path);
    return attributes;
  }
  void notifyAssociationsChanged() override { ++associationNotices; }
};

// The twelve values a program at `path` should leave, stated here as the registry must hold them.
std::vector<std::tuple<std::wstring, std::wstring, std::wstring>> ExpectedValues(
    const std::wstring& path) {
  // The quotes enclose the path alone and the icon index stays outside them, as in
  // "C:\Apps\Quillmarsh.exe",0.
  const std::wstring icon = L"\"" + path + L"\",0";
  return {
      {kApplication, L"RegistrationOwner", kMarker},
      {kHandler, L"RegistrationOwner", kMarker},
      {kHandler, L"", L"Quillmarsh phone link"},
      {kHandler, L"URL Protocol", L""},
      {kHandler + L"\\DefaultIcon", L"", icon},
      {kHandler + L"\\shell\\open\\command", L"", L"\"" + path + L"\" --phone-link \"%1\""},
      {kCapabilities, L"ApplicationName", L"Quillmarsh"},
      {kCapabilities, L"ApplicationDescription", L"Make calls with Quillmarsh."},
      {kCapabilities, L"ApplicationIcon", icon},
      {kCapabilities + L"\\URLAssociations", L"tel", L"Quillmarsh.Softphone.PhoneLink"},
      {kCapabilities + L"\\URLAssociations", L"callto", L"Quillmarsh.Softphone.PhoneLink"},
      {kRegistered, L"Quillmarsh.Softphone", kCapabilities},
  };
}

// Checks both the contents and the order of writing. The order matters because a run that breaks
// off must already have left its owner markers, or the next run would take its own keys for
// foreign ones.
void ExpectRegistered(const FakeRegistry& registry, const std::wstring& path) {
  std::vector<std::wstring> order;
  for (const auto& [key, name, data] : ExpectedValues(path)) {
    order.push_back(key + L"|" + name);
    EXPECT_EQ(registry.value(key, name), FakeRegistry::Value(data)) << key << L"|" << name;
  }
  // The last run wrote the twelve in order.
  ASSERT_GE(registry.written.size(), 12u);
  // Only the last twelve are compared, so the check also holds after earlier runs, whole or broken
  // off, on the same registry.
  EXPECT_EQ(std::vector<std::wstring>(registry.written.end() - 12, registry.written.end()), order);
}

TEST(PhoneLinkRegistration, CleanProfileGetsTheTwelveValuesReadBackAndTheShellIsTold) {
  FakeRegistry registry;
  FakeSystem system;
  EXPECT_EQ(PhoneLinkRegistration(registry, system), kSuccess);
  ExpectRegistered(registry, kProgram);
  EXPECT_EQ(registry.written.size(), 12u);
  // The Default Apps entry, then the twelve read back.
  EXPECT_EQ(registry.calls(FakeRegistry::Call::read), 13);
  EXPECT_THAT(system.capacities, ElementsAre(512u));
  EXPECT_THAT(system.attributesAsked, ElementsAre(kProgram));
  // One notice for the whole set, not one for each value.
  EXPECT_EQ(system.associationNotices, 1);
}

TEST(PhoneLinkRegistration, RunsAgainOverItsOwnEntriesAndFollowsAMovedProgram) {
  FakeRegistry registry;
  FakeSystem system;
  ASSERT_EQ(PhoneLinkRegistration(registry, system), kSuccess);
  const auto first = registry.snapshot();
  EXPECT_EQ(PhoneLinkRegistration(registry, system), kSuccess);
  EXPECT_EQ(registry.snapshot(), first);
  // Twelve for each run: values that are already right are written again, not skipped.
  EXPECT_EQ(registry.written.size(), 24u);

  // Three of the twelve values contain the path: the two icons and the open command. The second
  // folder also holds a space.
  system.program = L"D:\\Apps\\Quillmarsh 2\\Quillmarsh.exe";
  EXPECT_EQ(PhoneLinkRegistration(registry, system), kSuccess);
  ExpectRegistered(registry, system.program);
  // Each of the three successful runs tells the shell, including the one that changed nothing.
  EXPECT_EQ(system.associationNotices, 3);
}

TEST(PhoneLinkRegistration, AccessDeniedAtTheSecondValueKeepsTheFirstAndStops) {
  FakeRegistry registry;
  FakeSystem system;
  // The second write is the marker of the handler class, so the run stops with the application key
  // marked and no handler class at all.
  registry.failOn(FakeRegistry::Call::write, 2, kErrorAccessDenied);
  EXPECT_EQ(PhoneLinkRegistration(registry, system), (RegistrationResult{5, false}));
  EXPECT_THAT(registry.written, ElementsAre(kApplication + L"|RegistrationOwner"));
  EXPECT_EQ(registry.value(kApplication, L"RegistrationOwner"), FakeRegistry::Value(kMarker));
  EXPECT_FALSE(registry.hasKey(kHandler));
  EXPECT_EQ(registry.calls(FakeRegistry::Call::write), 2);  // nothing tried after the failure
  // The one read is that of the Default Apps entry, made before the first write.
  EXPECT_EQ(registry.calls(FakeRegistry::Call::read), 1);   // and nothing read back
  EXPECT_EQ(system.associationNotices, 0);

  // A later run passes the owner checks over what the first one left and completes the set.
  EXPECT_EQ(PhoneLinkRegistration(registry, system), kSuccess);
  ExpectRegistered(registry, kProgram);
}

TEST(PhoneLinkRegistration, AValueThatReadsBackDifferentOrNotAtAllFails) {
  struct Case {
    const char* what;
    std::function<void(FakeRegistry&)> arrange;
    RegistrationResult expected;
  } cases[] = {
      {"the icon text stored cut",
       [](FakeRegistry& registry) {
         registry.stores = [](const std::wstring&, const std::wstring& name,
                              const std::wstring& text) {
           // Drops the last character, so the stored text ends in a comma instead of ",0".
           return name == L"ApplicationIcon" ? text.substr(0, text.size() - 1) : text;
         };
       },
       {13, false}},
      {"the open command stored longer",
       [](FakeRegistry& registry) {
         registry.stores = [](const std::wstring& path, const std::wstring&,
                              const std::wstring& text) {
           // Text added behind the right value is a mismatch as well; a matching beginning is not
           // enough.
           return path.ends_with(L"\\command") ? text + L" --extra" : text;
         };
       },
       {13, false}},
      {"the last value stored with another case",
       [](FakeRegistry& registry) {
         registry.stores = [](const std::wstring&, const std::wstring& name,
                              const std::wstring& text) {
           // Changes only the S of "Software" to a small letter, in the twelfth value. The
           // comparison minds case and reaches the last value.
           return name == L"Quillmarsh.Softphone" ? L"software" + text.substr(8) : text;
         };
       },
       {13, false}},
      // Read 1 is the Default Apps entry; 2 to 13 read back. ERROR_REGISTRY_IO_FAILED.
      {"the fifth value cannot be read back",
       [](FakeRegistry& registry) { registry.failOn(FakeRegistry::Call::read, 6, 1016); },
       {1016, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRegistry registry;
    FakeSystem system;
    c.arrange(registry);
    EXPECT_EQ(PhoneLinkRegistration(registry, system), c.expected);
    // All twelve are written before the first is read back. Otherwise the case that fails at the
    // fifth value would leave fewer.
    EXPECT_EQ(registry.written.size(), 12u);
    // The shell hears of the entries only once all of them have been read back as written.
    EXPECT_EQ(system.associationNotices, 0);
  }
}

TEST(PhoneLinkRegistration, RefusesEntriesOfAnotherOwnerAndWritesNothing) {
  using Value = FakeRegistry::Value;
  struct Case {
    const char* what;
    std::wstring key;
    // nullopt leaves the key in place without a marker, which is not the same as a missing key: a
    // missing key may be taken, an unmarked one may not.
    std::optional<Value> marker;
  } cases[] = {
      {"handler class without a marker", kHandler, std::nullopt},
      {"handler class of another version", kHandler,
       Value(L"Quillmarsh local phone-link setup v2")},
      {"handler class marker as a number", kHandler, Value(std::uint32_t{1})},
      {"handler class marker empty", kHandler, Value(L"")},
      {"application key without a marker", kApplication, std::nullopt},
      {"application key of another text", kApplication, Value(kMarker + L" ")},
      {"application key marker as a number", kApplication, Value(std::uint32_t{0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRegistry registry;
    FakeSystem system;
    auto& foreign = registry.key(c.key);
    // Gives the key content of its own, so the comparison with the snapshot would show an
    // overwritten default value.
    foreign[L""] = L"Another phone program";
    if (c.marker) foreign[L"RegistrationOwner"] = *c.marker;
    const auto before = registry.snapshot();

    // Asked directly first, then through the whole registration, which must hand on the same
    // result. The check only reads, so running it twice does no harm.
    EXPECT_EQ(CheckRegistrationOwner(registry, c.key), kConflict);
    EXPECT_EQ(PhoneLinkRegistration(registry, system), kConflict);
    // Holds for a foreign handler class too, which is checked after the application key. Both
    // checks therefore come before the first write.
    EXPECT_THAT(registry.written, IsEmpty());
    EXPECT_EQ(registry.snapshot(), before);
    EXPECT_EQ(system.associationNotices, 0);
  }
}

TEST(CheckRegistrationOwner, PassesAMissingOrOwnKeyAndReportsOtherFailuresAsTheyAre) {
  {
    FakeRegistry registry;
    // No key means no owner, so the way is free; the marker is then not read at all.
    EXPECT_EQ(CheckRegistrationOwner(registry, kHandler), kSuccess);
    registry.key(kHandler)[L"RegistrationOwner"] = kMarker;
    EXPECT_EQ(CheckRegistrationOwner(registry, kHandler), kSuccess);
  }
  {
    FakeRegistry registry;  // the key cannot be opened
    // A key that cannot be opened is not taken for a foreign one: code 5 comes through with the
    // conflict flag false.
    registry.failOn(FakeRegistry::Call::probe, 1, kErrorAccessDenied);
    EXPECT_EQ(CheckRegistrationOwner(registry, kHandler), (RegistrationResult{5, false}));
  }
  {
    FakeRegistry registry;  // the key opens; its marker cannot be read
    registry.key(kHandler);
    // The probe finds the key, and the failed read of the marker keeps its own code. Only a marker
    // that is missing, of another type or different makes a conflict.
    registry.failOn(FakeRegistry::Call::read, 1, kErrorAccessDenied);
    EXPECT_EQ(CheckRegistrationOwner(registry, kHandler), (RegistrationResult{5, false}));
  }
  {
    FakeRegistry registry;  // the handler class (second probe) cannot be opened: nothing written
    FakeSystem system;
    // The first probe, of the application key, succeeds in finding it absent. Nothing may be
    // written on the strength of that check alone.
    registry.failOn(FakeRegistry::Call::probe, 2, kErrorAccessDenied);
    EXPECT_EQ(PhoneLinkRegistration(registry, system), (RegistrationResult{5, false}));
    EXPECT_THAT(registry.written, IsEmpty());
  }
}

TEST(PhoneLinkRegistration, ChecksTheDefaultAppsEntry) {
  using Value = FakeRegistry::Value;
  struct Case {
    const char* what;
    std::optional<Value> listed;
    // 0 arranges no failure. Invalid data means that something is there which is not ours, hence a
    // conflict, while denied access stays a plain error.
    WindowsError readFailure;
    RegistrationResult expected;
  } cases[] = {
      {"absent", std::nullopt, 0, kSuccess},
      {"naming the capabilities path", Value(kCapabilities), 0, kSuccess},
      {"naming another key", Value(L"Software\\Other\\Capabilities"), 0, kConflict},
      {"naming the path in another case",
       Value(L"software\\quillmarsh\\localphonelinks\\capabilities"), 0, kConflict},
      {"naming the path with more behind", Value(kCapabilities + L"\\"), 0, kConflict},
      {"a number", Value(std::uint32_t{7}), 0, kConflict},
      {"too large or odd", std::nullopt, kErrorInvalidData, kConflict},
      {"unreadable", std::nullopt, kErrorAccessDenied, {5, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRegistry registry;
    FakeSystem system;
    // An entry of another program in the shared key. It must outlast both success and refusal,
    // since only the value named for this program may be touched.
    registry.key(kRegistered)[L"Skype"] = L"Software\\Skype\\Capabilities";
    if (c.listed) registry.key(kRegistered)[L"Quillmarsh.Softphone"] = *c.listed;
    // On this registry neither owned key exists, so no marker is read and the Default Apps entry
    // is read number 1.
    if (c.readFailure != 0) registry.failOn(FakeRegistry::Call::read, 1, c.readFailure);
    EXPECT_EQ(PhoneLinkRegistration(registry, system), c.expected);
    if (c.expected == kSuccess) {
      ExpectRegistered(registry, kProgram);
    } else {
      EXPECT_THAT(registry.written, IsEmpty());
      // A refused entry stays as it was, and an absent one is not created.
      EXPECT_EQ(registry.value(kRegistered, L"Quillmarsh.Softphone"), c.listed);
    }
    EXPECT_EQ(registry.value(kRegistered, L"Skype"), Value(L"Software\\Skype\\Capabilities"));
  }
}

TEST(RegisterPerUser, TakesOnlyAFullPathToAFile) {
  struct Case {
    std::wstring path;
    RegistrationSystem::FileAttributes attributes;
    // 87 is the answer to a path of the wrong form and to a folder. When the file lookup itself
    // fails, its code comes through, as 2 and 5 do here.
    WindowsError expected;
  } cases[] = {
      {L"C:\\Program Files\\Quillmarsh\\Quillmarsh.exe", {}, 0},
      {L"\\\\fileserver\\apps\\Quillmarsh.exe", {}, 0},  // a network share
      {L"\\\\?\\C:\\Apps\\Quillmarsh.exe", {}, 0},
      {L"C:\\", {}, 0},  // three characters: the rule's least
      {L"Quillmarsh.exe", {}, 87},
      {L"Apps\\Quillmarsh.exe", {}, 87},
      {L"\\Apps\\Quillmarsh.exe", {}, 87},
      {L"C:Quillmarsh.exe", {}, 87},
      {L"C:/Apps/Quillmarsh.exe", {}, 87},
      {L"\"C:\\Apps\\Quillmarsh.exe\"", {}, 87},
      {L"C:\\Apps\\Quill\"marsh.exe", {}, 87},
      {L"C:\\Apps\\Quillmarsh.exe\" --evil \"", {}, 87},
      {std::wstring(L"C:\\Apps\0\\Quillmarsh.exe", 23), {}, 87},
      {L"C:", {}, 87},
      {L"", {}, 87},
      {L"C:\\Program Files\\Quillmarsh", {0, true}, 87},  // a folder
      {L"C:\\Apps\\Missing.exe", {kErrorFileNotFound, false}, 2},
      {L"C:\\Locked\\Quillmarsh.exe", {kErrorAccessDenied, false}, 5},
  };
  // A quote inside the path would end the quoted part of the open command early, and a NUL would
  // cut the text short. The case with a NUL gives its length, 23, because the literal would
  // otherwise end at "C:\Apps".
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path));
    FakeRegistry registry;
    FakeSystem system;
    system.attributes = c.attributes;
    // Calls the inner step with the path given, so the search for the module path plays no part
    // here.
    EXPECT_EQ(RegisterPerUser(registry, system, c.path), (RegistrationResult{c.expected, false}));
    if (c.expected == 0) {
      ExpectRegistered(registry, c.path);
    } else {
      EXPECT_THAT(registry.written, IsEmpty());
    }
  }
}

TEST(PhoneLinkRegistration, GrowsTheModulePathBufferUpTo32768Characters) {
  // The buffer doubles from 512 and stops at 32768; no larger one is tried.
  const std::vector<std::size_t> all = {512, 1024, 2048, 4096, 8192, 16384, 32768};
  struct Case {
    // Lengths without the NUL. 32767 is the longest that fits into the last buffer; from 32768 on
    // the result is 206.
    std::size_t pathLength;
    std::vector<std::size_t> capacities;
    RegistrationResult expected;
  } cases[] = {
      {511, {512}, kSuccess},       {512, {512, 1024}, kSuccess},  // fills the buffer: may be cut,
                                                                   // so asked again
      {600, {512, 1024}, kSuccess}, {32767, all, kSuccess},       {32768, all, {206, false}},
      {40000, all, {206, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pathLength);
    FakeRegistry registry;
    FakeSystem system;
    // "C:\" has 3 characters and ".exe" has 4, so the filler is 7 shorter than the wanted length.
    system.program = L"C:\\" + std::wstring(c.pathLength - 7, L'q') + L".exe";
    ASSERT_EQ(system.program.size(), c.pathLength);
    EXPECT_EQ(PhoneLinkRegistration(registry, system), c.expected);
    // Shows each size asked for, so a step left out or a further try after a fitting answer would
    // fail.
    EXPECT_EQ(system.capacities, c.capacities);
    if (c.expected == kSuccess) {
      EXPECT_THAT(system.attributesAsked, ElementsAre(system.program));  // the whole path
      EXPECT_EQ(registry.value(kCapabilities, L"ApplicationIcon"),
                FakeRegistry::Value(L"\"" + system.program + L"\",0"));
    } else {
      // A path known to be cut is dropped before the file check, as it could name some other file.
      EXPECT_THAT(system.attributesAsked, IsEmpty());
      EXPECT_THAT(registry.written, IsEmpty());
      EXPECT_EQ(system.associationNotices, 0);
    }
  }
}

TEST(PhoneLinkRegistration, AModulePathThatCannotBeReadIsItsFailure) {
  FakeRegistry registry;
  FakeSystem system;
  // An error code ends the search at once, even this one. The buffer grows only when a successful
  // call reports a length that fills it.
  system.modulePathError = 122;  // ERROR_INSUFFICIENT_BUFFER, as an older system may say
  EXPECT_EQ(PhoneLinkRegistration(registry, system), (RegistrationResult{122, false}));
  EXPECT_THAT(system.capacities, ElementsAre(512u));
  EXPECT_THAT(registry.written, IsEmpty());
  EXPECT_EQ(system.associationNotices, 0);
}

}  // namespace
}  // namespace quillmarsh::host
