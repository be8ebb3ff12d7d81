/*
 * Loads each media library by file name, binds its entry points into the dyn pointers and checks
 * its major version, keeping per-library state (handle, bound flag, name override) under one
 * recursive lock. LibraryTable ties each TLibrary to its file name and to the bind and unbind
 * routines that LIBRARY_PROCS generates from the entry lists. Load opens the handle and then
 * binds; a failure at either step leaves the library fully unloaded, with the reason in
 * LastErrMsg. Unload clears the pointers before freeing the handle, and the unit's shut-down
 * leaves the modules mapped.
 */
#include "FFLoad.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "FFLog.h"
#include "MyUtils.h"
#include "SDL2Stubs.h"

namespace dyn {
// Each entry becomes one null-initialised pointer in dyn, so a name may appear in only one list; F
// pointers take the exact prototype of the header's declaration.
#define DYN_DEFINE_F(name, opt) decltype(&::name) name = nullptr;
#define DYN_DEFINE_T(name, sym, type, opt) type name = nullptr;
AVUTIL_ENTRIES(DYN_DEFINE_F, DYN_DEFINE_T)
SWSCALE_ENTRIES(DYN_DEFINE_F, DYN_DEFINE_T)
SWRESAMPLE_ENTRIES(DYN_DEFINE_F, DYN_DEFINE_T)
AVCODEC_ENTRIES(DYN_DEFINE_F, DYN_DEFINE_T)
AVFORMAT_ENTRIES(DYN_DEFINE_F, DYN_DEFINE_T)
AVFILTER_ENTRIES(DYN_DEFINE_F, DYN_DEFINE_T)
AVDEVICE_ENTRIES(DYN_DEFINE_F, DYN_DEFINE_T)
MYUTIL_ENTRIES(DYN_DEFINE_F, DYN_DEFINE_T)
SDL2_ENTRIES(DYN_DEFINE_F, DYN_DEFINE_T)
SOUNDTOUCH_ENTRIES(DYN_DEFINE_F, DYN_DEFINE_T)
MFX_ENTRIES(DYN_DEFINE_F, DYN_DEFINE_T)
#undef DYN_DEFINE_F
#undef DYN_DEFINE_T
} // namespace dyn

TFFLoader* LibraryLoader = nullptr;
std::atomic<int> KeepLibrariesLoaded{0};

