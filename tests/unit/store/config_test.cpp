/*
 * Exercises the saving and loading of config.json and the confinement of media paths to a root, on
 * real files in temporary directories. The config tests compare the written text and file mode,
 * then load files that are well formed, badly typed or out of range. The path tests build a small
 * tree with symbolic links pointing in and out of the root and look at what each request resolves
 * to. Results are tested for success first, and only then is the value or the error message read.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store/config.hpp"
#include "support/temp_dir.hpp"

namespace tivel {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(Config, SavesExactTwoSpaceFormWithPrivateModeAndReadsBack) {
  TempDir dir;
  Config c{2477, "/home", false, ""};
  ASSERT_TRUE(SaveConfig(dir.path(), c));
  // The text has to match to the byte, including the absence of a newline after the closing brace.
  EXPECT_EQ(ReadFile(dir / "config.json"),
            "{\n  \"port\": 2477,\n  \"media_root\": \"/home\",\n  \"secure_cookies\": false,\n  \"public_url\": \"\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "config.json").c_str(), &st), 0);
  // st_mode also carries the file type, so the mask leaves just the permission bits: 0600 is read
  // and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Config amp{8080, "/srv/a&b", true, "http://x"};
  ASSERT_TRUE(SaveConfig(dir.path(), amp));
  EXPECT_NE(ReadFile(dir / "config.json").find(R"("/srv/a\u0026b")"), std::string::npos);
  auto loaded = LoadConfig(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->MediaRoot, "/srv/a&b");
  EXPECT_TRUE(loaded->SecureCookies);
  EXPECT_EQ(loaded->PublicURL, "http://x");
}

TEST(Config, LoadValidatesShapeAndValues) {
  struct Case {
    const char* text;
    const char* error;  // empty: loads
  };
  // Keys match in any letter case and unknown keys are ignored. Port 0 or 70000 and a relative or
  // absent media_root decode and are then refused as values, while a string or fractional port
  // already fails in decoding.
  const Case cases[] = {
      {R"({"port": 8080, "media_root": "/srv"})", ""},
      {R"({"port": 8080, "media_root": "/srv", "extra": 1})", ""},
      {R"({"PORT": 1, "Media_Root": "/"})", ""},
      {R"({"port": 0, "media_root": "/srv"})", "configuración inválida"},
      {R"({"port": 70000, "media_root": "/srv"})", "configuración inválida"},
      {R"({"port": 8080, "media_root": "srv"})", "configuración inválida"},
      {R"({"port": 8080})", "configuración inválida"},
      {R"({"port": "8080", "media_root": "/srv"})", "json: cannot unmarshal"},
      {R"({"port": 8080.5, "media_root": "/srv"})", "json: cannot unmarshal"},
      {R"({"port": 8080, "media_root": "/srv"} {})", "parse error"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "config.json", c.text);
    auto r = LoadConfig(dir.path());
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r) << c.text << " -> " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.text << " -> " << r.error().message;
    }
  }
  TempDir dir;
  WriteFile(dir / "config.json", R"({"port": 8080, "media_root": "/srv"})");
  auto r = LoadConfig(dir.path());
  ASSERT_TRUE(r);
  // The two keys left out of the file read as false and empty, so neither is required.
  EXPECT_FALSE(r->SecureCookies);
  EXPECT_EQ(r->PublicURL, "");
}

TEST(Config, MissingFileIsTheFileSystemError) {
  TempDir dir;
  auto r = LoadConfig(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "open " + (dir / "config.json").string() + ": No such file or directory");
}

// The root is media. Its link out leads outside, link-in lies outside but points back into
// media/a, and media-link is a second name for the root. The directory ..extra only begins with
// two dots and is no step upwards.
class SafePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(tmp_ / "media/a/clip.mp4", "x");
    WriteFile(tmp_ / "media/..extra/v.mp4", "x");
    WriteFile(tmp_ / "outside/secret.mp4", "x");
    std::filesystem::create_directory_symlink(tmp_ / "outside", tmp_ / "media/out");
    std::filesystem::create_directory_symlink(tmp_ / "media/a", tmp_ / "link-in");
    std::filesystem::create_directory_symlink(tmp_ / "media", tmp_ / "media-link");
  }
  std::string P(const std::string& sub) { return (tmp_ / sub).string(); }
  TempDir tmp_;
};

TEST_F(SafePathTest, ConfinesToTheResolvedRoot) {
  const std::string root = P("media");
  // Expected paths are made canonical as well, because the temporary directory may itself lie
  // behind a symbolic link.
  const std::string clip = std::filesystem::canonical(P("media/a/clip.mp4")).string();
  struct Case {
    std::string root, path, want, error;
  };
  // What counts is where a path ends after links are resolved, not how it is spelled:
  // link-in/clip.mp4 passes and out is refused. A path that does not exist reports that, even when
  // it climbs out of the root as ../nothing-here does.
  const Case cases[] = {
      {root, "a/clip.mp4", clip, ""},
      {root, root + "/a/../a/clip.mp4", clip, ""},
      {root, "", std::filesystem::canonical(root).string(), ""},
      {root, "..extra/v.mp4", std::filesystem::canonical(P("media/..extra/v.mp4")).string(), ""},
      {root, "../outside/secret.mp4", "", "ruta fuera de medios"},
      {root, "out", "", "ruta fuera de medios"},
      {root, "out/secret.mp4", "", "ruta fuera de medios"},
      {root, P("link-in/clip.mp4"), clip, ""},  // link outside pointing inside
      {P("media-link"), "a/clip.mp4", clip, ""},  // root itself a link
      {root, "a/missing.mp4", "", "No such file or directory"},
      {root, "../nothing-here", "", "No such file or directory"},
      {P("gone"), "a/clip.mp4", "", P("gone") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = SafePath(c.root, c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path << " gave " << *r;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.path << ": " << r.error().message;
    }
  }
}

}  // namespace
}  // namespace tivel
