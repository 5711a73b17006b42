// The desktop program's entry, as a function that returns the exit status.
#pragma once

#include <string>
#include <vector>

namespace qm::entry {

// args are the arguments after the program name.
int Main(const std::vector<std::string>& args);

// True when any argument is exactly "--version" or "-version".
bool hasVersionFlag(const std::vector<std::string>& args);

}  // namespace qm::entry
