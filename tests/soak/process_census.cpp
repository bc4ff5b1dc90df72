// Counts what a running Windows process holds, for the soak test under Wine:
// its handles, its threads, and the processes it started that still run.
// Handles are counted in the system's handle list (NtQuerySystemInformation,
// SystemHandleInformation): Wine answers GetProcessHandleCount with 0, and
// the per-process figure of SystemProcessInformation with the size of the
// handle table rather than the handles in it.
// Prints one JSON line: {"pid":N,"handles":N,"threads":N,"children":["name",...]}
// or {"pid":0} when no process of that name runs.
//
// Usage: process-census.exe [executable name, default agent.exe]
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// The layout the system list uses, 64-bit.
struct HandleEntry {
  ULONG ownerPid;
  BYTE objectType;
  BYTE flags;
  USHORT value;
  PVOID object;
  ULONG access;
};
struct HandleList {
  ULONG count;
  HandleEntry entries[1];
};

constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
using QuerySystemInformation = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);

// The number of handles that pid holds, or -1 when the list cannot be had.
long handleCount(DWORD pid) {
  const auto query = reinterpret_cast<QuerySystemInformation>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return -1;
  std::vector<BYTE> buffer(1 << 16);
  ULONG needed = 0;
  LONG status;
  while ((status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                         &needed)) == kInfoLengthMismatch) {
    buffer.resize(buffer.size() * 2);
  }
  if (status != 0) return -1;
  const auto* list = reinterpret_cast<const HandleList*>(buffer.data());
  long count = 0;
  for (ULONG i = 0; i < list->count; ++i) {
    if (list->entries[i].ownerPid == pid) ++count;
  }
  return count;
}

std::string toUtf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

std::vector<PROCESSENTRY32W> processes() {
  std::vector<PROCESSENTRY32W> all;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return all;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    all.push_back(entry);
  CloseHandle(snapshot);
  return all;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* name = argc > 1 ? argv[1] : L"agent.exe";
  const std::vector<PROCESSENTRY32W> all = processes();
  const PROCESSENTRY32W* target = nullptr;
  for (const PROCESSENTRY32W& p : all) {
    if (_wcsicmp(p.szExeFile, name) == 0) target = &p;
  }
  if (target == nullptr) {
    std::printf("{\"pid\":0}\n");
    return 0;
  }
  const long handles = handleCount(target->th32ProcessID);
  if (handles < 0) {
    std::fprintf(stderr, "process-census: cannot read the system's handle list\n");
    return 1;
  }
  std::string children;
  for (const PROCESSENTRY32W& p : all) {
    if (p.th32ParentProcessID != target->th32ProcessID) continue;
    if (!children.empty()) children += ",";
    children += "\"" + toUtf8(p.szExeFile) + "\"";
  }
  std::printf("{\"pid\":%lu,\"handles\":%ld,\"threads\":%lu,\"children\":[%s]}\n",
              static_cast<unsigned long>(target->th32ProcessID), handles,
              static_cast<unsigned long>(target->cntThreads), children.c_str());
  return 0;
}
