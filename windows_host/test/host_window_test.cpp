// The main window over the stub engine, as real windows under Wine: the copy-data receiver, power
// broadcasts, closing and the tray icon with its menu, and the window's life from creation to
// destruction. The shell's tray, menu tracking and the DWM attribute are recorded through the
// window's seams; the last tests run the real ones.
#include "host_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "phone_link_copy_data.h"
#include "stub_engine.h"
#include "win32_test_support.h"
#include "window_messages.h"

namespace quillmarsh::host {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::PumpMessagesUntil;
using testing::RunPeerWhilePumping;
using testing::ScratchRegistryKey;

// OnDestroy and the handler within reach of the tests.
class ProbedHostWindow : public HostWindow {
 public:
  using HostWindow::HostWindow;
  using HostWindow::OnDestroy;
};

// A tray call as the window made it. The record is held by value, so later changes to the window's
// own record do not alter what was captured.
struct TrayCall {
  DWORD message;
  NOTIFYICONDATAW data;
};

struct MenuItem {
  UINT id;
  bool separator;
  std::wstring text;
};

// Copies the items out while the menu still exists, since the window destroys it after tracking.
// Items are addressed by position (the TRUE argument), which also reaches the separator; its text
// stays empty because the buffer is zeroed for each item.
std::vector<MenuItem> ReadMenu(HMENU menu) {
  std::vector<MenuItem> items;
  const int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    wchar_t text[64] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = static_cast<UINT>(std::size(text));
    GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info);
    items.push_back({info.wID, (info.fType & MFT_SEPARATOR) != 0, text});
  }
  return items;
}

// Under NOTIFYICON_VERSION_4 the callback's lParam holds the event in its low word and the icon's
// id in its high word.
LPARAM TrayEvent(UINT event) {
  return MAKELPARAM(event, kTrayIconId);
}

// The byte count is passed apart from the data, so a test can send a record whose size and content
// disagree. The window belongs to the calling thread, so SendMessageW runs its procedure directly
// and returns the handler's answer without any message loop.
LRESULT SendCopyData(HWND window, std::uintptr_t tag, const void* data, std::size_t count) {
  COPYDATASTRUCT record{};
  record.dwData = tag;
  record.cbData = static_cast<DWORD>(count);
  record.lpData = const_cast<void*>(data);
  return SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record));
}

// The count includes the final NUL that the receiver demands: "tel:9" goes out as 6 bytes.
LRESULT SendLink(HWND window, const std::string& link) {
  const std::string record = link + '\0';
  return SendCopyData(window, kPhoneLinkCopyDataTag, record.data(), record.size());
}

