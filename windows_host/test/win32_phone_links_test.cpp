// The phone-link registration and channel on the real Win32 services (under Wine here): the
// registry below a scratch key of each test's own, the program's module path and file
// attributes, the system clock, and once the current user's own keys with the real shell.
#include "win32_phone_links.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "quillmarsh/engine/in_process_messenger.h"
#include "quillmarsh/testing/manual_loop.h"

namespace quillmarsh::host {
namespace {

const std::wstring kHandler = L"Software\\Classes\\Quillmarsh.Softphone.PhoneLink";

// A value exactly as the registry holds it: its type and every byte.
struct RawValue {
  LONG code = ERROR_SUCCESS;
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;
};

RawValue ReadRaw(HKEY root, const std::wstring& keyPath, const std::wstring& name) {
  RawValue value;
  DWORD size = 0;
  value.code = RegGetValueW(root, keyPath.c_str(), name.c_str(), RRF_RT_ANY | RRF_NOEXPAND,
                            &value.type, nullptr, &size);
  if (value.code != ERROR_SUCCESS) return value;
  value.bytes.resize(size);
  value.code = RegGetValueW(root, keyPath.c_str(), name.c_str(), RRF_RT_ANY | RRF_NOEXPAND,
                            &value.type, value.bytes.data(), &size);
  value.bytes.resize(size);
  return value;
}

// The bytes a REG_SZ of `text` holds: UTF-16 and its terminating NUL.
std::vector<BYTE> StringBytes(const std::wstring& text) {
  const auto* begin = reinterpret_cast<const BYTE*>(text.c_str());
  return {begin, begin + (text.size() + 1) * sizeof(wchar_t)};
}

// Expects the twelve values of a program at `path` below `root`, each a REG_SZ of exactly its
// text.
void ExpectRegistered(HKEY root, const std::wstring& path) {
  for (const RegistrationValue& value : RegistrationValues(path)) {
    const RawValue stored = ReadRaw(root, value.keyPath, value.valueName);
    SCOPED_TRACE(::testing::PrintToString(value.keyPath + L"|" + value.valueName));
    ASSERT_EQ(stored.code, ERROR_SUCCESS);
    EXPECT_EQ(stored.type, DWORD{REG_SZ});
    EXPECT_EQ(stored.bytes, StringBytes(value.data));
  }
}

std::wstring ThisProgramsPath() {
  Win32RegistrationSystem system;
  return system.modulePath(kLastModulePathCapacity).path;
}

// A key of this test's own below HKEY_CURRENT_USER, outside the program's own keys, as the root
// of a registration; removed with everything below it.
class ScratchRoot {
 public:
  explicit ScratchRoot(const std::wstring& name)
      : path_(L"Software\\Quillmarsh Tests\\" + std::to_wstring(GetCurrentProcessId()) + L"-" +
              name) {
    code_ = RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key_, nullptr);
  }
  ~ScratchRoot() {
    if (key_ != nullptr) RegCloseKey(key_);
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Quillmarsh Tests");  // only once empty
  }
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

  LONG code() const { return code_; }
  HKEY key() const { return key_; }