namespace {

// Loaded needs both Handle and Fixuped; a file that opened but failed to bind is closed again by
// Load.
struct TLibraryStatus {
  TPathFileName Name;     // override of the file name
  void* Handle = nullptr;
  bool Fixuped = false;
};

// Process-wide load state; libraries are loaded on the main thread, the lock
// only keeps readers on other threads (Loaded, LastErrMsg) well defined.
std::recursive_mutex gStateLock;
TLibraryStatus gStatus[LibraryCount];
std::string gLastErrMsg;
TPathFileName gLibraryPath;
// Set only while FFLoadUnitShutdown unloads everything, so FreeLibraryHandle keeps the modules
// mapped.
bool gShuttingDown = false;

// dlsym yields a void*, converted here to the pointer's own type; a missing optional symbol leaves
// p null.
template <typename P>
void Bind(const TPathFileName& lib, void* h, const char* sym, P& p, bool optional) {
  void* raw = nullptr;
  BindProcAddress(lib, h, sym, raw, optional);
  p = reinterpret_cast<P>(raw);
}

// A library of another major version has other structure layouts: refuse it.
void CheckMajor(const TPathFileName& lib, unsigned version, int expected) {
  // The major number sits above bit 16: a version of (59 << 16) | (37 << 8) | 100 gives 59.
  int found = int(version >> 16);
  if (found != expected)
    throw ELoadError(FormatText("Load library %s error(#%d): major version %d found, %d expected", lib.c_str(),
                                ENOEXEC, found, expected));
}

#define BIND_F(name, opt) Bind(lib, h, #name, dyn::name, opt);
#define BIND_T(name, sym, type, opt) Bind(lib, h, #sym, dyn::name, opt);
#define CLEAR_F(name, opt) dyn::name = nullptr;
#define CLEAR_T(name, sym, type, opt) dyn::name = nullptr;
// Generates, for one entry list, a routine that nulls all its pointers and one that binds them in
// list order; binding throws at the first missing required symbol, leaving the earlier pointers
// set until the unbind routine runs.
#define LIBRARY_PROCS(Prefix, LIST)                                        \
  void Unbind##Prefix() { LIST(CLEAR_F, CLEAR_T) }                         \
  void BindList##Prefix(const TPathFileName& lib, void* h) { LIST(BIND_F, BIND_T) }

LIBRARY_PROCS(AVUtil, AVUTIL_ENTRIES)
LIBRARY_PROCS(SWScale, SWSCALE_ENTRIES)
LIBRARY_PROCS(SWResample, SWRESAMPLE_ENTRIES)
LIBRARY_PROCS(AVCodec, AVCODEC_ENTRIES)
LIBRARY_PROCS(AVFormat, AVFORMAT_ENTRIES)
LIBRARY_PROCS(AVFilter, AVFILTER_ENTRIES)
LIBRARY_PROCS(AVDevice, AVDEVICE_ENTRIES)
LIBRARY_PROCS(MyUtil, MYUTIL_ENTRIES)
LIBRARY_PROCS(SDL2, SDL2_ENTRIES)
LIBRARY_PROCS(SoundTouch, SOUNDTOUCH_ENTRIES)
LIBRARY_PROCS(MFX, MFX_ENTRIES)

void BindAVUtil(const TPathFileName& lib, void* h) {
  // The whole list is bound before the version check, so a missing symbol is reported ahead of a
  // wrong major version.
  BindListAVUtil(lib, h);
  CheckMajor(lib, dyn::avutil_version(), LIBAVUTIL_VERSION_MAJOR);
}
void BindSWScale(const TPathFileName& lib, void* h) {
  BindListSWScale(lib, h);
  CheckMajor(lib, dyn::swscale_version(), LIBSWSCALE_VERSION_MAJOR);
}
void BindSWResample(const TPathFileName& lib, void* h) {
  BindListSWResample(lib, h);
  CheckMajor(lib, dyn::swresample_version(), LIBSWRESAMPLE_VERSION_MAJOR);
}
void BindAVCodec(const TPathFileName& lib, void* h) {
  BindListAVCodec(lib, h);
  CheckMajor(lib, dyn::avcodec_version(), LIBAVCODEC_VERSION_MAJOR);
}
void BindAVFormat(const TPathFileName& lib, void* h) {
  BindListAVFormat(lib, h);
  CheckMajor(lib, dyn::avformat_version(), LIBAVFORMAT_VERSION_MAJOR);
}
void BindAVFilter(const TPathFileName& lib, void* h) {
  BindListAVFilter(lib, h);
  CheckMajor(lib, dyn::avfilter_version(), LIBAVFILTER_VERSION_MAJOR);
}
void BindAVDevice(const TPathFileName& lib, void* h) {
  BindListAVDevice(lib, h);
  CheckMajor(lib, dyn::avdevice_version(), LIBAVDEVICE_VERSION_MAJOR);
  // Registration follows the passed check, once per successful bind.
  dyn::avdevice_register_all();
}
void BindMyUtil(const TPathFileName& lib, void* h) { BindListMyUtil(lib, h); }
void BindSDL2(const TPathFileName& lib, void* h) {
  BindListSDL2(lib, h);
  SDLLoaderLibraryBound();
}
void UnbindSDL2All() {
  // The SDL start-up code is told before the pointers are cleared and again after.
  SDLLoaderLibraryUnbinding();
  UnbindSDL2();
  SDLLoaderLibraryUnbound();
}
void BindSoundTouch(const TPathFileName& lib, void* h) { BindListSoundTouch(lib, h); }
void BindMFX(const TPathFileName& lib, void* h) { BindListMFX(lib, h); }

// dlerror's text without trailing blanks, control characters and full stops.
std::string CleanSystemText(const char* text) {
  // A null text becomes "unknown error"; "bad file.\n" becomes "bad file".
  std::string s = text ? text : "unknown error";
  while (!s.empty() && (static_cast<unsigned char>(s.back()) <= ' ' || s.back() == '.')) s.pop_back();
  return s;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "/opt/av/libavutil.so.57" splits into "/opt/av/" and "libavutil.so.57"; a name without '/' gives
// an empty folder and the whole name as file.
std::string FolderPart(const std::string& name) {
  auto p = name.rfind('/');
  return p == std::string::npos ? std::string() : name.substr(0, p + 1);
}

std::string FilePart(const std::string& name) {
  auto p = name.rfind('/');
  return p == std::string::npos ? name : name.substr(p + 1);
}

// Per thread, so a failed open on one thread does not overwrite the text another thread is about
// to format.
thread_local std::string tLastLoadError;

} // namespace

// Indexed by TLibrary, so the rows must stay in enumeration order; only myUtil ignores
// LibraryPath.
const TLibraryEntry LibraryTable[LibraryCount] = {
    {avUtil, "avutil", false, "libavutil.so.57", BindAVUtil, UnbindAVUtil},
    {swScale, "swscale", false, "libswscale.so.6", BindSWScale, UnbindSWScale},
    {swResample, "swresample", false, "libswresample.so.4", BindSWResample, UnbindSWResample},
    {avCodec, "avcodec", false, "libavcodec.so.59", BindAVCodec, UnbindAVCodec},
    {avFormat, "avformat", false, "libavformat.so.59", BindAVFormat, UnbindAVFormat},
    {avFilter, "avfilter", false, "libavfilter.so.8", BindAVFilter, UnbindAVFilter},
    {avDevice, "avdevice", false, "libavdevice.so.59", BindAVDevice, UnbindAVDevice},
    {myUtil, "msvcrt", true, "libc.so.6", BindMyUtil, UnbindMyUtil},
    {SDL2, "SDL2", false, "libSDL2-2.0.so.0", BindSDL2, UnbindSDL2All},
    {libSoundTouch, "SoundTouch", false, "libSoundTouchDll.so.1", BindSoundTouch, UnbindSoundTouch},
    {libMFX, "libmfx", false, "libmfx.so.1", BindMFX, UnbindMFX},
};

// Every library counts as needed, so the early returns in Load and Loaded never fire.
bool IsLibraryNeeded(TLibrary) { return true; }

void* LoadLibraryFromFolder(const TPathFileName& AFolder, const TPathFileName& AFileName, int& AError) {
  // dlopen searches neither the current directory nor PATH, so neither is touched.
  std::string path = AFileName;
  // The folder is used only when the file is really there; otherwise the bare name goes to
  // dlopen's own search.
  if (!AFolder.empty()) {
    std::string full = AFolder;
    if (full.back() != '/') full += '/';
    full += AFileName;
    if (FileExists(full)) path = full;
  }
  ::dlerror();
  errno = 0;
  // RTLD_NOW resolves all symbols at open time, so an image with unresolved dependencies fails
  // here rather than at its first call.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* err = ::dlerror();
    tLastLoadError = CleanSystemText(err);
    // For a bare name the file's existence is judged from the loader's message, for a path from
    // the file itself; found but not loadable gives ENOEXEC, not found ENOENT.
    bool exists = path.find('/') == std::string::npos ? tLastLoadError.find("No such file") == std::string::npos
                                                      : FileExists(path);
    AError = exists ? ENOEXEC : ENOENT;
  }
  return h;
}

