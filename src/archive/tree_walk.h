// Walking an extracted or published tree through descriptors: every step below the root is opened relative
// to its folder without following links, so a link swapped into the tree redirects nothing.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qm::archive {

struct WalkEntry {
  int dirFd;                // the folder that holds the entry
  const std::string& name;  // the entry's name in that folder
  const std::string& rel;   // its path below the root, slash-separated
  const struct stat& st;    // looked up without following a link
};

// Depth-first, the entries of each folder in lexical order, the context checked at every entry. visit sees
// every entry below the root before its children; leave sees every folder after its children, the root
// last (rel empty), with the folder's own descriptor. Either may end the walk with an error.
Status walkTree(const Context& ctx, const std::string& root,
                const std::function<Status(const WalkEntry&)>& visit,
                const std::function<Status(int fd, const std::string& rel)>& leave = {});

// Every name in the open folder d except "." and "..", in the order readdir gives them; closes d. shown
// names the folder in an error.
Result<std::vector<std::string>> readDirNames(DIR* d, const std::string& shown);

// Removes a folder and everything in it, links removed as links.
Status removeTree(const std::string& path);

// A folder below rootFd reached component by component without following links.
// A failure's errno goes to *errnoOut when given.
Result<int> openDirBeneath(int rootFd, const std::string& rel, int* errnoOut = nullptr);

}  // namespace qm::archive
