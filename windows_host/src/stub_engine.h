#pragma once
// The engine this build embeds in place of the real UI engine, which is not built for Windows
// here. Its view is a child window in the dark theme's canvas colour with the product name; its
// frames, channel deliveries and replies go through the Win32 message loop like a real engine's;
// at the other end of its messenger a small application answers and records what the program
// sends. Tests script its failures, its DPI and its top-level window hook.

#include <windows.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host_engine.h"
#include "quillmarsh/engine/in_process_messenger.h"
#include "quillmarsh/engine/method_channel.h"

namespace quillmarsh::host {

inline constexpr wchar_t kStubViewClassName[] = L"Quillmarsh_Stub_Engine_View";
inline constexpr wchar_t kStubTaskClassName[] = L"Quillmarsh_Stub_Engine_Tasks";
inline constexpr wchar_t kStubViewText[] = L"Quillmarsh";
// The dark theme's canvas and primary text colours (0xRRGGBB).
inline constexpr DWORD kStubCanvasRgb = 0x0B1418;
inline constexpr DWORD kStubTextRgb = 0xF4F8FA;

// Where a draining application puts the links it takes from the program.
struct StubLinkSink {
  // Each link once, by its id; nothing set: the application does not drain.
  std::function<void(const std::string& id, const std::string& uri)> onLink;
  // Acknowledge what it took, so that the links leave the program's queue.
  bool acknowledge = false;
};

// The application's end of the channels: it calls the phone-links methods on request and records
// what the program sends it. With a link sink it drains like the real application: it asks for
// the pending links once it runs (`post` delivers that first call from the loop) and again at each
// "available".
class StubApplication {
 public:
  explicit StubApplication(BinaryMessenger& messenger, StubLinkSink links = {}, PostTask post = {});

  // Asks for the pending links and hands each new one to the sink.
  void drainPendingLinks();

  // Calls "getPending", "acknowledge", "chooseDefault" (or anything else) on the phone-links
  // channel; the result arrives through the message loop.
  void callPhoneLinks(const std::string& method, EncodableValue arguments,
                      MethodChannel::ResultCallback onResult);

  // What the program invoked, in order of arrival: "available" on the phone-links channel;
  // "willSleep" and "didWake" on the power-events channel.
  const std::vector<std::string>& phoneLinkNotices() const { return phoneLinkNotices_; }
  const std::vector<std::string>& powerEvents() const { return powerEvents_; }

 private:
  MethodChannel phoneLinks_;
  MethodChannel powerEventsChannel_;
  StubLinkSink links_;
  std::set<std::string> seenLinkIds_;
  std::vector<std::string> phoneLinkNotices_;
  std::vector<std::string> powerEvents_;
};

// What a test scripts.
struct StubEngineScript {
  bool failCreate = false;   // the factory answers no view controller
  bool withoutView = false;  // the view controller has an engine but no view
  std::optional<UINT> dpi;   // else the monitor's (GetDpiForMonitor)
  // The application's drain; by default it does not drain.
  StubLinkSink links;
  // The top-level window hook; by default it handles nothing.
  std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)> hook;
};

// What the stub saw, across all its view controllers.
struct StubEngineLog {
  int viewControllers = 0;
  EngineProject project;                    // of the latest view controller
  std::vector<std::string> registrarNames;  // of the latest view controller, in order
  std::vector<UINT> hookMessages;           // every message offered to the hook
  int frames = 0;
  int redraws = 0;
  int fontReloads = 0;
};

class StubViewController;

class StubHostEngine final : public HostEngine {
 public:
  StubHostEngine();
  ~StubHostEngine() override;

  std::unique_ptr<EngineViewController> createViewController(int width, int height,
                                                             const EngineProject& project) override;
  UINT dpiForMonitor(HMONITOR monitor) override;

  StubEngineScript script;
  const StubEngineLog& log() const { return log_; }
  // The application of the living view controller; nothing when none lives.
  StubApplication* application();
  // The living view controller's view window; nothing when none lives.
  HWND viewWindow() const;

 private:
  friend class StubViewController;
  StubViewController* living_ = nullptr;
  StubEngineLog log_;
};

}  // namespace quillmarsh::host
