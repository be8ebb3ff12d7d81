// Loading the media libraries: real system libraries, a stub library built
// by this test's CMake, and broken files in a temporary "LibAV" folder.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "FFLoad.h"
#include "FoundationTest.h"

namespace {

class FoundationLoader : public ::testing::Test {
protected:
  void SetUp() override { ResetLoader(); }
  void TearDown() override { ResetLoader(); }
};

std::string ModuleOf(const void* symbol) {
  Dl_info info{};
  if (!symbol || !::dladdr(symbol, &info) || !info.dli_fname) return "";
  return std::filesystem::weakly_canonical(info.dli_fname).string();
}

std::string SystemCopy(const std::string& file) {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/", "/lib/x86_64-linux-gnu/"})
    if (std::filesystem::exists(std::string(dir) + file))
      return std::filesystem::canonical(std::string(dir) + file).string();
  return "";
}

} // namespace

// A set that fails part-way takes back only what it brought in itself.
TEST_F(FoundationLoader, FailedSetUnloadsOnlyItsOwnLibraries) {
  TempFolder tmp;
  std::string folder = tmp.MakeFolder("LibAV");
  ASSERT_TRUE(LibraryLoader->Load(DecoderLibraries)) << LibraryLoader->LastErrMsg();

  LibraryLoader->SetLibraryPath(folder);
  LibraryLoader->SetLibraryName(SDL2, "libSDL2-missing.so.0");
  EXPECT_FALSE(LibraryLoader->Load(PlayerLibraries));
  EXPECT_TRUE(LibraryLoader->Loaded(DecoderLibraries));
  EXPECT_NE(dyn::avcodec_open2, nullptr);
  EXPECT_FALSE(LibraryLoader->Loaded(avDevice));
  EXPECT_EQ(dyn::avdevice_version, nullptr);
  EXPECT_FALSE(LibraryLoader->Loaded(SDL2));
  // Not in the folder, so the system's search was tried; the folder's name is shown.
  const std::string failure = LibraryLoader->LastErrMsg();
  EXPECT_EQ(failure, "Load library " + folder +
                         "/libSDL2-missing.so.0 error(#2): libSDL2-missing.so.0: cannot open shared object file: "
                         "No such file or directory");

  // A later success keeps the failure's text.
  LibraryLoader->SetLibraryName(SDL2, "");
  ASSERT_TRUE(LibraryLoader->Load(PlayerLibraries));
  EXPECT_TRUE(LibraryLoader->Loaded(avDevice));
  EXPECT_EQ(LibraryLoader->LastErrMsg(), failure);
}

// The stub exports the first entry point of the list but not the second.
TEST_F(FoundationLoader, MissingRequiredEntryPointFailsItsLibrary) {
  const std::string stub = FOUNDATION_STUB_LIB;
  LibraryLoader->SetLibraryName(libSoundTouch, stub);
  EXPECT_FALSE(LibraryLoader->Load(libSoundTouch));
  EXPECT_FALSE(LibraryLoader->Loaded(libSoundTouch));
  const std::string prefix = "Load function soundtouch_destroyInstance@" + stub + " error: ";
  const std::string msg = LibraryLoader->LastErrMsg();
  EXPECT_EQ(msg.substr(0, prefix.size()), prefix) << msg;
  EXPECT_NE(msg.find("undefined symbol: soundtouch_destroyInstance"), std::string::npos) << msg;
  // What was bound before the failure is cleared again.
  EXPECT_EQ(dyn::soundtouch_createInstance, nullptr);

  // The same library then loads from the system once the override is gone.
  LibraryLoader->SetLibraryName(libSoundTouch, "");
  EXPECT_TRUE(LibraryLoader->Load(libSoundTouch)) << LibraryLoader->LastErrMsg();
  EXPECT_NE(dyn::soundtouch_createInstance, nullptr);
}

