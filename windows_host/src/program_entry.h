#pragma once
// The program's start-up, from the command-line tail to the end of the message loop: the phone
// link, the single-instance lock, the hand-over to a running instance, the console, COM, the
// engine project and the main window. wWinMain is a thin call of RunProgram; the seams let every
// path run in-process too.

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_engine.h"
#include "host_window.h"
#include "instance_lock.h"
#include "running_instance.h"

namespace quillmarsh::host {

inline constexpr wchar_t kMalformedLinkText[] =
    L"The phone link is malformed. Use the dialer instead.";
inline constexpr wchar_t kLockFailedText[] = L"The app could not secure its single-instance lock.";
inline constexpr wchar_t kLockFailedCaption[] = L"Quillmarsh could not start";

// The main window request, in logical pixels.
inline constexpr wchar_t kMainWindowTitle[] = L"Quillmarsh";
inline constexpr Win32Window::Point kMainWindowOrigin{10, 10};
inline constexpr Win32Window::Size kMainWindowSize{1280, 910};

// The engine project's paths, relative to the program's folder.
inline constexpr wchar_t kEngineAssetsPath[] = L"data\\assets";
inline constexpr wchar_t kEngineIcuDataPath[] = L"data\\icudtl.dat";
inline constexpr wchar_t kEngineApplicationLibraryPath[] = L"data\\app.so";

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;

struct ProgramServices {
  // The engine's embedding library; the stub engine by default.
  std::function<std::unique_ptr<HostEngine>()> makeEngine;
  // The lock's folder; KnownLocalAppDataFolder by default.
  LocalAppDataFolder localAppData;
  // Message boxes, the retry wait and the legacy window class (empty by default).
  HandOverServices handOver;
  // The main window's own seams.
  std::function<HostWindowServices()> windowServices;
  // Called once the main window exists and quit-on-close is set, before the loop runs.
  std::function<void(HostWindow&)> onWindowCreated;
};

// The engine project: "data" with the asset folder, "icudtl.dat" and "app.so"; the entry
// arguments only when given.
EngineProject MakeEngineProject(std::vector<std::string> entryArguments);

// The process's arguments after the program path, each as UTF-8, split by the shell's rules from
// the full command line; empty when the split fails.
std::vector<std::string> CommandLineArgumentsUtf8();

// A console of its own for a program started under a debugger: standard output and error on
// "CONOUT$" (else duplicated from standard output), the stream objects resynchronised.
void OpenDebugConsole();

// The whole start-up; returns the exit code.
int RunProgram(const wchar_t* commandLineTail, ProgramServices services = {});

}  // namespace quillmarsh::host
