/*
 * Passes the arguments after the program name to entry::Main and returns its status.
 */
#include <string>
#include <vector>

#include "entry.h"

int main(int argc, char** argv) {
  return qm::entry::Main(std::vector<std::string>(argv + 1, argv + argc));
}