bool Has(const std::vector<UINT>& messages, UINT message) {
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// Holds the stub engine and the recordings that the service callbacks write to. The callbacks
// capture the fixture, so a window must not outlive it; the tests keep their windows as locals,
// which are gone before the fixture is torn down.
class HostWindowTest : public ::testing::Test {
 protected:
  HostWindowServices services() {
    HostWindowServices services;
    // Only NIM_ADD uses up an entry of `addAnswers`; the other messages succeed and leave the
    // queue as it is.
    services.tray.notifyIcon = [this](DWORD message, NOTIFYICONDATAW* data) -> BOOL {
      trayCalls.push_back({message, *data});
      if (message != NIM_ADD || addAnswers.empty()) return TRUE;
      const bool answer = addAnswers.front();
      addAnswers.pop_front();
      return answer ? TRUE : FALSE;
    };
    // Stands in for the modal menu loop: the menu is read while it is alive, `whileTracking` plays
    // what would arrive meanwhile, and the returned number is the chosen command, with 0 for a
    // menu closed without a choice.
    services.tray.trackMenu = [this](HMENU menu, int, int, HWND owner) -> UINT {
      menus.push_back(ReadMenu(menu));
      menuOwners.push_back(owner);
      trackedMenus.push_back(menu);
      if (whileTracking) whileTracking();
      return menuAnswer;
    };
    services.window.setWindowAttribute = [this](HWND, DWORD attribute, const void*, DWORD) {
      attributes.push_back(attribute);
      return S_OK;
    };
    services.window.themeRoot = scratch.key();  // no theme choice: no attribute call
    services.phoneLinks = {[] { return RegistrationResult{}; },
                           [](const std::wstring&) { return std::intptr_t{42}; }};
    return services;
  }

  // A created main window, hidden until the first frame is drawn by the loop.
  std::unique_ptr<ProbedHostWindow> create(std::string_view link = {}) {
    // The tray icon is added during Create, so a test that wants the add refused must fill
    // `addAnswers` before calling this.
    auto window = std::make_unique<ProbedHostWindow>(engine, EngineProject{}, link, services());
    EXPECT_TRUE(window->Create(L"Quillmarsh", {10, 10}, {640, 480}));
    return window;
  }

  // Runs the loop until the stub has drawn its first frame (the window is then shown).
  void drawFirstFrame() {
    // A failed ASSERT leaves only this helper, not the calling test, which then runs on with the
    // failure recorded.
    ASSERT_TRUE(PumpMessagesUntil([&] { return engine.log().frames >= 1; }));
  }

  // Calls the phone-links channel from the application's side.
  MethodResult callFromApplication(const std::string& method, EncodableValue arguments = {}) {
    // The answer comes back through the message loop, so the call pumps until it is there. Without
    // an application or an answer it returns an error result, so that a caller checking isSuccess
    // fails instead of reading an absent value.
    std::vector<MethodResult> answers;
    StubApplication* application = engine.application();
    if (application == nullptr) return MethodResult::error("no application");
    application->callPhoneLinks(method, std::move(arguments),
                                [&](MethodResult result) { answers.push_back(std::move(result)); });
    EXPECT_TRUE(PumpMessagesUntil([&] { return !answers.empty(); })) << method;
    return answers.empty() ? MethodResult::error("no answer") : answers[0];
  }

  // Reduces the recorded calls to their message numbers in call order, so that a test can compare
  // the whole sequence and notice an extra call.
  std::vector<DWORD> trayMessages() const {
    std::vector<DWORD> messages;
    for (const TrayCall& call : trayCalls) messages.push_back(call.message);
    return messages;
  }

  ScratchRegistryKey scratch;
  StubHostEngine engine;
  std::vector<TrayCall> trayCalls;
  std::deque<bool> addAnswers;  // NIM_ADD answers in turn; TRUE once they run out
  std::vector<std::vector<MenuItem>> menus;
  std::vector<HWND> menuOwners;
  std::vector<HMENU> trackedMenus;
  UINT menuAnswer = 0;
  std::function<void()> whileTracking;  // what arrives while the menu is open
  std::vector<DWORD> attributes;
};

TEST_F(HostWindowTest, QueuesAGoodHandOverAndAnswersZeroToEveryFaultyOne) {
  auto window = create();
  HWND handle = window->GetHandle();
  ASSERT_NE(handle, nullptr);
  ASSERT_FALSE(IsWindowVisible(handle));

  const std::string nulOnly(1, '\0');
  // 2049 characters and the NUL make 2050 bytes, one more than the longest link of 2048 bytes with
  // its NUL.
  const std::string tooLong = std::string(2049, '1') + '\0';
  // The string's own terminator lies behind the data but outside the count that is sent, so the
  // record's last counted byte is a '3'.
  const std::string noNul = "tel:+4930555123";
  // Three byte sequences that strict UTF-8 forbids: C0 AF spells "/" (U+002F) in two bytes instead
  // of one, ED A0 80 decodes to the surrogate U+D800, and F4 90 80 80 decodes to U+110000, one
  // past the last code point.
  const std::string overlongSlash = std::string("tel:\xC0\xAF") + '\0';
  const std::string surrogate = std::string("tel:\xED\xA0\x80") + '\0';
  const std::string beyondUnicode = std::string("tel:\xF4\x90\x80\x80") + '\0';
  const std::string good = std::string("tel:+4930555123") + '\0';
  // The last two rows start from the good record and change one thing each, the tag or the data
  // pointer, so nothing else can explain their refusal.
  struct Case {
    const char* what;
    std::uintptr_t tag;
    const void* data;
    std::size_t count;
  } cases[] = {
      {"count 1, only the NUL", kPhoneLinkCopyDataTag, nulOnly.data(), nulOnly.size()},
      {"count 2050", kPhoneLinkCopyDataTag, tooLong.data(), tooLong.size()},
      {"no final NUL", kPhoneLinkCopyDataTag, noNul.data(), noNul.size()},
      {"an overlong /", kPhoneLinkCopyDataTag, overlongSlash.data(), overlongSlash.size()},
      {"an encoded surrogate", kPhoneLinkCopyDataTag, surrogate.data(), surrogate.size()},
      {"above U+10FFFF", kPhoneLinkCopyDataTag, beyondUnicode.data(), beyondUnicode.size()},
      {"another tag", 0x514D5349, good.data(), good.size()},
      {"no data", kPhoneLinkCopyDataTag, nullptr, good.size()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SendCopyData(handle, c.tag, c.data, c.count), 0) << c.what;
  }
  // Here lParam itself is null, so the handler has to check the record pointer before it reads the
  // tag or the count.
  EXPECT_EQ(SendMessageW(handle, WM_COPYDATA, 0, 0), 0) << "no record at all";
  EXPECT_TRUE(window->PendingLinks().entries().empty());
  EXPECT_FALSE(IsWindowVisible(handle));

  // A good one is queued, the window comes up at once and the application hears of it.
  EXPECT_EQ(SendLink(handle, "tel:+4930555123"), 1);
  ASSERT_EQ(window->PendingLinks().entries().size(), 1u);
  EXPECT_EQ(window->PendingLinks().entries()[0].id, "1");
  EXPECT_EQ(window->PendingLinks().entries()[0].uri, "tel:+4930555123");
  EXPECT_TRUE(IsWindowVisible(handle));
  // The hand-over is answered at once, but the notice reaches the application only when the loop
  // runs.
  ASSERT_TRUE(PumpMessagesUntil([&] { return !engine.application()->phoneLinkNotices().empty(); }));
  EXPECT_THAT(engine.application()->phoneLinkNotices(), ElementsAre("available"));
  // Asking for the pending links does not take them out: this one still counts towards the eight
  // below and leaves only when it is acknowledged.
  const MethodResult pending = callFromApplication("getPending");
  ASSERT_TRUE(pending.isSuccess());
  ASSERT_EQ(pending.value.asList()->size(), 1u);
  EXPECT_EQ(pending.value.asList()->at(0)["uri"], EncodableValue("tel:+4930555123"));

  // With eight waiting, the ninth is refused and the hidden window stays hidden.
  for (int i = 2; i <= 8; ++i) EXPECT_EQ(SendLink(handle, "tel:" + std::to_string(i)), 1);
  // The first frame shows the window. It has to be drawn before the window is hidden below, or it
  // could bring the window up again and spoil the check that a refused link leaves it hidden.
  drawFirstFrame();
  // Each accepted link gives one notice, so eight of them mean that the application has heard of
  // the whole queue.
  ASSERT_TRUE(
      PumpMessagesUntil([&] { return engine.application()->phoneLinkNotices().size() == 8; }));
  ShowWindow(handle, SW_HIDE);
  EXPECT_EQ(SendLink(handle, "tel:9"), 0);
  EXPECT_EQ(window->PendingLinks().entries().size(), 8u);
  EXPECT_FALSE(IsWindowVisible(handle));

  // Once the channels are gone, nothing is taken, even with room in the queue.
  EXPECT_TRUE(callFromApplication("acknowledge", EncodableList{"1", "2", "3"}).isSuccess());
  // 8 - 3 = 5 links remain, which leaves room for three more. The refusal after OnDestroy
  // therefore cannot come from a full queue.
  EXPECT_EQ(window->PendingLinks().entries().size(), 5u);
  // Called directly, this ends the channels but leaves the native window alive, so that it can
  // still receive a copy-data message.
  window->OnDestroy();
  EXPECT_EQ(SendLink(handle, "tel:10"), 0);
  EXPECT_EQ(window->PendingLinks().entries().size(), 5u);
  EXPECT_FALSE(IsWindowVisible(handle));

  // The engine's hook never saw a hand-over, good or bad.
  EXPECT_FALSE(Has(engine.log().hookMessages, WM_COPYDATA));
  EXPECT_FALSE(engine.log().hookMessages.empty());  // it did see other messages
}

TEST_F(HostWindowTest, TakesALinkSentFromAnotherProcess) {
  auto window = create();
  // The peer finds the window by its class, so the window must exist first. Its send then waits
  // for this thread to handle the message, which is why the loop has to run while the peer does.
  const DWORD exitCode = RunPeerWhilePumping(L"copy_data_peer.exe", L"tel:+4930555777");
  ASSERT_EQ(exitCode, 0u) << "1 refused, 2 no window, 3 send failed, 4 bad text";
  ASSERT_EQ(window->PendingLinks().entries().size(), 1u);
  EXPECT_EQ(window->PendingLinks().entries()[0].uri, "tel:+4930555777");
  ASSERT_TRUE(PumpMessagesUntil([&] { return !engine.application()->phoneLinkNotices().empty(); }));
  EXPECT_THAT(engine.application()->phoneLinkNotices(), ElementsAre("available"));
  EXPECT_TRUE(IsWindowVisible(window->GetHandle()));
}

TEST_F(HostWindowTest, TheStartUpLinkWaitsForTheApplicationWithoutANotice) {
  // A link given to the constructor enters the same queue as a handed-over one and takes the first
  // id, "1". The application fetches it with getPending.
  auto window = create("tel:+4930555100");
  const MethodResult pending = callFromApplication("getPending");
  ASSERT_TRUE(pending.isSuccess());
  ASSERT_EQ(pending.value.asList()->size(), 1u);
  EXPECT_EQ(pending.value.asList()->at(0)["id"], EncodableValue("1"));
  EXPECT_EQ(pending.value.asList()->at(0)["uri"], EncodableValue("tel:+4930555100"));
  // The loop has already run to deliver the answer to getPending, and no notice came with it.
  EXPECT_THAT(engine.application()->phoneLinkNotices(), IsEmpty());
}

TEST_F(HostWindowTest, PowerBroadcastsReachTheApplicationAnsweredTrueUnlessTheHookAnswers) {
  auto window = create();
  HWND handle = window->GetHandle();
  // Five broadcasts make four application events: the suspend gives "willSleep", each of the three
  // resume kinds gives "didWake", and the status change gives none, although it is answered TRUE
  // like the others.
  for (WPARAM event : {kPowerSuspend, kPowerResumeCritical, kPowerResumeSuspend,
                       kPowerResumeAutomatic, WPARAM{10} /* power status change */}) {
    EXPECT_EQ(SendMessageW(handle, WM_POWERBROADCAST, event, 0), TRUE) << event;
  }
  ASSERT_TRUE(PumpMessagesUntil([&] { return engine.application()->powerEvents().size() >= 4; }));
  // The condition is never true, so this pumps for the full 200 ms. The wait before it ends as
  // soon as four events are there and would miss a late fifth.
  PumpMessagesUntil([] { return false; }, 200);  // nothing more arrives
  EXPECT_THAT(engine.application()->powerEvents(),
              ElementsAre("willSleep", "didWake", "didWake", "didWake"));

  // When the engine's hook answers, its value goes back to the sender in place of TRUE, but the
  // application must still get the event. The value only has to differ from TRUE to be recognised.
  engine.script.hook = [](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (message == WM_POWERBROADCAST) return 0x5150;
    return std::nullopt;
  };
  EXPECT_EQ(SendMessageW(handle, WM_POWERBROADCAST, kPowerSuspend, 0), 0x5150);
  ASSERT_TRUE(PumpMessagesUntil([&] { return engine.application()->powerEvents().size() == 5; }));
  EXPECT_EQ(engine.application()->powerEvents().back(), "willSleep");
}

TEST_F(HostWindowTest, WithoutATrayIconCloseOnlyMinimises) {
  // Must be set before create(), since the one NIM_ADD of this test happens in there.
  addAnswers = {false};
  auto window = create();
  HWND handle = window->GetHandle();
  EXPECT_FALSE(window->TrayIconPresent());
  EXPECT_THAT(trayMessages(), ElementsAre(NIM_ADD));  // no version for an icon that is not there

  // Without an icon the window handles WM_CLOSE itself: it minimises, answers 0 and does not pass
  // the message to the engine's hook, as the last check shows.
  EXPECT_EQ(SendMessageW(handle, WM_CLOSE, 0, 0), 0);
  EXPECT_TRUE(IsWindow(handle));
  EXPECT_TRUE(IsIconic(handle));
  EXPECT_FALSE(Has(engine.log().hookMessages, WM_CLOSE));
}

TEST_F(HostWindowTest, WithATrayIconCloseGoesToTheEngine) {
  auto window = create();
  HWND handle = window->GetHandle();
  ASSERT_TRUE(window->TrayIconPresent());
  // The order matters: NIM_SETVERSION applies to an icon that already exists, so it can only
  // follow the add.
  ASSERT_THAT(trayMessages(), ElementsAre(NIM_ADD, NIM_SETVERSION));
  // A reference into a vector that grows with every tray call. It is used only up to the point
  // where further messages are sent to the window.
  const NOTIFYICONDATAW& added = trayCalls[0].data;
  EXPECT_EQ(added.cbSize, sizeof(NOTIFYICONDATAW));
  EXPECT_EQ(added.hWnd, handle);
  EXPECT_EQ(added.uID, kTrayIconId);
  EXPECT_EQ(added.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
  EXPECT_EQ(added.uCallbackMessage, static_cast<UINT>(WM_APP + 20));
  // LoadIconW returns a shared handle for a resource, so loading the same icon again gives an
  // equal handle and comparing handles is enough.
  EXPECT_EQ(added.hIcon, LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101)));
  EXPECT_EQ(std::wstring(added.szTip), L"Quillmarsh - open phone");
  EXPECT_EQ(added.uVersion, 0u);
  EXPECT_EQ(trayCalls[1].data.uVersion, static_cast<UINT>(NOTIFYICON_VERSION_4));
  EXPECT_EQ(trayCalls[1].data.uID, kTrayIconId);

  // The window-management plug-in prevents closing: the window stays.
  engine.script.hook = [](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (message == WM_CLOSE) return 0;
    return std::nullopt;
  };
  // An answer from the hook is final. Passing WM_CLOSE on to the default handling would destroy
  // the window, so IsWindow below tells whether the hook's 0 was respected.
  EXPECT_EQ(SendMessageW(handle, WM_CLOSE, 0, 0), 0);
  EXPECT_TRUE(Has(engine.log().hookMessages, WM_CLOSE));
  EXPECT_TRUE(IsWindow(handle));
  EXPECT_FALSE(IsIconic(handle));
}