  LONG put(const std::wstring& keyPath, const std::wstring& name, DWORD type, const void* data,
           DWORD size) {
    return RegSetKeyValueW(key_, keyPath.c_str(), name.c_str(), type, data, size);
  }
  LONG putText(const std::wstring& keyPath, const std::wstring& name, const std::wstring& text) {
    return put(keyPath, name, REG_SZ, text.c_str(),
               static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  bool hasKey(const std::wstring& keyPath) const {
    HKEY key = nullptr;
    if (RegOpenKeyExW(key_, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

 private:
  std::wstring path_;
  HKEY key_ = nullptr;
  LONG code_ = ERROR_SUCCESS;
};

TEST(Win32RegistrationSystem, ReportsThisProgramsPathAndItsAttributes) {
  Win32RegistrationSystem system;
  const auto whole = system.modulePath(kFirstModulePathCapacity);
  ASSERT_EQ(whole.code, 0);
  EXPECT_EQ(whole.length, whole.path.size());
  EXPECT_TRUE(whole.path.ends_with(L"\\windows_host_test.exe")) << whole.path.size();
  // Too small a buffer: cut (terminated or not: Wine writes all four), and reported as filling
  // the buffer.
  const auto cut = system.modulePath(4);
  EXPECT_EQ(cut.code, 0);
  EXPECT_EQ(cut.length, 4u);
  EXPECT_LE(cut.path.size(), 4u);
  EXPECT_TRUE(whole.path.starts_with(cut.path));

  EXPECT_EQ(system.fileAttributes(whole.path).code, 0);
  EXPECT_FALSE(system.fileAttributes(whole.path).folder);
  const std::wstring folder = whole.path.substr(0, whole.path.find_last_of(L'\\'));
  EXPECT_EQ(system.fileAttributes(folder).code, 0);
  EXPECT_TRUE(system.fileAttributes(folder).folder);
  EXPECT_EQ(system.fileAttributes(folder + L"\\missing.exe").code, ERROR_FILE_NOT_FOUND);
}

TEST(Win32Clock, StampsLinksWithTheSystemTimeInMillisecondsSince1970) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  PendingLinkQueue queue(CurrentFileTime);
  const auto before =
      duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(queue.add("tel:+4930123"));
  const auto after =
      duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The two clocks may differ in their last millisecond.
  EXPECT_GE(queue.entries().at(0).receivedAt, before - 1);
  EXPECT_LE(queue.entries().at(0).receivedAt, after + 1);
}

TEST(Win32PhoneLinkRegistration, CleanProfileGetsTheTwelveValuesAndASecondRunSucceeds) {
  ScratchRoot root(L"clean");
  ASSERT_EQ(root.code(), ERROR_SUCCESS);
  Win32Registry registry(root.key());
  Win32RegistrationSystem system;
  const std::wstring program = ThisProgramsPath();

  EXPECT_EQ(RegisterPerUser(registry, system, program), (RegistrationResult{0, false}));
  ExpectRegistered(root.key(), program);
  const RawValue command = ReadRaw(root.key(), kHandler + L"\\shell\\open\\command", L"");
  EXPECT_EQ(command.bytes, StringBytes(L"\"" + program + L"\" --phone-link \"%1\""));

  EXPECT_EQ(RegisterPerUser(registry, system, program), (RegistrationResult{0, false}));
  ExpectRegistered(root.key(), program);
}

TEST(Win32PhoneLinkRegistration, ForeignEntriesAreRefusedAndLeftUntouched) {
  const std::wstring program = ThisProgramsPath();
  Win32RegistrationSystem system;
  const std::wstring command = L"\"C:\\Other\\Phone.exe\" \"%1\"";
  const DWORD number = 1;
  const std::wstring newerMarker = L"Quillmarsh local phone-link setup v2";
  struct Case {
    const wchar_t* name;
    DWORD markerType;  // REG_NONE: no marker at all
    const void* marker;
    DWORD markerSize;
  } cases[] = {
      {L"unmarked", REG_NONE, nullptr, 0},
      {L"number", REG_DWORD, &number, sizeof(number)},
      {L"newer", REG_SZ, newerMarker.c_str(),
       static_cast<DWORD>((newerMarker.size() + 1) * sizeof(wchar_t))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(c.name)));
    ScratchRoot root(c.name);
    ASSERT_EQ(root.code(), ERROR_SUCCESS);
    ASSERT_EQ(root.putText(kHandler, L"", L"Other phone link"), ERROR_SUCCESS);
    ASSERT_EQ(root.putText(kHandler + L"\\shell\\open\\command", L"", command), ERROR_SUCCESS);
    if (c.markerType != REG_NONE) {
      ASSERT_EQ(root.put(kHandler, L"RegistrationOwner", c.markerType, c.marker, c.markerSize),
                ERROR_SUCCESS);
    }
    Win32Registry registry(root.key());

    EXPECT_EQ(RegisterPerUser(registry, system, program), (RegistrationResult{183, true}));
    EXPECT_EQ(ReadRaw(root.key(), kHandler, L"").bytes, StringBytes(L"Other phone link"));
    EXPECT_EQ(ReadRaw(root.key(), kHandler + L"\\shell\\open\\command", L"").bytes,
              StringBytes(command));
    const RawValue marker = ReadRaw(root.key(), kHandler, L"RegistrationOwner");
    if (c.markerType == REG_NONE) {
      EXPECT_EQ(marker.code, ERROR_FILE_NOT_FOUND);
    } else {
      EXPECT_EQ(marker.type, c.markerType);
      EXPECT_EQ(marker.bytes.size(), c.markerSize);
    }
    EXPECT_FALSE(root.hasKey(L"Software\\Quillmarsh"));
    EXPECT_FALSE(root.hasKey(kHandler + L"\\DefaultIcon"));
    EXPECT_FALSE(root.hasKey(L"Software\\RegisteredApplications"));
  }
}

// The one test on the current user's own keys, which every process of the prefix shares (it
// takes the shared-state lock): "chooseDefault" as the application calls it, with the real
// registration and the real shell, which has no Default Apps page here.
TEST(PhoneLinkRegistrationOnThisUser, ChooseDefaultRegistersAndReportsTheMissingSettingsPage) {
  HKEY existing = nullptr;
  for (const wchar_t* key : {L"Software\\Quillmarsh\\LocalPhoneLinks", kHandler.c_str()}) {
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &existing) == ERROR_SUCCESS) {
      RegCloseKey(existing);
      GTEST_SKIP() << "this user has a phone-link registration already; it is left alone";
    }
  }
  // Removes what the registration wrote, also when the test fails half-way; true when it is gone.
  struct RemoveRegistration {
    ~RemoveRegistration() { remove(); }
    bool remove() {
      RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Quillmarsh\\LocalPhoneLinks");
      RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Quillmarsh");  // only without subkeys
      RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\Quillmarsh.Softphone.PhoneLink");
      RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\RegisteredApplications",
                         L"Quillmarsh.Softphone");
      return ReadRaw(HKEY_CURRENT_USER, L"Software\\Quillmarsh\\LocalPhoneLinks",
                     L"RegistrationOwner")
                     .code == ERROR_FILE_NOT_FOUND &&
             ReadRaw(HKEY_CURRENT_USER, kHandler, L"RegistrationOwner").code ==
                 ERROR_FILE_NOT_FOUND &&
             ReadRaw(HKEY_CURRENT_USER, L"Software\\RegisteredApplications",
                     L"Quillmarsh.Softphone")
                     .code == ERROR_FILE_NOT_FOUND;
    }
  } registration;

  quillmarsh::testing::ManualLoop loop;
  InProcessMessengerPair pair(loop.post());
  PendingLinkQueue queue(CurrentFileTime);
  const PhoneLinkServices services = Win32PhoneLinkServices();
  MethodChannel host(pair.host(), kPhoneLinksChannel);
  host.setMethodCallHandler([&](const MethodCall& call, MethodResultSink result) {
    HandlePhoneLinkCall(call, std::move(result), queue, services);
  });
  MethodChannel application(pair.application(), kPhoneLinksChannel);
  std::vector<MethodResult> answers;
  application.invokeMethod("chooseDefault", {},
                           [&](MethodResult result) { answers.push_back(std::move(result)); });
  loop.drain();

  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].kind, MethodResult::Kind::error);
  EXPECT_EQ(answers[0].errorCode, "settings_failed");
  EXPECT_TRUE(answers[0].errorDetails.isNull());
  // The registration stays although the page did not open.
  ExpectRegistered(HKEY_CURRENT_USER, ThisProgramsPath());
  EXPECT_TRUE(registration.remove());
}

}  // namespace
}  // namespace quillmarsh::host
