// The program Quillmarsh.exe: the GUI entry point over RunProgram.
//
// This build hosts the stub engine. Its application can be told, for tests that start the
// program as a real process, to drain the links the program receives into a file:
//   QUILLMARSH_STUB_LINK_FILE          the file that gets one "id<TAB>link" line per link
//   QUILLMARSH_STUB_ACKNOWLEDGE_LINKS  "1": the application acknowledges what it took
// and QUILLMARSH_LEGACY_WINDOW_CLASS sets the legacy host-window class (empty: none).
#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include "program_entry.h"
#include "stub_engine.h"

namespace {

std::optional<std::wstring> EnvironmentText(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  if (length == 0 || length >= size) return std::nullopt;
  value.resize(length);
  return value;
}

void AppendLine(const std::wstring& path, const std::string& line) {
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
  using namespace quillmarsh::host;
  ProgramServices services;
  services.makeEngine = [] {
    auto engine = std::make_unique<StubHostEngine>();
    if (const std::optional<std::wstring> file = EnvironmentText(L"QUILLMARSH_STUB_LINK_FILE")) {
      engine->script.links.onLink = [path = *file](const std::string& id, const std::string& uri) {
        AppendLine(path, id + "\t" + uri + "\n");
      };
      engine->script.links.acknowledge =
          EnvironmentText(L"QUILLMARSH_STUB_ACKNOWLEDGE_LINKS") == std::wstring(L"1");
    }
    return engine;
  };
  if (const std::optional<std::wstring> legacy =
          EnvironmentText(L"QUILLMARSH_LEGACY_WINDOW_CLASS")) {
    services.handOver.legacyWindowClass = *legacy;
  }
  return RunProgram(commandLine, std::move(services));
}
