/*
 * Builds a small engine whose two messenger ends both live in this process and whose deferred work
 * passes through a message-only window. StubViewController ties the parts together: its TaskRunner
 * runs messenger traffic and frame callbacks from the message loop, StubInstance gives the program
 * the host end, and StubApplication answers at the other end and may drain links. StubHostEngine
 * owns the script and the log that these parts refer to, so it has to outlive the view controllers
 * it makes. The creating thread must pump messages, or nothing posted here runs.
 */
#include "stub_engine.h"

#include <deque>
#include <memory>
#include <utility>

#include "quillmarsh/core/still_current.h"
#include "quillmarsh/engine/in_process_messenger.h"
#include "quillmarsh/engine/plugin_registrar.h"
#include "win32_window.h"

namespace quillmarsh::host {
namespace {

constexpr UINT kRunTasksMessage = WM_APP + 1;

// COLORREF keeps red in the lowest byte, the reverse of 0xRRGGBB: 0x0B1418 splits into 0x0B, 0x14
// and 0x18 and comes out as 0x0018140B.
COLORREF ToColorRef(DWORD rgb) {
  return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// Work posted to the message loop: each post queues the task and posts a message to a
// message-only window, whose handling runs what was queued. Tasks left when the runner goes are
// dropped.
class TaskRunner {
 public:
  TaskRunner() {
    // Registered once per process, however many runners are made. A failure is remembered too:
    // later runners then have no window and post() drops their tasks.
    static const bool registered = [] {
      WNDCLASSW windowClass{};
      windowClass.lpfnWndProc = WindowProc;
      windowClass.hInstance = GetModuleHandleW(nullptr);
      windowClass.lpszClassName = kStubTaskClassName;
      return RegisterClassW(&windowClass) != 0;
    }();
    if (!registered) return;
    window_ = CreateWindowExW(0, kStubTaskClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    if (window_ != nullptr) {
      // Messages sent while the window is being created arrive before this pointer is set, which
      // is why WindowProc falls back to the default handling and checks for null.
      SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
  }
  ~TaskRunner() {
    if (window_ != nullptr) DestroyWindow(window_);
  }
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  void post(std::function<void()> task) {
    if (window_ == nullptr) return;
    tasks_.push_back(std::move(task));
    // Two posts before the loop turns make two messages: the first runs both tasks, the second
    // finds an empty queue and does nothing.
    PostMessageW(window_, kRunTasksMessage, 0, 0);
  }

  PostTask poster() {
    // The returned function holds a bare pointer to this runner, so whoever keeps it must not call
    // it after the runner has gone.
    return [this](std::function<void()> task) { post(std::move(task)); };
  }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kRunTasksMessage) {
      auto* self = reinterpret_cast<TaskRunner*>(GetWindowLongPtrW(window, GWLP_USERDATA));
      if (self != nullptr) self->runQueued();
      return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  // Runs what was queued before this turn; later posts come with messages of their own. A task
  // may release the runner itself (a reply that ends the engine): the batch is then dropped.
  void runQueued() {
    std::deque<std::function<void()>> batch;
    batch.swap(tasks_);
    // The batch and the ticket are locals, so the loop can still test them and stop after a task
    // has destroyed the runner and its members.
    const core::Lifetime::Ticket wanted = lifetime_.ticket();
    while (!batch.empty() && wanted) {
      // Taken out of the batch before it runs, so that the task and what it captured stay alive
      // until its call returns.
      auto task = std::move(batch.front());
      batch.pop_front();
      task();
    }
  }

  HWND window_ = nullptr;
  std::deque<std::function<void()>> tasks_;
  core::Lifetime lifetime_;
};

LRESULT CALLBACK ViewWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT fills every pixel
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      RECT client{};
      GetClientRect(window, &client);
      HBRUSH canvas = CreateSolidBrush(ToColorRef(kStubCanvasRgb));
      FillRect(dc, &client, canvas);
      DeleteObject(canvas);
      // A negative height asks for a character height of 32 pixels, without the extra leading of a
      // cell height; it does not grow with the DPI.
      HFONT font = CreateFontW(-32, 0, 0, 0, FW_SEMIBOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                               OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                               DEFAULT_PITCH | FF_SWISS, L"Segoe UI");
      HGDIOBJ previous = SelectObject(dc, font);
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, ToColorRef(kStubTextRgb));
      DrawTextW(dc, kStubViewText, -1, &client, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      // A font still selected into a device context cannot be deleted, so the previous one goes
      // back first; otherwise each paint would leak a font.
      SelectObject(dc, previous);
      DeleteObject(font);
      EndPaint(window, &paint);
      return 0;
    }
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

HWND CreateViewWindow(int width, int height) {
  static const bool registered = [] {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = ViewWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = kStubViewClassName;
    return RegisterClassW(&windowClass) != 0;
  }();
  if (!registered) return nullptr;
  // Made under the message-only parent until the main window takes it as its child content.
  return CreateWindowExW(0, kStubViewClassName, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0,
                         width, height, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
}

}  // namespace

StubApplication::StubApplication(BinaryMessenger& messenger, StubLinkSink links, PostTask post)
    : phoneLinks_(messenger, "quillmarsh.desktop/phone_links"),
      powerEventsChannel_(messenger, "quillmarsh.desktop/power_events"),
      links_(std::move(links)) {
  phoneLinks_.setMethodCallHandler([this](const MethodCall& call, MethodResultSink result) {
    phoneLinkNotices_.push_back(call.method);
    result.success();
    if (call.method == "available" && links_.onLink) drainPendingLinks();
  });
  // Put off to the loop because the program gets its messenger end from the finished view
  // controller and can have set no handler yet. Without `post`, the first drain waits for
  // "available" or a direct call.
  if (links_.onLink && post) post([this] { drainPendingLinks(); });
  powerEventsChannel_.setMethodCallHandler([this](const MethodCall& call, MethodResultSink result) {
    powerEvents_.push_back(call.method);
    result.success();
  });
}

void StubApplication::drainPendingLinks() {
  callPhoneLinks("getPending", {}, [this](MethodResult result) {
    // A failed call and a result that is not a list both end the drain here, with nothing taken or
    // acknowledged.
    const EncodableList* pending = result.isSuccess() ? result.value.asList() : nullptr;
    if (pending == nullptr) return;
    EncodableList taken;
    for (const EncodableValue& entry : *pending) {
      const std::string* id = entry["id"].asString();
      const std::string* uri = entry["uri"].asString();
      // An entry lacking either text is passed over and not acknowledged.
      if (id == nullptr || uri == nullptr) continue;
      // The id is remembered across drains, while the acknowledgement covers repeats as well. If
      // "a" comes back in a second drain, onLink is not called again, but "a" is acknowledged
      // again, so a repeat can still leave the queue.
      if (seenLinkIds_.insert(*id).second) links_.onLink(*id, *uri);
      taken.push_back(*id);
    }
    if (links_.acknowledge && !taken.empty()) {
      callPhoneLinks("acknowledge", std::move(taken), [](MethodResult) {});
    }
  });
}

void StubApplication::callPhoneLinks(const std::string& method, EncodableValue arguments,
                                     MethodChannel::ResultCallback onResult) {
  phoneLinks_.invokeMethod(method, std::move(arguments), std::move(onResult));
}

class StubView final : public EngineView {
 public:
  StubView(HWND window, StubEngineLog& log) : window_(window), log_(log) {}
  // The view owns the window it was given and destroys it, even after the main window has become
  // its parent.
  ~StubView() override { DestroyWindow(window_); }

  HWND nativeWindow() const override { return window_; }
  void forceRedraw() override {
    ++log_.redraws;
    // This marks the whole window for a later WM_PAINT, so the redraw count tells of requests and
    // not of finished paints.
    InvalidateRect(window_, nullptr, TRUE);
  }

 private:
  HWND window_;
  StubEngineLog& log_;
};

class StubInstance final : public EngineInstance {
 public:
  StubInstance(TaskRunner& runner, BinaryMessenger& messenger, StubEngineLog& log)
      : runner_(runner), messenger_(messenger), registry_(messenger), log_(log) {}

  BinaryMessenger& messenger() override { return messenger_; }
  PluginRegistrar& registrarForPlugin(const std::string& name) override {
    PluginRegistrar& registrar = registry_.registrarForPlugin(name);
    // The whole list is replaced at each request, so the log shows the names of the instance asked
    // last and not a sum over instances.
    log_.registrarNames = registry_.names();
    return registrar;
  }
  void setNextFrameCallback(std::function<void()> callback) override {
    // A hidden window is never painted: the frame is reported from the loop instead.
    runner_.post([this, callback = std::move(callback)] {
      // Counted before the call, so the callback already sees its own frame in the log.
      ++log_.frames;
      callback();
    });
  }
  void reloadSystemFonts() override { ++log_.fontReloads; }

 private:
  TaskRunner& runner_;
  BinaryMessenger& messenger_;
  PluginRegistry registry_;
  StubEngineLog& log_;
};

class StubViewController final : public EngineViewController {
 public:
  StubViewController(StubHostEngine& owner, int width, int height)
      : owner_(owner),
        messengers_(runner_.poster()),
        instance_(runner_, messengers_.host(), owner.log_),
        application_(messengers_.application(), owner.script.links, runner_.poster()) {
    if (!owner.script.withoutView) {
      // A window that could not be made leaves view() null, just as the script's withoutView does.
      if (HWND window = CreateViewWindow(width, height)) {
        view_ = std::make_unique<StubView>(window, owner.log_);
      }
    }
    owner_.living_ = this;
  }
  ~StubViewController() override {
    // With two controllers alive, the later one is the living one; destroying the earlier one must
    // not clear that pointer.
    if (owner_.living_ == this) owner_.living_ = nullptr;
  }

  EngineInstance* engine() override { return &instance_; }
  EngineView* view() override { return view_.get(); }
  std::optional<LRESULT> handleTopLevelWindowMessage(HWND window, UINT message, WPARAM wparam,
                                                     LPARAM lparam) override {
    // Recorded before the hook runs, so messages the hook declines are in the log as well. An
    // empty optional means the message was not handled.
    owner_.log_.hookMessages.push_back(message);
    if (owner_.script.hook) return owner_.script.hook(window, message, wparam, lparam);
    return std::nullopt;
  }

  StubApplication& application() { return application_; }

 private:
  StubHostEngine& owner_;
  // The order of these members matters. The messengers, the instance and the application are built
  // on the runner, so it comes before them and is destroyed after them; the view, declared last,
  // goes first and takes its window with it.
  TaskRunner runner_;
  InProcessMessengerPair messengers_;
  StubInstance instance_;
  StubApplication application_;
  std::unique_ptr<StubView> view_;
};

StubHostEngine::StubHostEngine() = default;
StubHostEngine::~StubHostEngine() = default;

std::unique_ptr<EngineViewController> StubHostEngine::createViewController(
    int width, int height, const EngineProject& project) {
  // A scripted failure returns before the log is touched, so it does not count as a view
  // controller.
  if (script.failCreate) return nullptr;
  ++log_.viewControllers;
  log_.project = project;
  return std::make_unique<StubViewController>(*this, width, height);
}

UINT StubHostEngine::dpiForMonitor(HMONITOR monitor) {
  // The scripted value answers for any monitor, whichever handle is passed.
  if (script.dpi) return *script.dpi;
  return SystemMonitorDpi(monitor);
}

StubApplication* StubHostEngine::application() {
  // The controller owns the application, so the pointer is good only until that controller is
  // destroyed.
  return living_ != nullptr ? &living_->application() : nullptr;
}

HWND StubHostEngine::viewWindow() const {
  if (living_ == nullptr || living_->view() == nullptr) return nullptr;
  return living_->view()->nativeWindow();
}

}  // namespace quillmarsh::host
