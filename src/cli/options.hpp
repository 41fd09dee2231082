#pragma once
#include <string>

namespace tivel {

// The command line: options come before the command word; everything after
// the word is ignored.
struct Options {
  std::string Data = "/var/lib/tivel-247";
  int Port = 2477;
  std::string MediaRoot = "/home";
  std::string Admin = "admin";
  std::string Archive;
  std::string Source;
  bool Confirm = false;
  std::string Command = "serve";
};

// Parses argv. On -h/-help prints the usage on stderr and sets `exitCode`
// to 0; on a bad option or value prints the complaint and the usage and sets
// it to 2; otherwise leaves it at -1.
Options ParseOptions(int argc, char** argv, int& exitCode);

}  // namespace tivel