TEST_F(HostWindowTest, TheTrayMenuIsBuiltAnewAndGivesTheFocusBackAfterOpenOrNothing) {
  auto window = create();
  HWND handle = window->GetHandle();
  // The ids are the numbers that menu tracking returns. The separator has id 0, the same number
  // that means no choice.
  const std::vector<MenuItem> expected = {
      {1, false, L"Open Quillmarsh"}, {0, true, L""}, {2, false, L"Quit Quillmarsh"}};

  // 0 is a menu closed without a choice and 1 is the Open command. Both must return the focus to
  // the tray, but only 1 may show the window, which is hidden at the start of each round.
  for (UINT answer : {0u, 1u}) {
    SCOPED_TRACE(answer);
    ShowWindow(handle, SW_HIDE);
    menuAnswer = answer;
    trayCalls.clear();
    // The hook's log keeps growing over both rounds, so the new WM_NULL is recognised by a higher
    // count, not by its mere presence.
    const std::size_t nullsBefore =
        std::count(engine.log().hookMessages.begin(), engine.log().hookMessages.end(), WM_NULL);
    EXPECT_EQ(SendMessageW(handle, kTrayCallbackMessage, 0, TrayEvent(WM_CONTEXTMENU)), 0);
    ASSERT_FALSE(menus.empty());
    ASSERT_EQ(menus.back().size(), 3u);  // built anew: never the earlier items again
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(menus.back()[i].id, expected[i].id) << i;
      EXPECT_EQ(menus.back()[i].separator, expected[i].separator) << i;
      EXPECT_TRUE(menus.back()[i].text == expected[i].text) << i;
    }
    EXPECT_EQ(menuOwners.back(), handle);
    // The handle was recorded during tracking and is dead by now; asking IsMenu about it is the
    // only use left for it.
    EXPECT_FALSE(IsMenu(trackedMenus.back()));  // destroyed after tracking
    EXPECT_EQ(IsWindowVisible(handle) != FALSE, answer == kTrayOpenCommand);
    // `trayCalls` was cleared at the start of the round, so this also shows that opening the menu
    // neither adds nor removes the icon.
    ASSERT_THAT(trayMessages(), ElementsAre(NIM_SETFOCUS));
    EXPECT_EQ(trayCalls[0].data.uID, kTrayIconId);
    EXPECT_EQ(trayCalls[0].data.hWnd, handle);
    // The empty message posted after the menu reaches the window.
    EXPECT_TRUE(PumpMessagesUntil([&] {
      return static_cast<std::size_t>(std::count(engine.log().hookMessages.begin(),
                                                 engine.log().hookMessages.end(), WM_NULL)) >
             nullsBefore;
    }));
  }
  EXPECT_EQ(menus.size(), 2u);

  // A hand-over that arrives while the menu is open is handled inside its loop.
  menuAnswer = 0;
  ShowWindow(handle, SW_HIDE);
  // The link is sent from inside the tracking callback, so the window procedure is entered again
  // while it is still handling WM_CONTEXTMENU. The menu answer is 0, so the window can have become
  // visible only through the hand-over, not through Open.
  whileTracking = [&] { EXPECT_EQ(SendLink(handle, "tel:+4930555999"), 1); };
  EXPECT_EQ(SendMessageW(handle, kTrayCallbackMessage, 0, TrayEvent(WM_CONTEXTMENU)), 0);
  ASSERT_EQ(window->PendingLinks().entries().size(), 1u);
  EXPECT_EQ(window->PendingLinks().entries()[0].uri, "tel:+4930555999");
  EXPECT_TRUE(IsWindowVisible(handle));
}

