// The resources of the built Quillmarsh.exe, read back through the resource and version APIs:
// icon group 101 with its nine 32-bit sizes, the manifest's settings, the version block.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "win32_test_support.h"

namespace quillmarsh::host {
namespace {

// Checks the resources built into the program file beside the tests, without running it. The icon
// and manifest tests open the file through ProgramImage, which copies each resource out as bytes;
// the version test works on a separately loaded block that VersionText reads as well. Size and
// null checks use ASSERT so that a test stops before it casts or indexes data that isn't there,
// while plain value comparisons use EXPECT and let the rest run.
std::wstring ProgramPath() {
  return testing::ThisProgramsFolder() + L"Quillmarsh.exe";
}

// The program's image, loaded for its resources only.
class ProgramImage {
 public:
  // Mapped as data, the program's entry point doesn't run and its imports aren't resolved. A
  // failed load leaves a null module, so each test checks module() before reading from it.
  ProgramImage()
      : module_(LoadLibraryExW(ProgramPath().c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~ProgramImage() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  // A copy would hold the same handle and free it a second time.
  ProgramImage(const ProgramImage&) = delete;
  ProgramImage& operator=(const ProgramImage&) = delete;

  HMODULE module() const { return module_; }
  // Returns an empty string both for a missing resource and for one that can't be locked. The
  // explicit size keeps embedded NULs, which binary icon data contains, and the copy stays valid
  // after the module is freed.
  std::string Resource(LPCWSTR type, LPCWSTR name) const {
    HRSRC found = FindResourceW(module_, name, type);
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    const auto* bytes = static_cast<const char*>(LockResource(loaded));
    return bytes != nullptr ? std::string(bytes, SizeofResource(module_, found)) : std::string();
  }

 private:
  HMODULE module_;
};

#pragma pack(push, 2)
struct IconGroupHeader {
  std::uint16_t reserved;
  std::uint16_t type;
  std::uint16_t count;
};
// Two-byte packing makes this 14 bytes, with id at offset 12; default alignment would pad it to 16
// and put every entry after the first at the wrong offset.
struct IconGroupEntry {
  std::uint8_t width;
  std::uint8_t height;
  std::uint8_t colours;
  std::uint8_t reserved;
  std::uint16_t planes;
  std::uint16_t bitCount;
  std::uint32_t bytes;
  std::uint16_t id;
};
#pragma pack(pop)

TEST(ProgramResources, IconGroup101HoldsNine32BitSizes) {
  ProgramImage image;
  ASSERT_NE(image.module(), nullptr);
  const std::string group = image.Resource(RT_GROUP_ICON, MAKEINTRESOURCEW(101));
  ASSERT_GE(group.size(), sizeof(IconGroupHeader));
  const auto* header = reinterpret_cast<const IconGroupHeader*>(group.data());
  EXPECT_EQ(header->type, 1);
  ASSERT_EQ(header->count, 9);
  // Nine entries give 6 + 9 * 14 = 132 bytes; the exact match keeps the loop below inside the
  // data.
  ASSERT_EQ(group.size(), sizeof(IconGroupHeader) + 9 * sizeof(IconGroupEntry));
  const auto* entries =
      reinterpret_cast<const IconGroupEntry*>(group.data() + sizeof(IconGroupHeader));
  std::vector<int> sizes;
  for (int i = 0; i < 9; ++i) {
    const IconGroupEntry& entry = entries[i];
    // A byte can't hold 256, so the format stores that size as 0.
    const int width = entry.width == 0 ? 256 : entry.width;
    const int height = entry.height == 0 ? 256 : entry.height;
    EXPECT_EQ(width, height);
    EXPECT_EQ(entry.bitCount, 32) << width;
    sizes.push_back(width);
    // Each image is there and loads as an icon of its size.
    const std::string bits = image.Resource(RT_ICON, MAKEINTRESOURCEW(entry.id));
    // A missing image comes back empty and fails here, before its bytes are handed to the icon
    // loader.
    ASSERT_EQ(bits.size(), entry.bytes) << width;
    HICON icon = CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(bits.data())),
                                          static_cast<DWORD>(bits.size()), TRUE, 0x00030000, width,
                                          width, LR_DEFAULTCOLOR);
    EXPECT_NE(icon, nullptr) << width;
    if (icon != nullptr) DestroyIcon(icon);
  }
  // The sizes were collected in directory order, so this checks their ascending order too.
  EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 40, 48, 64, 128, 256}));
  // The class icon as the window loads it.
  HICON loaded = static_cast<HICON>(
      LoadImageW(image.module(), MAKEINTRESOURCEW(101), IMAGE_ICON, 32, 32, LR_DEFAULTCOLOR));
  EXPECT_NE(loaded, nullptr);
  if (loaded != nullptr) DestroyIcon(loaded);
}

TEST(ProgramResources, TheManifestAsksForInvokerRightsPerMonitorDpiAndWindows10) {
  ProgramImage image;
  ASSERT_NE(image.module(), nullptr);
  const std::string manifest = image.Resource(RT_MANIFEST, CREATEPROCESS_MANIFEST_RESOURCE_ID);
  ASSERT_FALSE(manifest.empty());
  for (const char* text : {"<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
                           ">PerMonitorV2</dpiAwareness>",
                           "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"}) {
    // The match is literal, so a change in spacing or attribute order fails even if the XML means
    // the same.
    EXPECT_NE(manifest.find(text), std::string::npos) << text;
  }
}

// The 040904e4 in the path is language 0x0409 followed by code page 0x04e4, which is 1252. A
// missing or zero-length value gives an empty string.
std::wstring VersionText(const std::vector<char>& block, const std::wstring& name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring path = L"\\StringFileInfo\\040904e4\\" + name;
  if (!VerQueryValueW(block.data(), path.c_str(), &value, &length) || length == 0) return {};
  return std::wstring(static_cast<const wchar_t*>(value));
}

TEST(ProgramResources, TheVersionBlockReads1_0_0Plus1InUsEnglish) {
  const std::wstring path = ProgramPath();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_NE(fixed, nullptr);
  // Each DWORD packs two 16-bit parts: 0x00010000 is 1.0 and the 0x00000001 below is 0.1, together
  // 1.0.0.1.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  struct Translation {
    WORD language;
    WORD codePage;
  }* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &length));
  // The length is in bytes, so 4 means exactly one language and code page pair.
  ASSERT_EQ(length, sizeof(Translation));
  EXPECT_EQ(translation->language, 0x0409);
  EXPECT_EQ(translation->codePage, 1252);

  EXPECT_EQ(VersionText(block, L"FileVersion"), L"1.0.0+1");
  EXPECT_EQ(VersionText(block, L"ProductVersion"), L"1.0.0+1");
  for (const wchar_t* name :
       {L"CompanyName", L"FileDescription", L"InternalName", L"ProductName"}) {
    EXPECT_EQ(VersionText(block, name), L"Quillmarsh") << name;
  }
  EXPECT_EQ(VersionText(block, L"OriginalFilename"), L"Quillmarsh.exe");
}

}  // namespace
}  // namespace quillmarsh::host
