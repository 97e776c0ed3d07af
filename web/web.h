#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/manager/api/http/http.h"

namespace zv::web {

// One file of a tree: its path below the tree's top ("index.html", "assets/app-1a2b3c4d.js")
// and its bytes, which must outlive the tree.
struct File {
  std::string_view path;
  std::string_view data;
};

// A read-only tree of files; folders are implied by the files' paths. Built once, then read
// by any number of threads.
class Tree {
 public:
  Tree() = default;
  explicit Tree(const std::vector<File>& files);

  // The file at `path` (no leading "/"), or nullptr; a folder is no file.
  const File* Find(std::string_view path) const;
  bool IsDir(std::string_view path) const;
  const std::map<std::string, File, std::less<>>& files() const { return files_; }

 private:
  std::map<std::string, File, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;
};

// The console's built files inside this program: the tree below the build's `dist` folder,
// empty when the program was built without the console.
const Tree& FS();

// The console's HTTP handler over `tree` (kept by reference: it must outlive the handler).
// GET and HEAD only; paths under /api/ and missing files get plain 404s; the console's own
// routes get index.html; a tree without index.html answers 503 with a not-built page. It
// checks for index.html once, here.
api::Handler Handler(const Tree& tree);

namespace detail {
// "/" followed by `path` reduced lexically: repeated "/" collapsed, "." dropped, ".." resolved
// without going above the top, no trailing "/".
std::string CleanPath(std::string_view path);
}  // namespace detail

}  // namespace zv::web
