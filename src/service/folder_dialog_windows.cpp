// The folder dialog on Windows: the shell's folder picker (IFileOpenDialog with FOS_PICKFOLDERS),
// owned by a hidden topmost window so that it opens above every other window.
#include "service/folder_dialog.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>

#include <string>

#include "core/error.hpp"
#include "core/wide_text_windows.hpp"

#ifdef _MSC_VER
#pragma comment(lib, "ole32.lib")
#pragma comment(lib, "shell32.lib")
#endif

namespace zuno::service {
namespace {

using core::widen;
using core::narrow;

// Shows the picker on the calling thread and turns its outcome into JSON. Failed steps that matter
// go through fail, which throws with the HRESULT as a decimal number. The throw lands in the catch
// block, which cleans up and passes it on. Both ways out release the dialog first, then the owner
// window, then COM, because the dialog must be gone before COM is shut down.
[[noreturn]] void fail(HRESULT hr) {
  throw core::Error(core::ErrorKind::unavailable,
                    std::string(FOLDER_DIALOG_FAILED) + "（错误 " + std::to_string(hr) + "）");
}

}  // namespace

core::Json choose_folder_dialog(std::string_view prompt, std::string_view start_path) {
  const std::string start = folder_dialog_start(start_path);
  HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // S_FALSE (COM already set up on this thread) also counts as success and needs its own
  // CoUninitialize; a failed call must not be balanced.
  const bool uninit = SUCCEEDED(init);
  HWND owner = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP, 0, 0, 0,
                               0, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  IFileOpenDialog* dialog = nullptr;
  core::Json answer;
  try {
    HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_PPV_ARGS(&dialog));
    if (FAILED(hr)) fail(hr);
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    // Keeps out virtual folders, which have no file system path to ask for below.
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_PATHMUSTEXIST | FOS_FORCEFILESYSTEM);
    const std::wstring title = widen(prompt);
    dialog->SetTitle(title.c_str());
    IShellItem* folder = nullptr;
    const std::wstring wide_start = widen(start);
    // The start folder is optional: if no shell item can be made from it, the dialog still opens.
    if (SUCCEEDED(SHCreateItemFromParsingName(wide_start.c_str(), nullptr, IID_PPV_ARGS(&folder)))) {
      dialog->SetFolder(folder);
      folder->Release();
    }
    if (owner) SetForegroundWindow(owner);
    hr = dialog->Show(owner);
    // Cancelling arrives as a failed HRESULT, so it has to be tested before FAILED.
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
      answer = {{"cancelled", true}};
    } else if (FAILED(hr)) {
      fail(hr);
    } else {
      IShellItem* item = nullptr;
      hr = dialog->GetResult(&item);
      if (FAILED(hr)) fail(hr);
      PWSTR chosen = nullptr;
      hr = item->GetDisplayName(SIGDN_FILESYSPATH, &chosen);
      // Released before the check, so that a failure does not leak the item.
      item->Release();
      if (FAILED(hr)) fail(hr);
      answer = {{"path", narrow(chosen)}};
      // The shell allocates this text with the COM task allocator, and the caller has to free it.
      CoTaskMemFree(chosen);
    }
  } catch (...) {
    if (dialog) dialog->Release();
    if (owner) DestroyWindow(owner);
    if (uninit) CoUninitialize();
    throw;
  }
  dialog->Release();
  if (owner) DestroyWindow(owner);
  if (uninit) CoUninitialize();
  return answer;
}

}  // namespace zuno::service
