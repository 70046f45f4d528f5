/*
 * Checks the embedded page assets against the page directory on disk. Each test opens the embedded
 * set through PageAssets::open_embedded, then asks it for responses by host and path. Served files
 * must match the files on disk in status, bytes and content_type_for type. Listed scripts must
 * carry a sha256- hash and be served. Other hosts and unusual paths must give 404 with a body, and
 * the icons come only through icon().
 */
#include "page_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kvr_studio::shell {
namespace {

namespace fs = std::filesystem;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Copies the GBytes body into a string; a null data pointer reads as empty text, which holds only
// when the size is then 0.
std::string body(const PageResponse& response) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(response.body.get(), &size));
  return std::string(data ? data : "", size);
}

class PageAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = PageAssets::open_embedded();
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    assets_.emplace(std::move(opened).value());
  }
  std::optional<PageAssets> assets_;
};

TEST_F(PageAssetsTest, ServesEveryPageFileDecompressedWithItsType) {
  fs::path page = KVR_PAGE_DIR;
  int served = 0;
  for (const auto& entry : fs::recursive_directory_iterator(page)) {
    if (!entry.is_regular_file()) continue;
    std::string rel = "/" + fs::relative(entry.path(), page).generic_string();
    // Skips dot-named files and anything under a dot-named directory, such as /.gitkeep, which
    // this test does not expect to be served.
    if (rel.find("/.") != std::string::npos) continue;
    PageResponse response = assets_->respond("app", rel);
    EXPECT_EQ(response.status, 200) << rel;
    EXPECT_EQ(response.content_type, content_type_for(rel)) << rel;
    EXPECT_EQ(body(response), file_bytes(entry.path())) << rel;
    ++served;
  }
  // Requiring at least four files keeps an empty or wrong KVR_PAGE_DIR from passing by serving
  // nothing.
  EXPECT_GE(served, 4);
}

TEST_F(PageAssetsTest, EveryScriptIsListedWithItsHash) {
  ASSERT_GE(assets_->scripts().size(), 2u);
  for (const auto& script : assets_->scripts()) {
    EXPECT_EQ(script.hash.rfind("sha256-", 0), 0u) << script.hash;
    // A SHA-256 digest is 32 bytes, which padded base64 spells in 44 characters, after the
    // seven-character prefix.
    EXPECT_EQ(script.hash.size(), 7u + 44u) << script.hash;
    EXPECT_EQ(assets_->respond("app", script.path).status, 200) << script.path;
  }
}

TEST_F(PageAssetsTest, AnythingElseIsNotFound) {
  struct Case {
    const char* host;
    const char* path;
  };
  // Wrong or empty hosts, the bare root, relative, dot-segment, doubled-slash, percent-encoded
  // traversal and NUL paths, and the icon paths must all be 404.
  const Case cases[] = {
      {"other", "/index.html"},
      {"", "/index.html"},
      {"app", "/"},
      {"app", ""},
      {"app", "/missing.html"},
      {"app", "index.html"},
      {"app", "/assets/../index.html"},
      {"app", "/./index.html"},
      {"app", "//index.html"},
      {"app", "/%2e%2e/index.html"},
      {"app", "/assets%2findex.html"},
      {"app", "/index.html%00"},
      {"app", "/../icons/32x32.png"},
      {"app", "/icons/32x32.png"},
  };
  for (const Case& c : cases) {
    PageResponse response = assets_->respond(c.host, c.path);
    EXPECT_EQ(response.status, 404) << c.host << " " << c.path;
    // A 404 still carries a non-null body.
    EXPECT_NE(response.body, nullptr);
  }
}

TEST_F(PageAssetsTest, PercentEncodedNamesAreDecoded) {
  // %2E decodes to a plain dot, giving /index.html, while the encoded slash and dot-segment cases
  // above stay refused.
  EXPECT_EQ(assets_->respond("app", "/index%2Ehtml").status, 200);
}

TEST_F(PageAssetsTest, TheIconsAreEmbeddedOutsideThePage) {
  for (const char* name : {"32x32.png", "128x128.png", "128x128@2x.png"}) {
    Bytes png = assets_->icon(name);
    ASSERT_NE(png, nullptr) << name;
    // More than 100 bytes rules out an empty entry.
    EXPECT_GT(g_bytes_get_size(png.get()), 100u);
  }
}

TEST(ContentType, ByFileName) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/a/b.js", "text/javascript"},
      {"/x.css", "text/css"},
      {"/hero.jpg", "image/jpeg"},
      {"/i.png", "image/png"},
      {"/i.svg", "image/svg+xml"},
      {"/f.woff2", "font/woff2"},
      {"/data.bin", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
  };
  // Unknown and missing extensions both fall back to application/octet-stream.
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace kvr_studio::shell
