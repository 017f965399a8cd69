/*
 * Compares the file trees built into the program with the folders on disk that they mirror, and
 * checks the lookups on them. Both sides are flattened into maps from path to content, so a single
 * comparison finds missing, extra and altered files alike. Most lookups run on a small test tree,
 * while the language check reads the real resources.
 */
#include "host/embed/file_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "utils/fs.h"
#include "utils/json.h"
#include "velk_embed_resources.h"
#include "velk_embed_test_tree.h"

namespace {

namespace fs = std::filesystem;

// Every file below `dir` on disk, keyed as the tree names it.
std::map<std::string, std::string> FilesOnDisk(const fs::path& dir, const std::string& prefix) {
  // Folders get no entry of their own. With the prefix "tree", a file b/c.txt below dir gets the
  // key "tree/b/c.txt"; generic_string keeps the slashes forward on any platform.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      out[prefix + "/" + e.path().lexically_relative(dir).generic_string()] = *utils::ReadFile(e.path());
  return out;
}

std::map<std::string, std::string> FilesInTree(const embed::FileTree& tree) {
  std::map<std::string, std::string> out;
  for (const auto& f : tree.Files()) out[std::string(f.path)] = std::string(f.data);
  return out;
}

// The build carries the bytes exactly, empty and binary files included,
// and beside the committed files those it installed from npm.
TEST(EmbeddedTree, HoldsEveryFileByteForByte) {
  fs::path data = VELK_TEST_DATA;
  // The test data folder lies two levels below the project root.
  fs::path root = data.parent_path().parent_path();
  EXPECT_EQ(FilesInTree(embed::TestTree()), FilesOnDisk(data / "embed" / "tree", "tree"));

  auto embedded = FilesInTree(embed::EmbeddedResources());
  std::istringstream listed(*utils::ReadFile(root / "vendor" / "markdown-viewer" / "embed.txt"));
  std::string line;
  int installed = 0;
  while (std::getline(listed, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The name ends at the first space; a line without one is taken whole, because find then gives
    // npos.
    std::string path = "embed/" + line.substr(0, line.find(' '));
    auto it = embedded.find(path);
    ASSERT_NE(it, embedded.end()) << path;
    // The size floor catches an installed file that arrived empty or as a stub.
    EXPECT_GT(it->second.size(), 1000u) << path;
    EXPECT_FALSE(fs::exists(root / path)) << path << " must not be committed";
    // An installed file has no counterpart in the committed folder, so it is taken out here; what
    // remains must equal that folder exactly.
    embedded.erase(it);
    ++installed;
  }
  EXPECT_EQ(installed, 3);
  EXPECT_EQ(embedded, FilesOnDisk(root / "embed", "embed"));
}

TEST(EmbeddedTree, ListsFoldersInNameOrder) {
  auto entries = embed::TestTree().ReadDir("tree");
  ASSERT_TRUE(entries) << entries.error().What();
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : *entries) got.emplace_back(e.name, e.is_dir);
  // Folders are mixed in with the files rather than put first: "a" precedes "a.txt" because it is
  // a prefix of it, and "bin" falls between two files.
  std::vector<std::pair<std::string, bool>> want = {{"a", true}, {"a.txt", false}, {"bin", true}, {"empty.txt", false}};
  EXPECT_EQ(got, want);

  auto root = embed::TestTree().ReadDir(".");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].name, "tree");
}

TEST(EmbeddedTree, SubTreeSeesPathsRelativeToIt) {
  auto sub = embed::TestTree().Sub("tree/a");
  ASSERT_TRUE(sub);
  auto c = sub->ReadFile("b/c.txt");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "nested\n");
  // tree/a.txt exists in the full tree but lies outside tree/a, so the subtree must not see it.
  EXPECT_FALSE(sub->IsFile("a.txt"));
  // A file can't serve as the root of a subtree.
  EXPECT_FALSE(embed::TestTree().Sub("tree/a.txt"));
}

TEST(EmbeddedTree, LookupsRefuseUncleanAndMissingPaths) {
  struct Case {
    std::string path;
    utils::ErrorKind kind;
  };
  // An unclean path is invalid even where tidying it would name an existing file, such as
  // tree//a.txt. A path that goes on below a file counts as missing.
  const Case cases[] = {
      {"tree/missing.txt", utils::ErrorKind::kNotExist}, {"tree/a.txt/x", utils::ErrorKind::kNotExist},
      {"/tree/a.txt", utils::ErrorKind::kInvalid},       {"tree/../tree/a.txt", utils::ErrorKind::kInvalid},
      {"tree//a.txt", utils::ErrorKind::kInvalid},       {"tree/./a.txt", utils::ErrorKind::kInvalid},
      {"tree/a.txt/", utils::ErrorKind::kInvalid},       {"tree/a", utils::ErrorKind::kOther},  // a folder
  };
  for (const auto& c : cases) {
    auto r = embed::TestTree().ReadFile(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Kind(), c.kind) << c.path << ": " << r.error().What();
  }
}

// The extension names itself in each of its thirteen languages.
TEST(EmbeddedTree, TheExtensionCarriesEveryLanguage) {
  const embed::FileTree& tree = embed::EmbeddedResources();
  for (const char* lang : {"ar", "de", "en", "es", "fr", "hi", "it", "ja", "ko", "pt", "ru", "zh_CN", "zh_TW"}) {
    auto text = tree.ReadFile(std::string("embed/browser-plugin/_locales/") + lang + "/messages.json");
    ASSERT_TRUE(text) << lang;
    auto messages = utils::ParseJson(*text);
    ASSERT_TRUE(messages) << lang;
    for (const char* key : {"extName", "extDescription"}) {
      ASSERT_TRUE((*messages)[key].is_object()) << lang << " " << key;
      EXPECT_FALSE((*messages)[key]["message"].get<std::string>().empty()) << lang << " " << key;
    }
  }
  auto entries = tree.ReadDir("embed/browser-plugin/_locales");
  ASSERT_TRUE(entries);
  // The loop proves that each listed language is there; the count proves that no folder was added
  // without being listed above.
  EXPECT_EQ(entries->size(), 13u);
}

}  // namespace