TEST_F(HostWindowTest, QuitRemovesTheIconDestroysTheWindowAndEndsTheLoopWithZero) {
  auto window = create();
  // Off by default; without it the window's destruction would post no quit message and the check
  // at the end would find none.
  window->SetQuitOnClose(true);
  HWND handle = window->GetHandle();
  menuAnswer = kTrayQuitCommand;
  trayCalls.clear();
  // The window is destroyed while its own procedure is still handling this message, and the send
  // must nevertheless return 0. By then the handle, the icon and the engine are gone.
  EXPECT_EQ(SendMessageW(handle, kTrayCallbackMessage, 0, TrayEvent(WM_CONTEXTMENU)), 0);
  EXPECT_FALSE(IsWindow(handle));
  EXPECT_EQ(window->GetHandle(), nullptr);
  EXPECT_FALSE(window->TrayIconPresent());
  ASSERT_THAT(trayMessages(), ElementsAre(NIM_DELETE));  // no focus return after quitting
  EXPECT_EQ(trayCalls[0].data.uID, kTrayIconId);
  EXPECT_EQ(trayCalls[0].data.hWnd, handle);
  EXPECT_EQ(engine.application(), nullptr);  // the engine went with the window
  MSG quit{};
  // Taking WM_QUIT out of the queue is also needed for the tests that follow: all share this
  // thread, and a quit message left behind would reach their loops.
  ASSERT_TRUE(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(quit.wParam, 0u);
}

// The entry routine may drop the object while its window still exists (a failed start): the icon
// and the engine go with it, the channels before the engine they are registered with.
TEST_F(HostWindowTest, TheObjectGoneWithItsWindowRemovesTheIconAndEndsTheEngine) {
  auto window = create();
  HWND handle = window->GetHandle();
  ASSERT_TRUE(window->TrayIconPresent());
  // Read before the object goes, because the test needs the old handle afterwards to ask whether
  // the view still exists.
  HWND view = engine.viewWindow();
  trayCalls.clear();
  // Destroy is not called first, so the destructor alone has to remove the icon, the native
  // window, its view and the engine.
  window.reset();
  ASSERT_THAT(trayMessages(), ElementsAre(NIM_DELETE));
  EXPECT_EQ(trayCalls[0].data.uID, kTrayIconId);
  EXPECT_FALSE(IsWindow(handle));
  EXPECT_FALSE(IsWindow(view));
  EXPECT_EQ(engine.application(), nullptr);
  // Nothing the engine had posted runs after it went.
  const int frames = engine.log().frames;
  // Pumps for the full 200 ms, so that work still queued by the engine would get its chance to run
  // and raise the frame count.
  PumpMessagesUntil([] { return false; }, 200);
  EXPECT_EQ(engine.log().frames, frames);
}

TEST_F(HostWindowTest, SelectShowsTheWindowAndTaskbarCreatedAddsTheIconAgain) {
  auto window = create();
  HWND handle = window->GetHandle();
  // These are the shell's events for choosing the icon by mouse and by keyboard. The window is
  // hidden before each, so that the second event cannot pass on the effect of the first.
  for (UINT event : {static_cast<UINT>(NIN_SELECT), static_cast<UINT>(NIN_KEYSELECT)}) {
    ShowWindow(handle, SW_HIDE);
    EXPECT_EQ(SendMessageW(handle, kTrayCallbackMessage, 0, TrayEvent(event)), 0);
    EXPECT_TRUE(IsWindowVisible(handle)) << event;
  }
  ShowWindow(handle, SW_HIDE);
  // Mouse movement over the icon arrives through the same callback message; it is answered 0 but
  // neither shows the window nor opens the menu.
  EXPECT_EQ(SendMessageW(handle, kTrayCallbackMessage, 0, TrayEvent(WM_MOUSEMOVE)), 0);
  EXPECT_FALSE(IsWindowVisible(handle));
  EXPECT_TRUE(menus.empty());

  // The show-window message of a second start restores a minimised window.
  ShowWindow(handle, SW_MINIMIZE);
  EXPECT_EQ(SendMessageW(handle, ProgramWindowMessages().showWindow, 0, 0), 0);
  EXPECT_FALSE(IsIconic(handle));
  EXPECT_TRUE(IsWindowVisible(handle));

  // Explorer restarted: the icon is added again from a cleared record.
  const UINT taskbarCreated = ProgramWindowMessages().taskbarCreated;
  // 0 would mean that the registration failed, and sending it would be sending WM_NULL, which
  // proves nothing about the icon.
  ASSERT_NE(taskbarCreated, 0u);
  EXPECT_EQ(taskbarCreated, RegisterWindowMessageW(L"TaskbarCreated"));
  trayCalls.clear();
  EXPECT_EQ(SendMessageW(handle, taskbarCreated, 0, 0), 0);
  ASSERT_THAT(trayMessages(), ElementsAre(NIM_ADD, NIM_SETVERSION));
  // The first add was followed by a version call that set this field to 4. Finding 0 here shows
  // that the second add did not reuse the old value.
  EXPECT_EQ(trayCalls[0].data.uVersion, 0u);
  EXPECT_EQ(trayCalls[0].data.uID, kTrayIconId);
  EXPECT_EQ(std::wstring(trayCalls[0].data.szTip), L"Quillmarsh - open phone");
  EXPECT_TRUE(window->TrayIconPresent());

  // A refused re-add leaves no icon: closing minimises again.
  addAnswers = {false};
  // This add fails although an icon was present before, so the window must drop its earlier state
  // and not rely on the previous success.
  EXPECT_EQ(SendMessageW(handle, taskbarCreated, 0, 0), 0);
  EXPECT_FALSE(window->TrayIconPresent());
  EXPECT_EQ(SendMessageW(handle, WM_CLOSE, 0, 0), 0);
  EXPECT_TRUE(IsIconic(handle));
  // And its removal is not attempted when the window goes.
  trayCalls.clear();
  // With no icon present, Destroy must not send NIM_DELETE; in the Quit test, where the icon
  // exists, exactly that message is expected.
  window->Destroy();
  EXPECT_THAT(trayMessages(), IsEmpty());
}

TEST_F(HostWindowTest, StaysHiddenUntilTheFirstFrameAndKeepsItsViewFilledAndFocused) {
  auto window = create();
  HWND handle = window->GetHandle();
  EXPECT_FALSE(IsWindowVisible(handle));
  // ElementsAre compares the order as well as the names, so adding, removing or moving a plug-in
  // registration means changing this list.
  EXPECT_THAT(engine.log().registrarNames,
              ElementsAre("audio_playback", "connectivity", "file_selection", "secure_storage",
                          "webrtc", "screen", "url_launcher", "window_manager"));
  // Creation has asked for one redraw, but nothing is drawn before the loop runs. That is why the
  // window is still hidden here and shown after drawFirstFrame.
  EXPECT_EQ(engine.log().redraws, 1);
  EXPECT_EQ(engine.log().frames, 0);
  drawFirstFrame();
  EXPECT_TRUE(IsWindowVisible(handle));
  EXPECT_FALSE(IsIconic(handle));

  HWND view = engine.viewWindow();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(GetParent(view), handle);
  auto expectViewFillsClientArea = [&] {
    RECT client{};
    RECT viewRect{};
    GetClientRect(handle, &client);
    GetWindowRect(view, &viewRect);
    // GetWindowRect gives screen coordinates. Converted to the parent's client area, both corners
    // can be compared with the client rectangle, whose left and top are 0.
    MapWindowPoints(nullptr, handle, reinterpret_cast<POINT*>(&viewRect), 2);
    EXPECT_EQ(viewRect.left, 0);
    EXPECT_EQ(viewRect.top, 0);
    EXPECT_EQ(viewRect.right, client.right);
    EXPECT_EQ(viewRect.bottom, client.bottom);
    // Without this, a view and a client area that are both empty would count as a match.
    EXPECT_GT(client.right, 0);
  };
  expectViewFillsClientArea();
  // The resize is handled before SetWindowPos returns, so the view can be checked without running
  // the loop.
  SetWindowPos(handle, nullptr, 0, 0, 500, 400, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  expectViewFillsClientArea();

  // Moves the focus away from the view first; otherwise the check after WM_ACTIVATE would hold
  // even if the message did nothing.
  SetFocus(handle);
  ASSERT_NE(GetFocus(), view);
  SendMessageW(handle, WM_ACTIVATE, WA_ACTIVE, 0);
  EXPECT_EQ(GetFocus(), view);

  // A move to a monitor of another DPI takes the rectangle that Windows suggests.
  RECT suggested{40, 50, 40 + 700, 50 + 520};
  // 120 DPI is 125 % of 96, but the suggested rectangle already allows for that. The window must
  // end up exactly 700 by 520 at (40, 50), without scaling it again.
  EXPECT_EQ(SendMessageW(handle, WM_DPICHANGED, MAKEWPARAM(120, 120),
                         reinterpret_cast<LPARAM>(&suggested)),
            0);
  RECT now{};
  GetWindowRect(handle, &now);
  EXPECT_EQ(now.left, 40);
  EXPECT_EQ(now.top, 50);
  EXPECT_EQ(now.right - now.left, 700);
  EXPECT_EQ(now.bottom - now.top, 520);
  expectViewFillsClientArea();

  // The window has the engine reload its fonts, and the engine's hook sees the message as well.
  SendMessageW(handle, WM_FONTCHANGE, 0, 0);
  EXPECT_EQ(engine.log().fontReloads, 1);
  EXPECT_TRUE(Has(engine.log().hookMessages, WM_FONTCHANGE));

  // Destroyed, the window takes its view and engine with it.
  window->Destroy();
  EXPECT_FALSE(IsWindow(handle));
  EXPECT_FALSE(IsWindow(view));
  EXPECT_EQ(engine.application(), nullptr);
}

TEST_F(HostWindowTest, CreateFailsWithoutAViewController) {
  struct Case {
    const char* what;
    bool failCreate;
    bool withoutView;
  } cases[] = {{"the factory fails", true, false}, {"no view", false, true}};
  // `failCreate` yields no controller at all, while `withoutView` yields one that has no view;
  // Create must fail for both.
  for (const Case& c : cases) {
    engine.script.failCreate = c.failCreate;
    engine.script.withoutView = c.withoutView;
    // Each round has its own window, whose destructor cleans up whatever the failed Create left
    // behind before the next round starts.
    ProbedHostWindow window(engine, EngineProject{}, "", services());
    EXPECT_FALSE(window.Create(L"Quillmarsh", {10, 10}, {640, 480})) << c.what;
    EXPECT_FALSE(window.TrayIconPresent()) << c.what;
    // The native window is made before its content, so it may still exist after the failure; if
    // so, it must not be visible.
    if (window.GetHandle() != nullptr) {
      EXPECT_FALSE(IsWindowVisible(window.GetHandle()));
    }
  }
  // The list is not cleared between the rounds, so one check covers both: after a failed start no
  // icon was added, and so none had to be removed.
  EXPECT_TRUE(trayCalls.empty());
}

}  // namespace
}  // namespace quillmarsh::host
