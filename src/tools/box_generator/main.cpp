// box-generator: writes the panels of an open finger-joint box into one SVG file.
#include <iostream>
#include <string>
#include <vector>

#include "utils/BoxGenerator/BoxGenerator.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return box_generator::main(args, std::cout, std::cerr);
}
