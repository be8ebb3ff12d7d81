// Loading the media libraries at run time and binding their entry points.
#pragma once
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "FFHeaders.h"
#include "FFLoadEntries.h"

// File and folder names of the engine (UTF-8).
using TPathFileName = std::string;

enum TLibrary {
  avUtil, swScale, swResample, avCodec, avFormat, avFilter, avDevice,
  myUtil, SDL2, libSoundTouch, libMFX
};
constexpr int LibraryCount = libMFX + 1;

// A set of libraries.
class TLibraries {
public:
  constexpr TLibraries() = default;
  constexpr TLibraries(std::initializer_list<TLibrary> libs) {
    for (TLibrary l : libs) FBits |= 1u << l;
  }
  constexpr bool Contains(TLibrary l) const { return (FBits >> l) & 1u; }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr TLibraries operator+(TLibraries o) const { return FromBits(FBits | o.FBits); }
  constexpr TLibraries operator+(TLibrary l) const { return FromBits(FBits | (1u << l)); }
  constexpr bool operator==(const TLibraries&) const = default;

private:
  static constexpr TLibraries FromBits(uint32_t bits) { TLibraries r; r.FBits = bits; return r; }
  uint32_t FBits = 0;
};

inline constexpr TLibraries AllLibraries{avUtil, swScale, swResample, avCodec, avFormat, avFilter,
                                         avDevice, myUtil, SDL2, libSoundTouch, libMFX};
inline constexpr TLibraries DecoderLibraries{avUtil, swScale, swResample, avCodec, avFormat, avFilter, myUtil};
inline constexpr TLibraries EncoderLibraries = DecoderLibraries + avDevice;
inline constexpr TLibraries PlayerLibraries = EncoderLibraries + SDL2;

// Raised by a binding routine; its text becomes LastErrMsg.
class ELoadError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

using TLoadProc = void (*)(const TPathFileName& libName, void* handle);
using TUnloadProc = void (*)();

struct TLibraryEntry {
  TLibrary Lib;
  const char* BaseName;     // used in texts such as "Library %s not loaded."
  bool NoLibraryPath;       // never taken from LibraryPath
  const char* FileName;     // this platform's file name
  TLoadProc LoadProc;
  TUnloadProc UnloadProc;
};
extern const TLibraryEntry LibraryTable[LibraryCount];

class TFFLoader {
public:
  TFFLoader();

  bool Load(TLibrary lib);
  bool Load(TLibraries libs);
  bool Loaded(TLibrary lib) const;
  bool Loaded(TLibraries libs) const;
  // Throws std::runtime_error "Library %s not loaded." for the first missing member.
  void CheckLibAV(TLibraries libs) const;
  void Unload(TLibrary lib);
  void Unload(TLibraries libs);

  std::string LastErrMsg() const;
  TPathFileName LibraryPath() const;
  void SetLibraryPath(const TPathFileName& path);
  bool InstallLogger() const { return FInstallLogger; }
  void SetInstallLogger(bool v) { FInstallLogger = v; }
  TPathFileName GetLibraryName(TLibrary lib) const;
  void SetLibraryName(TLibrary lib, const TPathFileName& name);

private:
  bool FInstallLogger = true;
};

// The one loader of the process (made by the engine's start-up, see EngineUnits).
extern TFFLoader* LibraryLoader;

// Count of players inside FFmpeg's blocking open of an input; while it is
// above zero, shut-down leaves the libraries loaded. A count (not a flag), so
// the first of two opening players cannot release the libraries under the other.
extern std::atomic<int> KeepLibrariesLoaded;
class TKeepLibrariesLoaded {
public:
  TKeepLibrariesLoaded() { ++KeepLibrariesLoaded; }
  ~TKeepLibrariesLoaded() { --KeepLibrariesLoaded; }
  TKeepLibrariesLoaded(const TKeepLibrariesLoaded&) = delete;
  TKeepLibrariesLoaded& operator=(const TKeepLibrariesLoaded&) = delete;
};

bool IsLibraryNeeded(TLibrary lib);
// Loads AFolder + AFileName when that file exists, else AFileName through the
// system's search. Returns nullptr and sets AError on failure.
void* LoadLibraryFromFolder(const TPathFileName& AFolder, const TPathFileName& AFileName, int& AError);
// Binds one entry point; throws ELoadError "Load function %s@%s error: %s"
// when a required one is missing.
void BindProcAddress(const TPathFileName& ALibName, void* AHandle, const char* AProcName, void*& AProc,
                     bool AOptional);
void FreeLibraryHandle(void* AHandle);

void FFLoadUnitStartup();
void FFLoadUnitShutdown();

// The bound entry points.
namespace dyn {
#define DYN_DECLARE_F(name, opt) extern decltype(&::name) name;
#define DYN_DECLARE_T(name, sym, type, opt) extern type name;
AVUTIL_ENTRIES(DYN_DECLARE_F, DYN_DECLARE_T)
SWSCALE_ENTRIES(DYN_DECLARE_F, DYN_DECLARE_T)
SWRESAMPLE_ENTRIES(DYN_DECLARE_F, DYN_DECLARE_T)
AVCODEC_ENTRIES(DYN_DECLARE_F, DYN_DECLARE_T)
AVFORMAT_ENTRIES(DYN_DECLARE_F, DYN_DECLARE_T)
AVFILTER_ENTRIES(DYN_DECLARE_F, DYN_DECLARE_T)
AVDEVICE_ENTRIES(DYN_DECLARE_F, DYN_DECLARE_T)
MYUTIL_ENTRIES(DYN_DECLARE_F, DYN_DECLARE_T)
SDL2_ENTRIES(DYN_DECLARE_F, DYN_DECLARE_T)
SOUNDTOUCH_ENTRIES(DYN_DECLARE_F, DYN_DECLARE_T)
MFX_ENTRIES(DYN_DECLARE_F, DYN_DECLARE_T)
#undef DYN_DECLARE_F
#undef DYN_DECLARE_T
} // namespace dyn
