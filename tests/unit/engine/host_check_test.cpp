// What the host must provide before any file can play, and what counts as
// resources used up.
#include "engine/host_check.hpp"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "support/temp_dir.hpp"

namespace tivel {
namespace {

namespace fs = std::filesystem;

// Builds a host on which nothing is missing: two executable tools and a media folder with one
// file. Tests then spoil one thing and ask problem() for the message.
class HostCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      testing::WriteFile(tmp_ / "bin" / tool, "#!/bin/sh\n");
      fs::permissions(tmp_ / "bin" / tool, fs::perms(0755));
    }
    testing::WriteFile(tmp_ / "media" / "a.mkv", "x");
  }
  std::optional<std::string> problem() {
    return HostProblem(encoder_.string(), prober_.string(), media_.string());
  }

  testing::TempDir tmp_;
  // These initializers read tmp_, so they must stay declared after it.
  fs::path encoder_ = tmp_ / "bin/ffmpeg", prober_ = tmp_ / "bin/ffprobe", media_ = tmp_ / "media";
};

TEST_F(HostCheck, NamesWhatIsMissing) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string said;  // empty: nothing is missing
  };
  const std::string enc = encoder_.string(), pro = prober_.string(), med = media_.string();
  // The lambdas change the fixture's own files, so a case is spoiled only when the loop calls it.
  // Messages carry the path and, where a system call failed, the system's error text.
  const Case cases[] = {
      {"all there", [] {}, ""},
      {"encoder missing", [&] { fs::remove(encoder_); },
       "codificador no disponible: " + enc + ": No such file or directory"},
      {"encoder not executable", [&] { fs::permissions(encoder_, fs::perms(0644)); },
       "codificador no disponible: " + enc + ": Permission denied"},
      {"encoder a folder",
       [&] {
         // A folder usually has its execute bits set, so permission bits alone would let it pass
         // as a program; it must be reported as not runnable.
         fs::remove(encoder_);
         fs::create_directory(encoder_);
       },
       "codificador no disponible: " + enc + ": Permission denied"},
      {"prober missing", [&] { fs::remove(prober_); },
       "analizador no disponible: " + pro + ": No such file or directory"},
      {"media folder missing", [&] { fs::remove_all(media_); },
       "carpeta de medios no disponible: " + med + ": No such file or directory"},
      {"media folder a file",
       [&] {
         fs::remove_all(media_);
         testing::WriteFile(media_, "x");
       },
       "carpeta de medios no disponible: " + med + ": Not a directory"},
      {"media folder empty, as an unmounted disk's mount point", [&] { fs::remove(media_ / "a.mkv"); },
       "carpeta de medios vacía (¿disco sin montar?): " + med},
      {"media folder holding only a folder", [&] {
         // A subfolder counts as content: only a folder with no entries at all looks like an
         // unmounted disk.
         fs::remove(media_ / "a.mkv");
         fs::create_directory(media_ / "series");
       }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the complete host for each case. The removals at the end of the loop are needed
    // too, since a case may leave a folder in place of the encoder or a file in place of the media
    // folder.
    SetUp();
    c.spoil();
    EXPECT_EQ(problem().value_or(""), c.said);
    fs::remove_all(tmp_ / "bin");
    fs::remove_all(media_);
  }
}

TEST_F(HostCheck, AnUnreadableMediaFolderIsMissing) {
  // Closes the folder to other users, which is what the root branch relies on.
  fs::permissions(media_, fs::perms(0700));
  std::optional<std::string> said;
  if (::geteuid() == 0) {
    // Permissions do not bind root: this thread alone looks at the files as
    // another user (a file-system id of its own, without the capabilities
    // that override permissions).
    fs::permissions(tmp_.path(), fs::perms(0755));
    ::setfsuid(65534);
    // The answer is stored and checked only after the id is restored.
    said = problem();
    ::setfsuid(0);
  } else {
    fs::permissions(media_, fs::perms(0));
    said = problem();
    // Gives the rights back so that the folder's contents can be removed again.
    fs::permissions(media_, fs::perms(0700));
  }
  EXPECT_EQ(said.value_or(""), "carpeta de medios no disponible: " + media_.string() + ": Permission denied");
}

TEST(IsResourceError, DescriptorsMemoryProcessesThreadsAndDiskOnly) {
  struct Case {
    Error error;
    bool resource;
  };
  // The error code decides, not the text: a wrapped EAGAIN still counts, while a message that
  // merely mentions memory does not.
  const Case cases[] = {
      {SysError("/opt/tivel-247/bin/ffmpeg", EMFILE), true},
      {SysError("pipe", ENFILE), true},
      {SysError("/opt/tivel-247/bin/ffmpeg", ENOMEM), true},
      {SysError("hilo", EAGAIN), true},
      {SysError("/bin/sleep", EAGAIN).Wrap("x: "), true},
      {SysError("write", ENOSPC), true},
      {SysError("/opt/tivel-247/bin/ffmpeg", ENOENT), false},
      {SysError("/opt/tivel-247/bin/ffmpeg", EACCES), false},
      {Error{"FFmpeg exit: exit status 1; Cannot allocate memory here"}, false},
      {Error{"exit status 1"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsResourceError(c.error), c.resource) << c.error.message;
}

}  // namespace
}  // namespace tivel