void BindProcAddress(const TPathFileName& ALibName, void* AHandle, const char* AProcName, void*& AProc,
                     bool AOptional) {
  ::dlerror();
  // A symbol may resolve to null without error, so only dlerror tells a failure apart; either way
  // a null result counts as missing.
  void* p = ::dlsym(AHandle, AProcName);
  const char* err = ::dlerror();
  if (err) p = nullptr;
  AProc = p;
  if (!p && !AOptional)
    throw ELoadError(FormatText("Load function %s@%s error: %s", AProcName, ALibName.c_str(),
                                CleanSystemText(err ? err : "symbol is null").c_str()));
}

void FreeLibraryHandle(void* AHandle) {
  // At process exit the modules stay mapped: threads and TLS destructors of
  // their dependencies may still run.
  if (AHandle && !gShuttingDown) ::dlclose(AHandle);
}

TFFLoader::TFFLoader() = default;

bool TFFLoader::Load(TLibrary lib) {
  if (!IsLibraryNeeded(lib)) return true;
  std::lock_guard<std::recursive_mutex> lk(gStateLock);
  TLibraryStatus& st = gStatus[lib];
  const TLibraryEntry& e = LibraryTable[lib];
  if (!st.Handle) {
    std::string name = GetLibraryName(lib);
    std::string folder = FolderPart(name);
    // A relative library folder would resolve against the current directory.
    if (folder.empty() && !gLibraryPath.empty() && gLibraryPath.front() == '/' && !e.NoLibraryPath) {
      folder = gLibraryPath;
      if (folder.back() != '/') folder += '/';
    }
    std::string file = FilePart(name);
    int code = 0;
    void* h = LoadLibraryFromFolder(folder, file, code);
    if (!h) {
      std::string shown = folder + file;
      // Not in the folder: the image that failed was found through the
      // system's search, so the folder is not named.
      if (code == ENOEXEC && !folder.empty() && !FileExists(shown)) shown = file;
      gLastErrMsg = FormatText("Load library %s error(#%d): %s", shown.c_str(), code, tLastLoadError.c_str());
      return false;
    }
    st.Handle = h;
  }
  if (!st.Fixuped) {
    try {
      // The binder gets the full name, override included, for its error texts.
      e.LoadProc(GetLibraryName(lib), st.Handle);
      st.Fixuped = true;
    } catch (const std::exception& ex) {
      // Clears whatever pointers the list set before the throw, so none point into the handle
      // freed below.
      if (e.UnloadProc) e.UnloadProc();
      gLastErrMsg = ex.what();
    }
  }
  // A bind failure frees the handle again, so the next Load starts from the file.
  if (!st.Fixuped) Unload(lib);
  // The log callback is installed on every successful avUtil load, also when avUtil was already
  // loaded.
  if (st.Fixuped && lib == avUtil && FInstallLogger) FFLogInstallAVLogCallback();
  return st.Fixuped;
}

