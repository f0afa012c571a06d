#pragma once
// The UI engine as the Windows program reaches it: the calls of the engine's embedding library
// that the main window makes, in Win32 terms. A build with the real engine supplies them over its
// embedding library; this build supplies the stub engine (stub_engine.h), since the application
// library and its UI toolkit are not built for Windows here.

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmarsh/engine/method_channel.h"
#include "quillmarsh/engine/plugin_registrar.h"

namespace quillmarsh::host {

// What the engine is created from: paths relative to the program's folder, and the arguments its
// entry routine receives.
struct EngineProject {
  std::wstring assetsPath;
  std::wstring icuDataPath;
  std::wstring applicationLibraryPath;
  std::vector<std::string> entryArguments;  // UTF-8
};

// A running engine.
class EngineInstance {
 public:
  virtual ~EngineInstance() = default;
  // The engine's end of the channels to the application.
  virtual BinaryMessenger& messenger() = 0;
  // The registrar for a native plug-in's registration name.
  virtual PluginRegistrar& registrarForPlugin(const std::string& name) = 0;
  // Calls `callback` once, after the engine has drawn its next frame.
  virtual void setNextFrameCallback(std::function<void()> callback) = 0;
  virtual void reloadSystemFonts() = 0;
};

// The engine's view: a native window that the main window takes as its child content.
class EngineView {
 public:
  virtual ~EngineView() = default;
  virtual HWND nativeWindow() const = 0;
  virtual void forceRedraw() = 0;
};

// Owns the engine and its view; releasing it ends both.
class EngineViewController {
 public:
  virtual ~EngineViewController() = default;
  // Either can be missing when the engine failed to start.
  virtual EngineInstance* engine() = 0;
  virtual EngineView* view() = 0;
  // The top-level window's messages, offered to the engine (and through it to the plug-ins)
  // before the window handles them; a result means the engine handled the message.
  virtual std::optional<LRESULT> handleTopLevelWindowMessage(HWND window, UINT message,
                                                             WPARAM wparam, LPARAM lparam) = 0;
};

// The engine's embedding library.
class HostEngine {
 public:
  virtual ~HostEngine() = default;
  // A view controller of `width` × `height` physical pixels; nothing when it cannot be made.
  virtual std::unique_ptr<EngineViewController> createViewController(
      int width, int height, const EngineProject& project) = 0;
  // The monitor's DPI (96 is 100 %).
  virtual UINT dpiForMonitor(HMONITOR monitor) = 0;
};

}  // namespace quillmarsh::host
