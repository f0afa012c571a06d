#include "program_entry.h"

#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <iostream>
#include <utility>

#include "command_line.h"
#include "stub_engine.h"

namespace quillmarsh::host {
namespace {

std::string WideToUtf8(const wchar_t* text) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  return ToUtf8(reinterpret_cast<const char16_t*>(text));
}

// Reopens `stream` on the console's output device; when that fails, its descriptor becomes a copy
// of standard output's.
void ReopenOnConsole(FILE* stream, int descriptor) {
  FILE* reopened = nullptr;
  if (_wfreopen_s(&reopened, L"CONOUT$", L"w", stream) != 0 || reopened == nullptr) {
    _dup2(_fileno(stdout), descriptor);
  }
}

}  // namespace

EngineProject MakeEngineProject(std::vector<std::string> entryArguments) {
  EngineProject project;
  project.assetsPath = kEngineAssetsPath;
  project.icuDataPath = kEngineIcuDataPath;
  project.applicationLibraryPath = kEngineApplicationLibraryPath;
  project.entryArguments = std::move(entryArguments);
  return project;
}

std::vector<std::string> CommandLineArgumentsUtf8() {
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* split = CommandLineToArgvW(GetCommandLineW(), &count);
  if (split == nullptr) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(WideToUtf8(split[i]));
  LocalFree(split);
  return arguments;
}

void OpenDebugConsole() {
  if (!AllocConsole()) return;
  ReopenOnConsole(stdout, 1);
  ReopenOnConsole(stderr, 2);
  std::ios::sync_with_stdio();
  // The stub engine keeps no output streams of its own to resynchronise.
}

int RunProgram(const wchar_t* commandLineTail, ProgramServices services) {
  const HandOverServices handOver = WithDefaults(std::move(services.handOver));
  if (!services.makeEngine) {
    services.makeEngine = [] { return std::make_unique<StubHostEngine>(); };
  }

  // 1. The link; a malformed one stops the start before anything else happens.
  std::string link;
  if (!ExtractPhoneLink(WideToUtf8(commandLineTail), link)) {
    handOver.showMessageBox(nullptr, kMalformedLinkText, kProgramCaption, kProgramMessageBoxType);
    return kExitFailure;
  }

  // 2. The lock, held until this function returns on every path.
  InstanceLock lock(std::move(services.localAppData));
  switch (lock.Acquire()) {
    case InstanceLockState::Failed:
      handOver.showMessageBox(nullptr, kLockFailedText, kLockFailedCaption, kProgramMessageBoxType);
      return kExitFailure;
    case InstanceLockState::HeldElsewhere:
      return HandOverToRunningInstance(link, handOver);
    case InstanceLockState::Acquired:
      break;
  }

  // 3. A main window of an instance that holds no lock.
  if (ActivateRunningInstance(handOver.legacyWindowClass)) {
    if (!link.empty()) return HandOverToRunningInstance(link, handOver);
    return kExitSuccess;
  }

  // 4. Output to the parent's console, else to a console of its own under a debugger.
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent()) OpenDebugConsole();

  // 5. COM for the shell and the engine's plug-ins.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  // 6. The engine project; the entry arguments only for a start without a link.
  EngineProject project =
      MakeEngineProject(link.empty() ? CommandLineArgumentsUtf8() : std::vector<std::string>{});

  // 7. and 8. The main window, with the link as the first pending one.
  std::unique_ptr<HostEngine> engine = services.makeEngine();
  auto window = std::make_unique<HostWindow>(
      *engine, project, link,
      services.windowServices ? services.windowServices() : HostWindowServices{});
  if (!window->Create(kMainWindowTitle, kMainWindowOrigin, kMainWindowSize)) {
    // COM stays initialised: the process ends right after.
    window.reset();
    return kExitFailure;
  }
  // 9. Its destruction ends the loop.
  window->SetQuitOnClose(true);
  if (services.onWindowCreated) services.onWindowCreated(*window);

  // 10. The message loop.
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  // 11.
  CoUninitialize();
  window.reset();
  return kExitSuccess;
}

}  // namespace quillmarsh::host