// Loads in enumeration order, so avUtil precedes the libraries built on it; on the first failure
// each member of the set that was not loaded before this call is unloaded, while those loaded
// earlier stay.
bool TFFLoader::Load(TLibraries libs) {
  assert(!libs.Empty());
  std::lock_guard<std::recursive_mutex> lk(gStateLock);
  bool before[LibraryCount];
  for (int i = 0; i < LibraryCount; ++i) before[i] = Loaded(TLibrary(i));
  for (int i = 0; i < LibraryCount; ++i) {
    TLibrary l = TLibrary(i);
    if (!libs.Contains(l)) continue;
    if (!Load(l)) {
      for (int j = 0; j < LibraryCount; ++j)
        if (libs.Contains(TLibrary(j)) && !before[j]) Unload(TLibrary(j));
      return false;
    }
  }
  return true;
}

bool TFFLoader::Loaded(TLibrary lib) const {
  if (!IsLibraryNeeded(lib)) return true;
  std::lock_guard<std::recursive_mutex> lk(gStateLock);
  return gStatus[lib].Handle && gStatus[lib].Fixuped;
}

bool TFFLoader::Loaded(TLibraries libs) const {
  assert(!libs.Empty());
  for (int i = 0; i < LibraryCount; ++i)
    if (libs.Contains(TLibrary(i)) && !Loaded(TLibrary(i))) return false;
  return true;
}

void TFFLoader::CheckLibAV(TLibraries libs) const {
  for (int i = 0; i < LibraryCount; ++i)
    if (libs.Contains(TLibrary(i)) && !Loaded(TLibrary(i)))
      throw std::runtime_error(FormatText("Library %s not loaded.", LibraryTable[i].BaseName));
}

// Pointers are cleared before the handle is freed, so no dyn entry outlives its binding.
void TFFLoader::Unload(TLibrary lib) {
  std::lock_guard<std::recursive_mutex> lk(gStateLock);
  TLibraryStatus& st = gStatus[lib];
  if (st.Fixuped) {
    if (LibraryTable[lib].UnloadProc) LibraryTable[lib].UnloadProc();
    st.Fixuped = false;
  }
  if (st.Handle) {
    FreeLibraryHandle(st.Handle);
    st.Handle = nullptr;
  }
}

void TFFLoader::Unload(TLibraries libs) {
  assert(!libs.Empty());
  for (int i = 0; i < LibraryCount; ++i)
    if (libs.Contains(TLibrary(i))) Unload(TLibrary(i));
}

std::string TFFLoader::LastErrMsg() const {
  std::lock_guard<std::recursive_mutex> lk(gStateLock);
  return gLastErrMsg;
}

TPathFileName TFFLoader::LibraryPath() const {
  std::lock_guard<std::recursive_mutex> lk(gStateLock);
  return gLibraryPath;
}

void TFFLoader::SetLibraryPath(const TPathFileName& path) {
  std::lock_guard<std::recursive_mutex> lk(gStateLock);
  gLibraryPath = path;
}

TPathFileName TFFLoader::GetLibraryName(TLibrary lib) const {
  std::lock_guard<std::recursive_mutex> lk(gStateLock);
  if (!gStatus[lib].Name.empty()) return gStatus[lib].Name;
  return LibraryTable[lib].FileName;
}

// Unloads first, so the next Load opens the new file instead of keeping the old handle.
void TFFLoader::SetLibraryName(TLibrary lib, const TPathFileName& name) {
  std::lock_guard<std::recursive_mutex> lk(gStateLock);
  Unload(lib);
  gStatus[lib].Name = name;
}

void FFLoadUnitStartup() {
  if (!LibraryLoader) LibraryLoader = new TFFLoader();
}

void FFLoadUnitShutdown() {
  if (!LibraryLoader) return;
  // While a player is inside a blocking open, the libraries stay loaded and bound; the loader
  // object and settings are dropped all the same.
  if (KeepLibrariesLoaded.load() == 0) {
    // Pointers are cleared while the modules stay mapped, see FreeLibraryHandle.
    gShuttingDown = true;
    LibraryLoader->Unload(AllLibraries);
    gShuttingDown = false;
  }
  delete LibraryLoader;
  LibraryLoader = nullptr;
  // Resets path, name overrides and message so a later start-up begins from the table's file
  // names.
  std::lock_guard<std::recursive_mutex> lk(gStateLock);
  gLastErrMsg.clear();
  gLibraryPath.clear();
  for (auto& s : gStatus) s.Name.clear();
}