TEST_F(FoundationLoader, OptionalEntryPointsStayOptional) {
  // Entry points the system's build of avformat lacks are bound optionally.
  ASSERT_TRUE(LibraryLoader->Load(DecoderLibraries)) << LibraryLoader->LastErrMsg();
  EXPECT_EQ(dyn::quillon_set_memory_protocol_callback, nullptr);
  EXPECT_EQ(dyn::quillon_reset_memory_protocol_callback, nullptr);
  EXPECT_NE(dyn::avformat_open_input, nullptr);

  const std::filesystem::path stub = FOUNDATION_STUB_LIB;
  int code = 0;
  void* h = LoadLibraryFromFolder(stub.parent_path().string(), stub.filename().string(), code);
  ASSERT_NE(h, nullptr);
  void* p = &code;
  EXPECT_NO_THROW(BindProcAddress("stub", h, "no_such_entry", p, true));
  EXPECT_EQ(p, nullptr);
  p = &code;
  try {
    BindProcAddress("stub", h, "no_such_entry", p, false);
    ADD_FAILURE() << "a missing required entry point must fail";
  } catch (const ELoadError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Load function no_such_entry@stub error: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(p, nullptr);
  BindProcAddress("stub", h, "soundtouch_createInstance", p, false);
  EXPECT_NE(p, nullptr);
  FreeLibraryHandle(h);
}

// Files that are no libraries of this machine fail cleanly with their text.
TEST_F(FoundationLoader, WrongKindOfFileFailsCleanly) {
  std::string elf32(64, '\0');
  elf32.replace(0, 7, "\x7f" "ELF\x01\x01\x01");
  const struct {
    TLibrary Lib;
    const char* File;
    std::string Bytes;
    const char* Reason;
  } cases[] = {
      {libSoundTouch, "libSoundTouchDll.so.1",
       std::string(200, 'x') + "\nthis is a text file, not a library\n", "invalid ELF header"},
      {libSoundTouch, "libSoundTouchDll.so.1", "short\n", "file too short"},
      {libMFX, "libmfx.so.1", elf32, "wrong ELF class: ELFCLASS32"},
      {avUtil, "libavutil.so.57", std::string(), "file too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Reason);
    TempFolder tmp;
    std::string folder = tmp.MakeFolder("LibAV");
    std::string file = folder + "/" + c.File;
    TempFolder::WriteFile(file, c.Bytes);
    LibraryLoader->SetLibraryPath(folder);
    EXPECT_FALSE(LibraryLoader->Load(c.Lib));
    EXPECT_FALSE(LibraryLoader->Loaded(c.Lib));
    EXPECT_EQ(LibraryLoader->LastErrMsg(), "Load library " + file + " error(#8): " + file + ": " + c.Reason);
    // Nothing is left behind: from the system the library loads.
    LibraryLoader->SetLibraryPath("");
    EXPECT_TRUE(LibraryLoader->Load(c.Lib)) << LibraryLoader->LastErrMsg();
    LibraryLoader->Unload(c.Lib);
  }
}

// Not in the folder but found by the system's search: only the file is named.
TEST_F(FoundationLoader, WrongKindFoundThroughTheSearchIsNamedAlone) {
  const char* searchPath = std::getenv("LD_LIBRARY_PATH");
  if (!searchPath || !std::strstr(searchPath, FOUNDATION_SEARCH_DIR)) GTEST_SKIP() << "run through ctest";
  TempFolder tmp;
  LibraryLoader->SetLibraryPath(tmp.MakeFolder("LibAV"));
  LibraryLoader->SetLibraryName(libSoundTouch, "libfoundation-notelf.so.1");
  EXPECT_FALSE(LibraryLoader->Load(libSoundTouch));
  EXPECT_EQ(LibraryLoader->LastErrMsg(), "Load library libfoundation-notelf.so.1 error(#8): " FOUNDATION_SEARCH_DIR
                                         "/libfoundation-notelf.so.1: invalid ELF header");
}

TEST_F(FoundationLoader, FolderIsTriedBeforeTheSystemSearch) {
  const std::string system = SystemCopy("libSoundTouchDll.so.1");
  ASSERT_FALSE(system.empty());

  // No folder: the system's copy.
  ASSERT_TRUE(LibraryLoader->Load(libSoundTouch)) << LibraryLoader->LastErrMsg();
  EXPECT_EQ(ModuleOf(reinterpret_cast<void*>(dyn::soundtouch_getVersionId)), system);
  LibraryLoader->Unload(libSoundTouch);
  EXPECT_EQ(dyn::soundtouch_getVersionId, nullptr);

  // A folder without the file: the system's copy again.
  TempFolder tmp;
  std::string folder = tmp.MakeFolder("LibAV");
  LibraryLoader->SetLibraryPath(folder);
  ASSERT_TRUE(LibraryLoader->Load(libSoundTouch)) << LibraryLoader->LastErrMsg();
  EXPECT_EQ(ModuleOf(reinterpret_cast<void*>(dyn::soundtouch_getVersionId)), system);
  LibraryLoader->Unload(libSoundTouch);

  // The folder's copy wins over the system's.
  std::filesystem::copy_file(system, folder + "/libSoundTouchDll.so.1");
  ASSERT_TRUE(LibraryLoader->Load(libSoundTouch)) << LibraryLoader->LastErrMsg();
  EXPECT_EQ(ModuleOf(reinterpret_cast<void*>(dyn::soundtouch_getVersionId)), folder + "/libSoundTouchDll.so.1");
  EXPECT_GE(dyn::soundtouch_getVersionId(), 10800u);

  // The C library is never taken from the folder.
  TempFolder::WriteFile(folder + "/libc.so.6", "not the C library");
  EXPECT_TRUE(LibraryLoader->Load(myUtil)) << LibraryLoader->LastErrMsg();
  EXPECT_NE(ModuleOf(reinterpret_cast<void*>(dyn::vsnprintf)).rfind(folder, 0), 0u);
}

TEST_F(FoundationLoader, CheckLibAVNamesTheFirstMissingLibrary) {
  auto check = [](TLibraries libs) -> std::string {
    try {
      LibraryLoader->CheckLibAV(libs);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  EXPECT_EQ(check(DecoderLibraries), "Library avutil not loaded.");
  EXPECT_EQ(check(TLibraries{}), "");
  ASSERT_TRUE(LibraryLoader->Load(DecoderLibraries)) << LibraryLoader->LastErrMsg();
  const struct {
    TLibraries Libs;
    const char* Expected;
  } cases[] = {
      {DecoderLibraries, ""},
      {PlayerLibraries, "Library avdevice not loaded."},
      {TLibraries{SDL2, libSoundTouch}, "Library SDL2 not loaded."},
      {TLibraries{libSoundTouch}, "Library SoundTouch not loaded."},
      {TLibraries{avUtil, libMFX}, "Library libmfx not loaded."},
      {TLibraries{myUtil}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.Libs), c.Expected);
}

TEST_F(FoundationLoader, ReloadingALoadedSetTouchesNothingAndKeepsTheLogHookSafe) {
  ASSERT_TRUE(LibraryLoader->Load(DecoderLibraries)) << LibraryLoader->LastErrMsg();
  auto open = dyn::avformat_open_input;
  // Installing the log callback must be safe also before any logger exists.
  LibraryLoader->SetInstallLogger(true);
  EXPECT_TRUE(LibraryLoader->Load(DecoderLibraries));
  EXPECT_TRUE(LibraryLoader->Load(avUtil));
  EXPECT_EQ(dyn::avformat_open_input, open);
  dyn::av_log(nullptr, AV_LOG_DEBUG, "loader test %d\n", 1);
}

// While any player is inside its blocking open, shut-down keeps the libraries.
TEST_F(FoundationLoader, KeepLibrariesLoadedCountsItsGuards) {
  ASSERT_TRUE(LibraryLoader->Load(DecoderLibraries)) << LibraryLoader->LastErrMsg();
  {
    TKeepLibrariesLoaded first;
    { TKeepLibrariesLoaded second; }
    LibraryLoader->SetLibraryPath("/opt/LibAV");
    LibraryLoader->SetLibraryName(SDL2, "libSDL2-other.so");
    FFLoadUnitShutdown();
    FFLoadUnitStartup();
    EXPECT_TRUE(LibraryLoader->Loaded(DecoderLibraries));
    EXPECT_NE(dyn::avcodec_version, nullptr);
    // The texts are cleared all the same.
    EXPECT_EQ(LibraryLoader->LibraryPath(), "");
    EXPECT_EQ(LibraryLoader->GetLibraryName(SDL2), "libSDL2-2.0.so.0");
  }
  FFLoadUnitShutdown();
  FFLoadUnitStartup();
  EXPECT_FALSE(LibraryLoader->Loaded(avUtil));
  EXPECT_EQ(dyn::avcodec_version, nullptr);
}
