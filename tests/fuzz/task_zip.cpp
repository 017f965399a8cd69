// A downloaded task package: any bytes as the archive, unpacked into a
// folder three levels below a private root. Nothing may be written outside
// that folder (a relative escape would land in the root or its inner
// folders), and nothing written may be a link.
#include <fstream>

#include "cloud/task_zip.h"
#include "fuzz_util.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::TempFolder root("zip");
  const fs::path archive = root.Path() / "package.zip";
  const fs::path target = root.Path() / "a" / "b" / "c" / "task";
  fs::create_directories(target);
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)cloud::ExtractZipTo(archive, target, cloud::ZipLimits{200, 4u << 20});

  const std::string inside = target.string() + "/";
  for (auto it = fs::recursive_directory_iterator(root.Path()); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path p = it->path();
    FUZZ_CHECK(!it->is_symlink(), "no link is written");
    if (p == archive || p == target || p == root.Path() / "a" || p == root.Path() / "a" / "b" ||
        p == root.Path() / "a" / "b" / "c")
      continue;
    FUZZ_CHECK(p.string().starts_with(inside), "nothing lands outside the target folder");
    FUZZ_CHECK(it->is_regular_file() || it->is_directory(), "only files and folders are written");
  }
  return 0;
}
