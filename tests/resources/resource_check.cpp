// Reads agent.exe's embedded resources back the way Explorer and Windows do
// (GetFileVersionInfoW, VerQueryValueW, FindResourceW) and checks them
// against version_info.h, which CMake writes from the project's version.
// Usage: resource-check.exe <path of agent.exe>. Exit status 0 when all hold.
#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "version_info.h"

namespace {

// Failed checks are counted rather than ending the run, so one run reports as many problems as it
// can reach; wmain turns any count above zero into exit status 1.
int failures = 0;

std::wstring widen(std::string_view utf8) {
  // The first call only measures and the second fills the string. The length is passed explicitly,
  // so no terminator is counted: "1.2.3" gives n = 5. Empty input gives n = 0 and an empty result.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

void check(bool ok, const wchar_t* what) {
  std::fwprintf(stdout, L"%ls: %ls\n", ok ? L"ok  " : L"FAIL", what);
  if (!ok) failures++;
}

// One string of the version information, in the block of its first translation.
std::wstring versionString(const std::vector<char>& info, const wchar_t* name) {
  struct Translation {
    WORD language;
    WORD codePage;
  };
  Translation* translation = nullptr;
  UINT size = 0;
  // The size is tested before the pair is read, since the block may be missing or too short. The
  // empty string returned then differs from any non-empty expected text, so the caller's check
  // fails.
  if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                      &size) ||
      size < sizeof(Translation)) {
    return {};
  }
  wchar_t key[64];
  // Both numbers become four hex digits, zero-padded, as the block's name requires: language
  // 0x0412 with code page 0x04b0 gives \StringFileInfo\041204b0\FileVersion. The longest name
  // asked for, OriginalFilename, makes 41 characters, which fits the 64.
  std::swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language, translation->codePage,
                name);
  wchar_t* value = nullptr;
  if (!VerQueryValueW(info.data(), key, reinterpret_cast<void**>(&value), &size) || value == nullptr)
    return {};
  // The value points into info, so it is copied, up to its terminator.
  return std::wstring(value);
}

void checkVersionInfo(const wchar_t* exe) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(exe, &ignored);
  check(size != 0, L"the file has version information");
  if (size == 0) return;
  std::vector<char> info(size);
  if (!GetFileVersionInfoW(exe, 0, size, info.data())) {
    check(false, L"GetFileVersionInfoW reads it");
    return;
  }

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  // The order matters: fixed is dereferenced only once the query has succeeded and the size covers
  // the whole structure.
  bool haveFixed = VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) &&
                   fixedSize >= sizeof(VS_FIXEDFILEINFO) && fixed->dwSignature == 0xFEEF04BD;
  check(haveFixed, L"fixed version information present");
  if (haveFixed) {
    // MAKELONG takes the low word first. Version 1.2.3 gives high = 0x00010002 and low =
    // 0x00030000, with the fourth part of the version being 0.
    const DWORD high = MAKELONG(AGENT_VERSION_MINOR, AGENT_VERSION_MAJOR);
    const DWORD low = MAKELONG(0, AGENT_VERSION_PATCH);
    check(fixed->dwFileVersionMS == high && fixed->dwFileVersionLS == low, L"file version is the project's");
    check(fixed->dwProductVersionMS == high && fixed->dwProductVersionLS == low,
          L"product version is the project's");
    check(fixed->dwFileType == VFT_APP, L"file type is an application");
  }

  const std::wstring version = widen(AGENT_VERSION_TEXT);
  check(versionString(info, L"FileVersion") == version, L"FileVersion text is the project's version");
  check(versionString(info, L"ProductVersion") == version, L"ProductVersion text is the project's version");
  check(versionString(info, L"ProductName") == widen(AGENT_PRODUCT_NAME),
        L"ProductName (Korean) reads back whole");
  check(versionString(info, L"FileDescription") == widen(AGENT_FILE_DESCRIPTION),
        L"FileDescription (Korean) reads back whole");
  check(versionString(info, L"OriginalFilename") == widen(AGENT_ORIGINAL_FILENAME), L"OriginalFilename");
}

// The manifest and the icon, read as the loader and the shell find them.
void checkManifestAndIcon(const wchar_t* exe) {
  // Mapped as data, the program is not run and its DllMain or imports are not processed, yet
  // FindResourceW still works on it.
  HMODULE image = LoadLibraryExW(exe, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  check(image != nullptr, L"the file loads as a resource image");
  if (image == nullptr) return;

  HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  std::string manifest;
  if (found != nullptr) {
    HGLOBAL loaded = LoadResource(image, found);
    const char* bytes = loaded != nullptr ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    // The resource carries no terminator to rely on, so its size sets the length. The copy lets
    // the text outlive FreeLibrary.
    if (bytes != nullptr) manifest.assign(bytes, SizeofResource(image, found));
  }
  // A manifest that was not found stays empty, so this check and the two searches below all fail
  // without a special case.
  check(!manifest.empty(), L"application manifest at id 1");
  check(manifest.find("level=\"asInvoker\"") != std::string::npos, L"manifest asks for no elevation");
  check(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}") != std::string::npos,
        L"manifest declares Windows 10 and 11");

  check(FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)) != nullptr,  // RT_GROUP_ICON
        L"icon group at id 1");
  FreeLibrary(image);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fwprintf(stderr, L"usage: resource-check.exe <agent.exe>\n");
    // Status 2 keeps wrong usage apart from failed checks, which give 1.
    return 2;
  }
  checkVersionInfo(argv[1]);
  checkManifestAndIcon(argv[1]);
  return failures == 0 ? 0 : 1;
}
